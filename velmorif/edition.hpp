#pragma once

#include <string>

#include "reply_frame.hpp"
#include "velmorif/types.hpp"

namespace velmorif {

class Session;

/// What tells one edition of the meter interface from another: its timings, counts and rules as
/// data, and the two routines that differ as a whole. An edition is a constant object with
/// static lifetime; every Interface object keeps a reference to the one it was created with.
///
/// The routines take the object's Session (interface_state.hpp), so an edition defined in its
/// own files reaches the same state and helpers the shared members use. Shared by every edition
/// and not part of it: the refusal of SendeRaw with 97 (the flag stays set), the error paths,
/// SendCmd's nested-call refusal and OpenClosePort handling, the framed reply wait (run with the
/// data below), WarteAufCR, PortInit and the receive event. Log-file lines go through
/// Session::LogFile, which does nothing when fileLog is false; sends and answers reach the
/// histories through Session::RecordSent and Session::RecordAnswer, which follow
/// replaceHistories.
///
///   const Edition& OtherEdition() {
///       static const Edition e{.answerTimeoutMs = 2000, ..., .sendeRaw = &OtherSendeRaw, ...};
///       return e;
///   }
///   auto obj = InterfaceFactory::Make(env, OtherEdition());
struct Edition {
    /// Limit of the framed reply wait, in milliseconds.
    Long answerTimeoutMs;
    /// Log-file lines are written (and the log file looked for at creation).
    bool fileLog;
    /// lastInput/lastOutput hold the last exchange only instead of the whole history: a send
    /// replaces lastInput and empties lastOutput, an accepted answer replaces lastOutput.
    bool replaceHistories;
    /// Sends of one SendCmd while the result is 0 (status 0 or no usable frame).
    int sendAttempts;
    /// SendCmd calls of one GetFactoryID while the result is 0.
    int factoryIdCalls;
    /// Pause after every GetFactoryID call that ended with 0; 0 for none.
    Long factoryIdPauseMs;

    // The framed reply wait of SendCmd.

    /// Pause before the receive buffer is first examined; 0 for none.
    Long firstLookMs;
    /// Pause before the next look while bytes of a frame may still come; 0 for none (the wait
    /// then sleeps until an event or the time-out).
    Long nextLookMs;
    /// When a frame counts as complete before the time-out.
    ReplyEnd replyEnd;
    /// At the time-out, a frame that lacks only its CR is still taken, and more than 4 bytes
    /// without a frame end the wait with status 0 rather than 98.
    bool acceptAtTimeout;
    /// A time-out (98) sets TimeOfLastCommand to the time waited.
    bool timeoutSetsTime;
    /// The wait guards itself: a length byte below 5 ends it with that frame's status, and a
    /// runtime error inside it ends it with the status read so far. Without the guard the
    /// short length byte is the invalid-argument error 5, and errors reach SendCmd's error path.
    bool guardedReplyWait;

    /// SendeRaw after the shared refusal with 97: drain, record, write. Runtime errors it
    /// raises are turned into the result by the shared error path.
    Long (*sendeRaw)(Session& s, const std::string& msg);
    /// GetErrorMessage.
    std::string (*errorMessage)(const Session& s, Long code);
};

/// The current edition: 5000 ms answer time-out, log file, six sends, GetFactoryID repeated
/// five times with 500 ms pauses; the reply wait looks after 400 ms, then every 100 ms.
const Edition& CurrentEdition();

/// The current edition's routines, for other editions that share some of them.
Long CurrentSendeRaw(Session& s, const std::string& msg);
std::string CurrentErrorMessage(const Session& s, Long code);

}  // namespace velmorif
