// The meter frame exchange: request frames, the reply wait with its pauses and time-out, text
// commands and GetErrorMessage.
#include <string>

#include "interface_state.hpp"
#include "modMain.hpp"
#include "timings.hpp"
#include "velmorif/register_commands.hpp"
#include "velmorif/result_codes.hpp"

namespace velmorif {
namespace {

constexpr Long kSimpleCmdTimeoutMs = timings::kTextCommandTimeoutMs;

// One framed reply wait of SendCmd, run with the edition's timings and rules.
class ReplyWait {
  public:
    ReplyWait(Session& s, std::string& strOutput)
        : s_(s), edition_(s.edition()), out_(strOutput), start_(s.Now()) {}

    Long Run() {
        WaitScope scope(s_);
        try {
            s_.Warte(edition_.firstLookMs);
            for (;;) {
                const ReplyScan scan = Look(edition_.replyEnd);
                if (scan.kind == ReplyScan::Kind::kComplete) return Accept(scan, kInTime);
                // Bytes that do not begin a frame never become one: no pause for them.
                const bool pause =
                    scan.kind == ReplyScan::Kind::kNeedMore && edition_.nextLookMs > 0;
                if (pause) s_.Warte(edition_.nextLookMs);
                const Long elapsed = s_.Since(start_);
                if (pause || elapsed >= s_.AnswerTimeoutMs()) {
                    s_.Pump().DoEvents();
                } else {
                    // Rather than spinning, sleep until something happens (an event may still
                    // change the buffer) or the time is up.
                    s_.Pump().WaitEvents(
                        static_cast<std::uint32_t>(s_.AnswerTimeoutMs() - elapsed));
                }
                if (s_.Since(start_) >= s_.AnswerTimeoutMs()) break;
            }
            if (edition_.acceptAtTimeout) {
                // Takes a frame that lacks only its CR, and one completed during the last pass.
                const ReplyScan scan = Look(ReplyEnd::kCrMayLack);
                if (scan.kind != ReplyScan::Kind::kNeedMore) return Accept(scan, kAtTimeout);
            }
            const Long elapsed = s_.Since(start_);
            if (edition_.timeoutSetsTime) s_.RecordWaitTime(elapsed);
            s_.LogFile("WarteAufGueltigeAntwort/Timeout: " + std::to_string(elapsed) + " ms");
            return results::kTimeout;
        } catch (...) {
            if (!edition_.guardedReplyWait) throw;
            // A runtime error ends the wait with the status read so far.
            return status_;
        }
    }

  private:
    enum When { kInTime, kAtTimeout };

    ReplyScan Look(ReplyEnd end) {
        const ReplyScan scan = ScanReply(s_.Received(), end);
        if (scan.header) status_ = scan.status;
        return scan;
    }

    // Takes the frame in the receive buffer: payload out, histories, time and trace.
    Long Accept(const ReplyScan& frame, When when) {
        if (frame.header && !frame.CoversHeader() && !edition_.guardedReplyWait) {
            throw Error(errnum::kInvalidArgument,
                        "Invalid procedure call or argument: reply frame length byte " +
                            std::to_string(frame.frameLength) + " is below 5");
        }
        // A length byte that cannot cover the header, or no header read at all: nothing to take.
        if (!frame.header || !frame.CoversHeader()) return status_;
        out_ = std::string(frame.payload);
        s_.RecordAnswer();
        const Long elapsed = s_.Since(start_);
        s_.RecordWaitTime(elapsed);
        s_.LogFile(when == kInTime
                       ? " Time: " + std::to_string(elapsed) + " ms"
                       : " (WarteAufGueltigeAntwort/Timeout: " + std::to_string(elapsed) + " ms)");
        return frame.status;
    }

