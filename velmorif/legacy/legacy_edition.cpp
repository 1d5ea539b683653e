// What the legacy edition does differently from the current one. Everything not here is the
// shared code, run with these values.
#include "legacy_edition.hpp"

#include <string>

#include "interface_state.hpp"
#include "modMain.hpp"
#include "velmorif/result_codes.hpp"

namespace velmorif::legacy {
namespace {

// Sends without looking at input already waiting; the histories start afresh with every send,
// and the only trace is the "Sende: " line in the debug window.
Long SendeRaw(Session& s, const std::string& msg) {
    s.RecordSent(msg);
    if (!s.PortIsOpen()) return results::kPortNotOpen;
    s.ClearReceived();
    s.LogWindow("Sende: " + HexDump(msg, true) + "\r\n");
    s.Port().Output(msg);
    return results::kOk;
}

std::string ErrorMessage(const Session& s, Long code) {
    switch (code) {
        case results::kNoAnswer:
            return std::string(results::kLegacyNoAnswerText);
        case results::kTimeout:
            return std::string(results::kLegacyTimeoutText);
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
        // No pauses, and a frame is taken as soon as all but its closing CR are in; at the
        // time-out nothing partial is accepted.
        .firstLookMs = 0,
        .nextLookMs = 0,
        .replyEnd = ReplyEnd::kCrMayLack,
        .acceptAtTimeout = false,
        .timeoutSetsTime = false,
        .guardedReplyWait = false,
        .sendeRaw = &SendeRaw,
        .errorMessage = &ErrorMessage,
    };
    return edition;
}

}  // namespace velmorif::legacy
