#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "edition.hpp"
#include "platform/clock.hpp"
#include "platform/event_pump.hpp"
#include "platform/serial_control.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/frmMain.hpp"
#include "velmorif/types.hpp"

namespace velmorif {

/// Everything one Interface object holds, and the routines its members share. Internal: the
/// members of Interface reach it through s_, edition routines through their parameter.
class Session {
  public:
    /// Creation steps: hidden debug window with its date line, serial control at "2400,n,8,1",
    /// the edition's answer time-out, and the log file switch. Raises Error on failure.
    Session(const Environment& env, const Edition& ed);
    /// Closes an open port; the debug window goes with the object.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Edition& edition;
    platform::Clock& clock;
    platform::EventPump& pump;
    /// The debug window; the serial control stands beside it (the form has no controls here).
    std::unique_ptr<frmMain> form;
    std::unique_ptr<platform::SerialControl> comm;

    Long commPortNr = 0;
    /// Bytes collected by receive events since the last send.
    std::string rxBuffer;
    std::string lastInput;
    std::string lastOutput;
    /// Set for the duration of a reply wait; SendeRaw refuses to send while it is set.
    bool waiting = false;
    Long answerTimeoutMs;
    Long timeOfLastCommand = 0;
    /// Stored as the caller gave it; any non-zero value switches the mode on.
    VARIANT_BOOL openClosePort = VARIANT_FALSE;
    std::string lastErrorDesc;

    /// The tick counter now.
    std::uint32_t Now() const { return clock.NowMs(); }
    /// Milliseconds since start (wrap-safe).
    Long Since(std::uint32_t start) const {
        return static_cast<Long>(platform::ElapsedMs(start, clock.NowMs()));
    }
    /// Waits ms milliseconds while letting pending events run; sleeps between events.
    void Warte(Long ms);
    /// Log file (when the edition writes one) and the debug window followed by CR LF.
    void LogText(const std::string& text);
    /// One log-file line, only when the edition writes a log file.
    void LogFile(const std::string& text);
    /// Takes an accepted answer into lastOutput: appended, or replacing it in editions that
    /// keep the last exchange only.
    void RecordAnswer(const std::string& received);
    /// The serial control's open state.
    bool PortIsOpen() const { return comm->PortOpen(); }
    bool OpenClosePortMode() const { return openClosePort != 0; }

    /// Inside a catch block of an error path: the caught error's number, with its description
    /// kept as the last error description. Errors other than Error get 7 (out of memory) or
    /// 51 (internal error).
    Long TakeCaughtError();

    /// The serial control's event: receive appends to the buffer, the rest is logged by name.
    void OnComm();
};

/// Holds the waiting flag for one reply wait. Only the wait that set the flag clears it, so a
/// nested wait or a refused send started from a host event never ends the outer wait's hold.
class WaitScope {
  public:
    explicit WaitScope(Session& s) : s_(s), mine_(!s.waiting) { s_.waiting = true; }
    ~WaitScope() {
        if (mine_) s_.waiting = false;
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

  private:
    Session& s_;
    bool mine_;
};

struct Interface::State : Session {
    using Session::Session;
};

/// Frames a command payload: "SW", length byte (payload + 4), payload, CR. Raises Error 5 for a
/// payload over 251 bytes.
std::string BuildRequestFrame(const std::string& payload);

/// Payload bytes longest a request frame can carry.
constexpr std::size_t kMaxPayload = 251;

}  // namespace velmorif
