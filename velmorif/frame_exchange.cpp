// The meter frame exchange: request frames, reply validation with its pauses and time-out,
// text commands and the texts of the result codes.
#include <algorithm>
#include <string>

#include "interface_state.hpp"
#include "modMain.hpp"

namespace velmorif {
namespace {

constexpr Long kResultOk = 1;
constexpr Long kStillWaiting = 97;
constexpr Long kTimeout = 98;

// The fixed pauses of the reply wait: before the first look and between looks while bytes
// are still missing.
constexpr Long kFirstLookMs = 400;
constexpr Long kNextLookMs = 100;
constexpr Long kSimpleCmdTimeoutMs = 1000;

// A reply frame is "SR", length byte L, status byte, L - 5 payload bytes and CR.
constexpr std::size_t kReplyHeader = 4;

Byte At(const std::string& bytes, std::size_t index) {
    return static_cast<Byte>(bytes[index]);
}

bool StartsWithSR(const std::string& buf) {
    return buf.size() > kReplyHeader && buf[0] == 'S' && buf[1] == 'R';
}

// Takes the frame in the receive buffer: payload out, histories, time and trace.
Long Accept(Session& s, std::string& strOutput, std::uint32_t start, Long frameLength, Long status,
            const char* logText, const char* logEnd) {
    // A length byte that cannot cover the header, or no header read at all: nothing to take.
    if (frameLength < 5) return status;
    const std::string& buf = s.rxBuffer;
    const std::size_t available = buf.size() > kReplyHeader ? buf.size() - kReplyHeader : 0;
    strOutput = buf.substr(std::min(kReplyHeader, buf.size()),
                           std::min(static_cast<std::size_t>(frameLength - 5), available));
    s.RecordAnswer(buf);
    const Long elapsed = s.Since(start);
    s.timeOfLastCommand = elapsed;
    s.LogFile(logText + std::to_string(elapsed) + logEnd);
    return status;
}

}  // namespace

std::string BuildRequestFrame(const std::string& payload) {
    if (payload.size() > kMaxPayload) {
        throw Error(platform::errnum::InvalidArgument,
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

Long CurrentWarteAufGueltigeAntwort(Session& s, std::string& strOutput) {
    WaitScope scope(s);
    const std::uint32_t start = s.Now();
    Long status = 0;
    Long frameLength = 0;
    try {
        s.Warte(kFirstLookMs);
        for (;;) {
            const std::string& buf = s.rxBuffer;
            bool paused = false;
            if (StartsWithSR(buf)) {
                frameLength = At(buf, 2);
                status = At(buf, 3);
                if (buf.size() >= static_cast<std::size_t>(frameLength)) {
                    return Accept(s, strOutput, start, frameLength, status, " Time: ", " ms");
                }
                s.Warte(kNextLookMs);
                paused = true;
            } else if (buf.size() <= kReplyHeader) {
                s.Warte(kNextLookMs);
                paused = true;
            }
            const Long elapsed = s.Since(start);
            if (paused || elapsed >= s.answerTimeoutMs) {
                s.pump.DoEvents();
            } else {
                // Bytes that do not begin a frame never become one, so rather than spinning the
                // wait sleeps until something happens (an event may still change the buffer).
                s.pump.WaitEvents(static_cast<std::uint32_t>(s.answerTimeoutMs - elapsed));
            }
            if (s.Since(start) >= s.answerTimeoutMs) break;
        }
        // Takes a frame that lacks only its CR, and one completed during the last pass.
        const std::string& buf = s.rxBuffer;
        if (buf.size() > kReplyHeader && buf.size() + 1 >= static_cast<std::size_t>(frameLength)) {
            return Accept(s, strOutput, start, frameLength, status,
                          " (WarteAufGueltigeAntwort/Timeout: ", " ms)");
        }
        const Long elapsed = s.Since(start);
        s.timeOfLastCommand = elapsed;
        s.LogFile("WarteAufGueltigeAntwort/Timeout: " + std::to_string(elapsed) + " ms");
        return kTimeout;
    } catch (...) {
        // A runtime error ends the wait with the status read so far.
        return status;
    }
}

std::string CurrentErrorMessage(const Session& s, Long code) {
    switch (code) {
        case 0:
            return "ERR 000: No Answer from meter (Status=0 / " + HexDump(s.rxBuffer, true) + ")";
        case 1:
            return "";
        case 2:
            return "ERR 002: Unable to execute!";
        case 3:
            return "ERR 003: Unknown command!";
        case 4:
            return "ERR 004: Unknown control Pattern!";
        case 96:
            return "Err 96: Data out of range";
        case 97:
            return "Err 97: still waiting for answer";
        // Always the current edition's answer time-out, whichever wait timed out.
        case 98:
            return "Err 98: No Answer from Tamblo! (Timeout 5000 ms)";
        case 99:
            return "Err 99: Port not open";
        case 252:
            return "ERR 252: Frame received! ";
        case 253:
            return "ERR 253: Message corrupted!";
        case 254:
            return "ERR 254: Wait status!";
        case 255:
            return "ERR 255: Tamblo doesn't understand!";
        default:
            return "Unknown Error: " + std::to_string(code) + ": " + s.lastErrorDesc;
    }
}

Long Interface::SendCmd(const std::string& strInput, std::string& strOutput) {
    Session& s = *s_;
    try {
        const std::string frame = BuildRequestFrame(strInput);
        // A nested command from a host event during a running wait is refused before it can
        // empty the buffer that wait examines or open or close its port.
        if (s.waiting) return kStillWaiting;
        if (s.OpenClosePortMode() && !s.PortIsOpen()) s.comm->SetPortOpen(true);
        Long result = 0;
        for (int attempt = 1;; ++attempt) {
            s.rxBuffer.clear();
            const Long sent = SendeRaw(frame);
            if (sent != kResultOk) {
                if (s.OpenClosePortMode()) s.comm->SetPortOpen(false);
                return sent;
            }
            result = WarteAufGueltigeAntwort(strOutput);
            if (result != 0 || attempt >= s.edition.sendAttempts) break;
            s.LogFile("SendCmd Versuch " + std::to_string(attempt));
        }
        if (s.OpenClosePortMode()) s.comm->SetPortOpen(false);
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
        if (s.waiting) return kStillWaiting;
        if (s.OpenClosePortMode() && !s.PortIsOpen()) s.comm->SetPortOpen(true);
        const Long sent = SendeRaw(strInput + '\r');
        if (sent != kResultOk) {
            if (s.OpenClosePortMode()) s.comm->SetPortOpen(false);
            return sent;
        }
        const Long result = WarteAufCR(Timeout);
        if (s.OpenClosePortMode()) s.comm->SetPortOpen(false);
        strOutput = s.rxBuffer;
        return result;
    } catch (...) {
        return s.TakeCaughtError();
    }
}

Long Interface::SendSimpleCmd(const std::string& strInput, std::string& strOutput) {
    return SendSimpleCmd(strInput, strOutput, kSimpleCmdTimeoutMs);
}

Long Interface::GetVersion(std::string& strVersion) {
    return SendSimpleCmd("SW?vers", strVersion, kSimpleCmdTimeoutMs);
}

Long Interface::WarteAufGueltigeAntwort(std::string& strOutput) {
    return s_->edition.warteAufGueltigeAntwort(*s_, strOutput);
}

std::string Interface::GetErrorMessage(const Long& lngErrorcode) {
    return s_->edition.errorMessage(*s_, lngErrorcode);
}

}  // namespace velmorif
