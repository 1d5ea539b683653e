#pragma once

#include <string>

#include "velmorif/types.hpp"

namespace velmorif {

class Session;

/// What tells one edition of the meter interface from another: its timings and counts as data,
/// and the few routines that differ as a whole. An edition is a constant object with static
/// lifetime; every Interface object keeps a reference to the one it was created with.
///
/// The routines take the object's Session (interface_state.hpp), so an edition defined in its
/// own files reaches the same state and helpers the shared members use. Shared by every edition
/// and not part of it: the refusal of SendeRaw with 97 (the flag stays set), the error paths,
/// SendCmd's nested-call refusal and OpenClosePort handling, WarteAufCR, PortInit and the
/// receive event. Log-file lines go through Session::LogFile, which does nothing when fileLog
/// is false; answers reach lastOutput through Session::RecordAnswer. A wait holds the waiting
/// flag with a WaitScope, so it is released however the wait ends.
///
///   const Edition& OtherEdition() {
///       static const Edition e{.answerTimeoutMs = 2000, ..., .sendeRaw = &OtherSendeRaw, ...};
///       return e;
///   }
///   velmorif::Interface obj(env, OtherEdition());
struct Edition {
    /// Limit of the framed reply wait, in milliseconds.
    Long answerTimeoutMs;
    /// Log-file lines are written (and the log file looked for at creation).
    bool fileLog;
    /// lastInput/lastOutput hold the last exchange only instead of the whole history: an
    /// accepted answer replaces lastOutput rather than being appended to it.
    bool replaceHistories;
    /// Sends of one SendCmd while the result is 0 (status 0 or no usable frame).
    int sendAttempts;
    /// SendCmd calls of one GetFactoryID while the result is 0.
    int factoryIdCalls;
    /// Pause after every GetFactoryID call that ended with 0; 0 for none.
    Long factoryIdPauseMs;

    /// SendeRaw after the shared refusal with 97: drain, record, write. Runtime errors it
    /// raises are turned into the result by the shared error path.
    Long (*sendeRaw)(Session& s, const std::string& msg);
    /// The framed reply wait of SendCmd. Sets the waiting flag for its duration (WaitScope).
    /// A raised error ends SendCmd through its error path.
    Long (*warteAufGueltigeAntwort)(Session& s, std::string& strOutput);
    /// GetErrorMessage.
    std::string (*errorMessage)(const Session& s, Long code);
};

/// The current edition: 5000 ms answer time-out, log file, six sends, GetFactoryID repeated
/// five times with 500 ms pauses.
const Edition& CurrentEdition();

/// The current edition's routines, for other editions that share some of them.
Long CurrentSendeRaw(Session& s, const std::string& msg);
Long CurrentWarteAufGueltigeAntwort(Session& s, std::string& strOutput);
std::string CurrentErrorMessage(const Session& s, Long code);

}  // namespace velmorif
