#include "platform/serial_control.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/raised_error.hpp"
#include "platform/settings_text.hpp"
#include "timings.hpp"

namespace platform {

namespace {

// Like a driver's receive buffer: what the host has not taken yet. Beyond this the oldest
// bytes are kept and the overflow is reported (1008), so a host that never reads cannot
// exhaust memory.
constexpr std::size_t kInputLimit = 1u << 20;
// Bytes taken from the device per dispatch, so a flood cannot hold the thread.
constexpr std::size_t kReadPerDispatch = 64u * 1024u;

std::string ErrnoText(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof buf);  // GNU form: thread-safe, returns the text
}

std::int32_t OpenErrorNumber(int errnum) {
    switch (errnum) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return errnum::PortInvalid;
        case ENOTTY:
            return errnum::DeviceUnsupported;
        default:
            return errnum::PortUnavailable;  // busy, denied, locked, I/O trouble
    }
}

}  // namespace

struct SerialControl::State {
    State(SerialDeviceFactory& d, EventPump& p) : devices(d), pump(p) {}
    SerialDeviceFactory& devices;
    EventPump& pump;
    LineSettings settings{};
    std::int16_t port = 1;
    std::string name;  // opened in place of the port number's device when set
    std::int16_t threshold = 0;
    std::int16_t event = 0;
    std::unique_ptr<SerialDevice> device;
    std::string input;
    LineCounters counters{};
    // Whether the open device keeps line counters, asked once at open: a port without them
    // (a pseudo-terminal, a raw network port) would fail the same request on every event.
    bool haveCounters = false;
    // Set while a dispatch's handlers run: Input() there hands over what the dispatch read and
    // reads no more (what arrives meanwhile makes the descriptor ready for the next pass).
    // Outside them Input() reads the device, which holds whatever came since the last pass.
    bool inEvent = false;
    // Lets Dispatch notice that an OnComm handler destroyed the control.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    /// Moves what the device holds into the input buffer; true when anything came. A read that
    /// does not fill the buffer has emptied the device, so no read follows that would return 0.
    bool TakeFromDevice(bool& overflow) {
        std::uint8_t buf[4096];
        std::size_t total = 0;
        std::size_t n = sizeof buf;
        while (n == sizeof buf && total < kReadPerDispatch) {
            n = device->ReadAvailable(buf, sizeof buf);
            total += n;
            const std::size_t room = kInputLimit - std::min(kInputLimit, input.size());
            if (n > room) overflow = true;
            input.append(reinterpret_cast<const char*>(buf), std::min(n, room));
        }
        return total > 0;
    }
};

SerialControl::SerialControl(SerialDeviceFactory& devices, EventPump& pump)
    : s_(std::make_unique<State>(devices, pump)) {}

SerialControl::~SerialControl() {
    SetPortOpen(false);
}

void SerialControl::SetSettings(const std::string& text) {
    LineSettings next = s_->settings;
    if (!ParseSettingsText(text, kControlSettings, next)) {
        throw RaisedError(errnum::InvalidPropertyValue, "Invalid property value");
    }
    if (s_->device) {
        DeviceError err;
        if (!s_->device->Apply(next, err)) {
            // A refused record may have been taken in part; go back to the settings we report.
            DeviceError ignored;
            s_->device->Apply(s_->settings, ignored);
            throw RaisedError(errnum::SetStateFailed,
                              err.message + " (settings " + FormatSettingsText(next) + ")");
        }
    }
    s_->settings = next;
}

std::string SerialControl::Settings() const {
    return FormatSettingsText(s_->settings);
}

void SerialControl::SetCommPort(std::int16_t port) {
    if (port < 0) {
        throw RaisedError(errnum::PortInvalid, "Invalid port number " + std::to_string(port));
    }
    if (s_->device && port != s_->port) {
        throw RaisedError(errnum::PortAlreadyOpen,
                          "Port already open: " + s_->device->Path() +
                              " must be closed before the port number changes");
    }
    s_->port = port;
}

std::int16_t SerialControl::CommPort() const {
    return s_->port;
}

void SerialControl::SetPortName(const std::string& name) {
    if (s_->device && name != s_->name) {
        throw RaisedError(errnum::PortAlreadyOpen,
                          "Port already open: " + s_->device->Path() +
                              " must be closed before the port name changes");
    }
    s_->name = name;
}

const std::string& SerialControl::PortName() const {
    return s_->name;
}

void SerialControl::SetRThreshold(std::int16_t threshold) {
    s_->threshold = threshold;
}

std::int16_t SerialControl::RThreshold() const {
    return s_->threshold;
}

