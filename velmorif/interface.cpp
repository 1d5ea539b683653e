// Creation, destruction and the property procedures of Interface.
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "caught_error.hpp"
#include "interface_state.hpp"
#include "modMain.hpp"
#include "platform/serial_device.hpp"

namespace velmorif {
namespace {

// The line the debug window starts with: the local date and time as the platform renders it.
std::string NowText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The pattern gives 19 characters for a four-digit year, so 32 bytes hold it with the closing
    // null.
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &local);
    return buf;
}

}  // namespace

// The clock and pump are kept as references, so objects passed in env must outlive the session.
// pump_ is declared before form_ and is therefore bound by the time the form takes its address.
Session::Session(const Environment& env, const Edition& ed)
    : edition_(ed),
      clock_(env.clock != nullptr ? *env.clock : platform::SystemClock()),
      pump_(env.pump != nullptr ? *env.pump : platform::ThreadPump()),
      form_(std::make_unique<frmMain>(&pump_)),
      answerTimeoutMs_(ed.answerTimeoutMs) {
    form_->Visible(false);
    form_->LogMsg(NowText() + "\r\n");
    comm_ = std::make_unique<platform::SerialControl>(
        env.devices != nullptr ? *env.devices : platform::SystemDevices(), pump_);
    // The handler holds a bare this, which stays valid because a Session can be neither copied nor
    // moved.
    comm_->OnComm = [this] { OnComm(); };
    comm_->SetSettings("2400,n,8,1");
    openClosePort_ = VARIANT_FALSE;
    if (edition_.fileLog) InitLogFile();
}

Session::~Session() {
    try {
        if (comm_ && comm_->PortOpen()) comm_->SetPortOpen(false);
    } catch (...) {
        // Nothing may leave a destructor; the device is released with the control anyway.
    }
    // The handler is detached only after the close, so an event raised while closing still finds
    // the buffer and window. The control then goes before the form that OnComm logs to.
    if (comm_) comm_->OnComm = nullptr;
    comm_.reset();
    form_.reset();
}

Long Session::TakeCaughtError() {
    const Error e = CaughtError();
    lastErrorDesc_ = e.Description();
    return e.Number();
}

// Sending "A" and then "B" leaves "AB" in lastInput when appending, but "B" and an empty
// lastOutput when replacing.
void Session::RecordSent(const std::string& msg) {
    if (edition_.replaceHistories) {
        lastInput_ = msg;
        lastOutput_.clear();
    } else {
        lastInput_ += msg;
    }
}

// The receive buffer is not emptied here, so a second call without ClearReceived appends the same
// bytes again.
void Session::RecordAnswer() {
    if (edition_.replaceHistories) {
        lastOutput_ = rxBuffer_;
    } else {
        lastOutput_ += rxBuffer_;
    }
}

Interface::Interface(const Environment& env)
    : Interface(InterfaceFactory::NewState(env, CurrentEdition())) {}

Interface::Interface(std::unique_ptr<State> state) : s_(std::move(state)) {}

std::unique_ptr<Interface::State> InterfaceFactory::NewState(const Environment& env,
                                                             const Edition& edition) {
    try {
        return std::make_unique<Interface::State>(env, edition);
    } catch (...) {
        // Has to leave by throwing, since no state exists to return at this point.
        RethrowAsError();
    }
}

std::unique_ptr<Interface> InterfaceFactory::Make(const Environment& env, const Edition& edition) {
    return std::unique_ptr<Interface>(new Interface(NewState(env, edition)));
}

// Defined here because destroying the state needs the complete type from interface_state.hpp.
Interface::~Interface() = default;

void Interface::PortSetting(const std::string& value) {
    try {
        s_->Port().SetSettings(value);
    } catch (...) {
        RethrowAsError();
    }
}

std::string Interface::PortSetting() const {
    return s_->Port().Settings();
}

Long Interface::CommPortNr() const {
    return s_->CommPortNr();
}

// Only stores the number, without checking it or touching an open port.
void Interface::CommPortNr(Long value) {
    s_->CommPortNr(value);
}

void Interface::NamePort(Long portNumber, const std::string& name) {
    platform::NamePort(portNumber, name);
}

void Interface::DebugWindowsIsVisible(VARIANT_BOOL value) {
    // Any non-zero value shows the window, so 1 works as well as VARIANT_TRUE (-1).
    s_->Window().Visible(value != 0);
}

std::string Interface::GetLastErrorDesc() const {
    return s_->LastErrorDesc();
}

// Records the mode only; no port is opened or closed by this call.
void Interface::OpenClosePort(VARIANT_BOOL value) {
    s_->OpenClosePort(value);
}

std::string Interface::lastOutput() const {
    return s_->LastOutput();
}

void Interface::lastInput(const std::string& value) {
    s_->LastInput(value);
}

void Interface::lastOutput(const std::string& value) {
    s_->LastOutput(value);
}

std::string Interface::lastInput() const {
    return s_->LastInput();
}

Long Interface::TimeOfLastCommand() const {
    return s_->TimeOfLastCommand();
}

// The session owns the window, so the reference must not be used after this object is destroyed.
const frmMain& Interface::DebugWindow() const {
    return s_->Window();
}

}  // namespace velmorif