    Session& s_;
    const Edition& edition_;
    std::string& out_;
    const std::uint32_t start_;
    // Status byte of the last frame header seen; 0 while none was.
    Long status_ = 0;
};

// The framed reply wait of SendCmd; sets the waiting flag for its duration.
Long WarteAufGueltigeAntwort(Session& s, std::string& strOutput) {
    return ReplyWait(s, strOutput).Run();
}

}  // namespace

std::string BuildRequestFrame(const std::string& payload) {
    if (payload.size() > kMaxPayload) {
        throw Error(errnum::kInvalidArgument,
                    "Invalid procedure call or argument: a command payload of " +
                        std::to_string(payload.size()) + " bytes does not fit a frame (at most " +
                        std::to_string(kMaxPayload) + ")");
    }
    std::string frame = "SW";
    frame += static_cast<char>(payload.size() + 4);
    frame += payload;
    frame += '\r';
    return frame;
}

std::string CurrentErrorMessage(const Session& s, Long code) {
    if (code == results::kNoAnswer) {
        return std::string(results::kNoAnswerTextStart) + HexDump(s.Received(), true) +
               std::string(results::kNoAnswerTextEnd);
    }
    for (const results::CodeText& entry : results::kFixedTexts) {
        if (entry.code == code) return std::string(entry.text);
    }
    return std::string(results::kUnknownTextStart) + std::to_string(code) + ": " +
           s.LastErrorDesc();
}

Long Interface::SendCmd(const std::string& strInput, std::string& strOutput) {
    Session& s = *s_;
    try {
        const std::string frame = BuildRequestFrame(strInput);
        // A nested command from a host event during a running wait is refused before it can
        // empty the buffer that wait examines or open or close its port.
        if (s.Waiting()) return results::kStillWaiting;
        if (s.OpenClosePortMode() && !s.PortIsOpen()) s.Port().SetPortOpen(true);
        Long result = 0;
        for (int attempt = 1;; ++attempt) {
            s.ClearReceived();
            const Long sent = SendeRaw(frame);
            if (sent != results::kOk) {
                if (s.OpenClosePortMode()) s.Port().SetPortOpen(false);
                return sent;
            }
            result = WarteAufGueltigeAntwort(s, strOutput);
            if (result != results::kNoAnswer || attempt >= s.edition().sendAttempts) break;
            s.LogFile("SendCmd Versuch " + std::to_string(attempt));
        }
        if (s.OpenClosePortMode()) s.Port().SetPortOpen(false);
        return result;
    } catch (...) {
        // The wait clears its own flag (WaitScope); nothing is logged, the port stays as it is.
        return s.TakeCaughtError();
    }
}

Long Interface::SendCmd(const std::string& strInput) {
    std::string ignored;
    return SendCmd(strInput, ignored);
}

Long Interface::SendSimpleCmd(const std::string& strInput, std::string& strOutput,
                              const Long& Timeout) {
    Session& s = *s_;
    try {
        if (s.Waiting()) return results::kStillWaiting;
        if (s.OpenClosePortMode() && !s.PortIsOpen()) s.Port().SetPortOpen(true);
        const Long sent = SendeRaw(strInput + '\r');
        if (sent != results::kOk) {
            if (s.OpenClosePortMode()) s.Port().SetPortOpen(false);
            return sent;
        }
        const Long result = WarteAufCR(Timeout);
        if (s.OpenClosePortMode()) s.Port().SetPortOpen(false);
        strOutput = s.Received();
        return result;
    } catch (...) {
        return s.TakeCaughtError();
    }
}

Long Interface::SendSimpleCmd(const std::string& strInput, std::string& strOutput) {
    return SendSimpleCmd(strInput, strOutput, kSimpleCmdTimeoutMs);
}

Long Interface::GetVersion(std::string& strVersion) {
    return SendSimpleCmd(std::string(command::kVersion), strVersion, kSimpleCmdTimeoutMs);
}

std::string Interface::GetErrorMessage(const Long& lngErrorcode) {
    return s_->edition().errorMessage(*s_, lngErrorcode);
}

}  // namespace velmorif
