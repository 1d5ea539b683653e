// What the legacy edition does differently from the current one. Everything not here is the
// shared code, run with these values.
#include "legacy_edition.hpp"

#include <string>

#include "interface_state.hpp"
#include "modMain.hpp"

namespace velmorif::legacy {
namespace {

constexpr Long kResultOk = 1;
constexpr Long kTimeout = 98;
constexpr Long kPortNotOpen = 99;
constexpr std::size_t kReplyHeader = 4;

// Sends without looking at input already waiting; the histories start afresh with every send,
// and the only trace is the "Sende: " line in the debug window.
Long SendeRaw(Session& s, const std::string& msg) {
    s.lastInput = msg;
    s.lastOutput.clear();
    if (!s.PortIsOpen()) return kPortNotOpen;
    s.rxBuffer.clear();
    s.form->LogMsg("Sende: " + HexDump(msg, true) + "\r\n");
    s.comm->Output(msg);
    return kResultOk;
}

// No pauses: the buffer is examined after every pass of events, and a frame is taken as soon
// as all but its closing CR are in. At the time-out nothing partial is accepted.
Long WarteAufGueltigeAntwort(Session& s, std::string& strOutput) {
    WaitScope scope(s);
    const std::uint32_t start = s.Now();
    for (;;) {
        const std::string& buf = s.rxBuffer;
        if (buf.size() > kReplyHeader && buf[0] == 'S' && buf[1] == 'R') {
            const Long length = static_cast<Byte>(buf[2]);
            const Long status = static_cast<Byte>(buf[3]);
            if (static_cast<Long>(buf.size()) >= length - 1) {
                // A length byte that cannot even cover the header leaves no payload to cut.
                if (length < 5) {
                    throw Error(platform::errnum::InvalidArgument,
                                "Invalid procedure call or argument: reply frame length byte " +
                                    std::to_string(length) + " is below 5");
                }
                strOutput = buf.substr(kReplyHeader, static_cast<std::size_t>(length - 5));
                s.RecordAnswer(buf);
                s.timeOfLastCommand = s.Since(start);
                return status;
            }
        }
        const Long elapsed = s.Since(start);
        if (elapsed >= s.answerTimeoutMs) return kTimeout;
        // Sleeps until bytes arrive or the time is up; reacts within one pass either way.
        s.pump.WaitEvents(static_cast<std::uint32_t>(s.answerTimeoutMs - elapsed));
        if (s.Since(start) >= s.answerTimeoutMs) return kTimeout;
    }
}

std::string ErrorMessage(const Session& s, Long code) {
    switch (code) {
        case 0:
            return "ERR 000: No Answer from meter!";
        case 98:
            return "Err 98: no answer from Tamblo";
        default:
            return CurrentErrorMessage(s, code);
    }
}

}  // namespace

const Edition& LegacyEdition() {
    static const Edition edition{
        .answerTimeoutMs = 2000,
        .fileLog = false,
        .replaceHistories = true,
        .sendAttempts = 1,
        .factoryIdCalls = 1,
        .factoryIdPauseMs = 0,
        .sendeRaw = &SendeRaw,
        .warteAufGueltigeAntwort = &WarteAufGueltigeAntwort,
        .errorMessage = &ErrorMessage,
    };
    return edition;
}

}  // namespace velmorif::legacy
