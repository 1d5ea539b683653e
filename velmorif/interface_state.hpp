#pragma once

#include <cstddef>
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

/// Bytes the receive buffer keeps; later ones are dropped until the buffer is next emptied. Far
/// above any reply (a frame is at most 255 bytes and is judged by its first bytes) and above
/// what a 2400 Bd line delivers in 4 hours, so only a port without a line rate to hold it back
/// (a network port, a flooding pseudo-terminal) ever reaches it.
constexpr std::size_t kReceiveBufferLimit = std::size_t{4} << 20;

/// Everything one Interface object holds, and the operations its members and the edition
/// routines share. Internal. The state is private: the receive buffer changes only through the
/// receive event and ClearReceived, the histories through RecordSent, RecordAnswer and the
/// property setters, and the waiting flag only through a WaitScope.
class Session {
  public:
    /// Creation steps: hidden debug window with its date line, serial control at "2400,n,8,1",
    /// the edition's answer time-out, and the log file switch. Raises Error on failure.
    Session(const Environment& env, const Edition& ed);
    /// Closes an open port; the debug window goes with the object.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // -- the object's parts -------------------------------------------------------------------
    const Edition& edition() const { return edition_; }
    platform::EventPump& Pump() const { return pump_; }
    /// The serial control.
    platform::SerialControl& Port() const { return *comm_; }
    /// The debug window.
    frmMain& Window() const { return *form_; }
    /// The serial control's open state.
    bool PortIsOpen() const { return comm_->PortOpen(); }

    // -- properties ---------------------------------------------------------------------------
    Long CommPortNr() const { return commPortNr_; }
    void CommPortNr(Long value) { commPortNr_ = value; }
    /// Stored as the caller gave it; any non-zero value switches the mode on.
    void OpenClosePort(VARIANT_BOOL value) { openClosePort_ = value; }
    bool OpenClosePortMode() const { return openClosePort_ != 0; }
    const std::string& LastInput() const { return lastInput_; }
    void LastInput(const std::string& value) { lastInput_ = value; }
    const std::string& LastOutput() const { return lastOutput_; }
    void LastOutput(const std::string& value) { lastOutput_ = value; }
    Long TimeOfLastCommand() const { return timeOfLastCommand_; }
    const std::string& LastErrorDesc() const { return lastErrorDesc_; }
    Long AnswerTimeoutMs() const { return answerTimeoutMs_; }

    // -- receive buffer and histories ---------------------------------------------------------
    /// Bytes collected by receive events since the buffer was last emptied.
    const std::string& Received() const { return rxBuffer_; }
    void ClearReceived() {
        rxBuffer_.clear();
        rxDropped_ = false;
    }
    /// Takes a message handed to SendeRaw into lastInput: appended, or in editions that keep
    /// the last exchange only, replacing it and emptying lastOutput.
    void RecordSent(const std::string& msg);
    /// Takes the whole receive buffer, an accepted answer, into lastOutput: appended, or
    /// replacing it in editions that keep the last exchange only.
    void RecordAnswer();

    // -- waits --------------------------------------------------------------------------------
    /// Whether a reply wait runs (SendeRaw refuses to send meanwhile). Set by a WaitScope.
    bool Waiting() const { return waiting_; }
    /// The tick counter now.
    std::uint32_t Now() const { return clock_.NowMs(); }
    /// Milliseconds since start (wrap-safe).
    Long Since(std::uint32_t start) const {
        return static_cast<Long>(platform::ElapsedMs(start, clock_.NowMs()));
    }
    /// Records the duration of a reply wait as TimeOfLastCommand.
    void RecordWaitTime(Long ms) { timeOfLastCommand_ = ms; }
    /// Waits ms milliseconds while letting pending events run; sleeps between events.
    void Warte(Long ms);

    // -- traces and errors --------------------------------------------------------------------
    /// Log file (when the edition writes one) and the debug window followed by CR LF.
    void LogText(const std::string& text);
    /// One log-file line, only when the edition writes a log file.
    void LogFile(const std::string& text);
    /// Appends text to the debug window as it stands (callers add CR LF).
    void LogWindow(const std::string& text) { form_->LogMsg(text); }
    /// Inside a catch block of an error path: the caught error's number, with its description
    /// kept as the last error description. Errors other than Error get 7 (out of memory) or
    /// 51 (internal error).
    Long TakeCaughtError();

    /// The serial control's event: receive appends to the buffer, the rest is logged by name.
    void OnComm();

  private:
    friend class WaitScope;

    const Edition& edition_;
    platform::Clock& clock_;
    platform::EventPump& pump_;
    /// The debug window; the serial control stands beside it (the form has no controls here).
    std::unique_ptr<frmMain> form_;
    std::unique_ptr<platform::SerialControl> comm_;

    Long commPortNr_ = 0;
    std::string rxBuffer_;
    // Whether bytes were dropped at kReceiveBufferLimit since the buffer was last emptied.
    bool rxDropped_ = false;
    std::string lastInput_;
    std::string lastOutput_;
    bool waiting_ = false;
    Long answerTimeoutMs_;
    Long timeOfLastCommand_ = 0;
    VARIANT_BOOL openClosePort_ = VARIANT_FALSE;
    std::string lastErrorDesc_;
};

/// Holds the waiting flag for one reply wait. Only the wait that set the flag clears it, so a
/// nested wait or a refused send started from a host event never ends the outer wait's hold.
class WaitScope {
  public:
    explicit WaitScope(Session& s) : s_(s), mine_(!s.waiting_) { s_.waiting_ = true; }
    ~WaitScope() {
        if (mine_) s_.waiting_ = false;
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

/// Creates objects of an edition other than the current one (the legacy library's). Raises
/// Error, whatever failed.
struct InterfaceFactory {
    static std::unique_ptr<Interface> Make(const Environment& env, const Edition& edition);
    /// The state of a new object.
    static std::unique_ptr<Interface::State> NewState(const Environment& env,
                                                      const Edition& edition);
};

/// Frames a command payload: "SW", length byte (payload + 4), payload, CR. Raises Error 5 for a
/// payload over 251 bytes.
std::string BuildRequestFrame(const std::string& payload);

/// Payload bytes longest a request frame can carry.
constexpr std::size_t kMaxPayload = 251;

}  // namespace velmorif