void SerialControl::SetPortOpen(bool open) {
    State& s = *s_;
    if (!open) {
        if (!s.device) return;
        s.pump.RemoveSource(*this);
        s.device.reset();
        s.input.clear();
        return;
    }
    if (s.device) {
        throw RaisedError(errnum::PortAlreadyOpen, "Port already open: " + s.device->Path());
    }
    if (s.port <= 0 && s.name.empty()) {
        throw RaisedError(errnum::PortInvalid, "Invalid port number " + std::to_string(s.port));
    }
    DeviceError err;
    const std::string name = s.name.empty() ? DevicePathForPort(s.port) : s.name;
    std::unique_ptr<SerialDevice> device = s.devices.Open(name, err);
    if (!device) {
        const std::string why = err.message.empty()
                                    ? "COM" + std::to_string(s.port) + ": " + ErrnoText(err.errnum)
                                    : err.message;
        throw RaisedError(OpenErrorNumber(err.errnum), why);
    }
    if (!device->Apply(s.settings, err)) {
        // The device is closed again by leaving this scope.
        throw RaisedError(errnum::SetStateFailed,
                          err.message + " (settings " + FormatSettingsText(s.settings) + ")");
    }
    s.haveCounters = device->Counters(s.counters);
    s.input.clear();
    s.device = std::move(device);
    s.pump.AddSource(*this);
}

bool SerialControl::PortOpen() const {
    return s_->device != nullptr;
}

void SerialControl::Output(const std::string& bytes) {
    State& s = *s_;
    if (!s.device) {
        throw RaisedError(errnum::PortNotOpen, "Operation valid only when the port is open");
    }
    // Room for the line to take the bytes at its rate, plus the slack of a write.
    const std::uint64_t lineMs = bytes.size() * timings::kBitsPerCharacter * 1000ull /
                                 std::max<std::uint32_t>(1, s.settings.baudRate);
    const auto timeout = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(lineMs + timings::kWriteSlackMs, 1u << 30));
    DeviceError err;
    if (!s.device->Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), timeout,
                         false, err)) {
        throw RaisedError(errnum::WriteFailed, err.message);
    }
}

std::string SerialControl::Input() {
    State& s = *s_;
    if (!s.device) return {};
    bool overflow = false;
    if (!s.inEvent) s.TakeFromDevice(overflow);
    return std::exchange(s.input, std::string());
}

std::int16_t SerialControl::CommEvent() const {
    return s_->event;
}

int SerialControl::PollFd() const {
    return s_->device ? s_->device->PollFd() : -1;
}

int SerialControl::CheckIntervalMs() const {
    return s_->device && s_->haveCounters ? timings::kCounterCheckMs : -1;
}

void SerialControl::Dispatch() {
    State& s = *s_;
    if (!s.device) return;
    bool overflow = false;
    const bool received = s.TakeFromDevice(overflow);

    std::vector<std::int16_t> events;
    LineCounters now;
    if (s.haveCounters && s.device->Counters(now)) {
        const LineCounters& was = s.counters;
        const std::pair<std::uint32_t LineCounters::*, std::int16_t> kCodes[] = {
            {&LineCounters::brk, comevent::Break},
            {&LineCounters::frame, comevent::Frame},
            {&LineCounters::overrun, comevent::Overrun},
            {&LineCounters::bufOverrun, comevent::RxOver},
            {&LineCounters::parity, comevent::RxParity},
            {&LineCounters::cts, comevent::CTS},
            {&LineCounters::dsr, comevent::DSR},
            {&LineCounters::dcd, comevent::CD},
            {&LineCounters::ring, comevent::Ring},
        };
        for (const auto& [field, code] : kCodes) {
            if (now.*field != was.*field) events.push_back(code);
        }
        s.counters = now;
    }
    if (overflow) events.push_back(comevent::RxOver);
    if (received && s.threshold >= 1) events.push_back(comevent::Receive);
    if (events.empty()) return;

    // Restores the flag on every way out (a handler may throw, or pump a nested dispatch), and
    // never touches a control that a handler destroyed.
    class EventScope {
      public:
        explicit EventScope(State& st) : s_(st), alive_(st.alive), was_(st.inEvent) {
            s_.inEvent = true;
        }
        ~EventScope() {
            if (!alive_.expired()) s_.inEvent = was_;
        }
        EventScope(const EventScope&) = delete;
        EventScope& operator=(const EventScope&) = delete;
        bool ControlGone() const { return alive_.expired(); }

      private:
        State& s_;
        std::weak_ptr<int> alive_;
        bool was_;
    };
    const EventScope scope(s);
    for (const std::int16_t code : events) {
        // A handler may close the port or destroy the control; stop raising then.
        if (scope.ControlGone() || !s.device) return;
        s.event = code;
        if (OnComm) OnComm();
    }
}

}  // namespace platform
