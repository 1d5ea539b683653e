// Creation, destruction and the property procedures of Interface.
#include <ctime>
#include <new>
#include <string>

#include "interface_state.hpp"
#include "modMain.hpp"
#include "platform/serial_device.hpp"

namespace velmorif {
namespace {

constexpr Long kOutOfMemory = 7;
constexpr Long kInternalError = 51;

// The line the debug window starts with: the local date and time as the platform renders it.
std::string NowText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &local);
    return buf;
}

}  // namespace

Session::Session(const Environment& env, const Edition& ed)
    : edition(ed),
      clock(env.clock != nullptr ? *env.clock : platform::SystemClock()),
      pump(env.pump != nullptr ? *env.pump : platform::ThreadPump()),
      form(std::make_unique<frmMain>(&pump)),
      answerTimeoutMs(ed.answerTimeoutMs) {
    form->Visible(false);
    form->LogMsg(NowText() + "\r\n");
    comm = std::make_unique<platform::SerialControl>(
        env.devices != nullptr ? *env.devices : platform::TermiosDevices(), pump);
    comm->OnComm = [this] { OnComm(); };
    comm->SetSettings("2400,n,8,1");
    openClosePort = VARIANT_FALSE;
    if (edition.fileLog) InitLogFile();
}

Session::~Session() {
    try {
        if (comm && comm->PortOpen()) comm->SetPortOpen(false);
    } catch (...) {
        // Nothing may leave a destructor; the device is released with the control anyway.
    }
    if (comm) comm->OnComm = nullptr;
    comm.reset();
    form.reset();
}

Long Session::TakeCaughtError() {
    try {
        throw;
    } catch (const Error& e) {
        lastErrorDesc = e.Description();
        return e.Number();
    } catch (const std::bad_alloc&) {
        lastErrorDesc = "Out of memory";
        return kOutOfMemory;
    } catch (const std::exception& e) {
        lastErrorDesc = std::string("Internal error: ") + e.what();
        return kInternalError;
    } catch (...) {
        lastErrorDesc = "Internal error";
        return kInternalError;
    }
}

void Session::RecordAnswer(const std::string& received) {
    if (edition.replaceHistories) {
        lastOutput = received;
    } else {
        lastOutput += received;
    }
}

Interface::Interface(const Environment& env) : Interface(env, CurrentEdition()) {}

Interface::Interface(const Environment& env, const Edition& edition)
    : s_(std::make_unique<State>(env, edition)) {}

Interface::~Interface() = default;

void Interface::PortSetting(const std::string& value) {
    s_->comm->SetSettings(value);
}

std::string Interface::PortSetting() const {
    return s_->comm->Settings();
}

Long Interface::CommPortNr() const {
    return s_->commPortNr;
}

void Interface::CommPortNr(Long value) {
    s_->commPortNr = value;
}

void Interface::DebugWindowsIsVisible(VARIANT_BOOL value) {
    s_->form->Visible(value != 0);
}

std::string Interface::GetLastErrorDesc() const {
    return s_->lastErrorDesc;
}

void Interface::OpenClosePort(VARIANT_BOOL value) {
    s_->openClosePort = value;
}

std::string Interface::lastOutput() const {
    return s_->lastOutput;
}

void Interface::lastInput(const std::string& value) {
    s_->lastInput = value;
}

void Interface::lastOutput(const std::string& value) {
    s_->lastOutput = value;
}

std::string Interface::lastInput() const {
    return s_->lastInput;
}

Long Interface::TimeOfLastCommand() const {
    return s_->timeOfLastCommand;
}

const frmMain& Interface::DebugWindow() const {
    return *s_->form;
}

}  // namespace velmorif
