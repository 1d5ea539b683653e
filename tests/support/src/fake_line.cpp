/*
 * Simulates a serial line in memory, on a clock the test supplies, so device code runs without
 * hardware or real waiting. The line owns the shared state: received bytes, written bytes, current
 * settings, counters and an event log stamped with clock time. Open hands out one device at a
 * time, whose methods work directly on that state. Bytes written go to the log and then to an
 * optional responder, whose reply comes back through Arrive into the receive buffer that the reads
 * empty.
 */
#include "test_support/fake_line.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace test_support {

namespace {

std::string FakePath(int port) {
    return "/dev/fake" + std::to_string(port);
}

void Fail(platform::DeviceError& err, int errnum, const std::string& path) {
    err.errnum = errnum;
    err.message = path + ": " + std::strerror(errnum);
}

}  // namespace

/// One open port of a FakeLine.
class FakeDevice final : public platform::SerialDevice {
  public:
    FakeDevice(FakeLine& line, int port)
        : line_(line), alive_(line.alive_), path_(FakePath(port)) {}
    // A device may be destroyed after its line: the expired token then keeps it from touching the
    // line. The other methods don't check, so the line must still exist when they are called.
    // Clearing open_ is what lets the next Open succeed.
    ~FakeDevice() override {
        if (alive_.expired()) return;
        line_.open_ = false;
        Record(LineEvent::Kind::Close);
    }

    const std::string& Path() const override { return path_; }
    int PollFd() const override { return -1; }

    bool GetSettings(platform::LineSettings& out, platform::DeviceError&) override {
        out = line_.current_;
        return true;
    }

    bool Apply(const platform::LineSettings& s, platform::DeviceError& err) override {
        // The same limits as the termios device.
        const bool takes = s.baudRate > 0 && s.dataBits >= 5 && s.dataBits <= 8 &&
                           (s.stopBits != platform::StopBits::OneAndHalf || s.dataBits == 5);
        // A refusal changes no settings and records no event. For example, 1.5 stop bits pass with
        // 5 data bits but give EINVAL with 8.
        if (line_.failApply_ || !takes) {
            Fail(err, EINVAL, path_);
            return false;
        }
        line_.current_ = s;
        LineEvent& e = Record(LineEvent::Kind::Apply);
        e.settings = s;
        return true;
    }

    std::size_t Available() override { return line_.rx_.size(); }

    std::size_t ReadAvailable(std::uint8_t* buf, std::size_t max) override {
        const std::size_t n = std::min(max, line_.rx_.size());
        std::memcpy(buf, line_.rx_.data(), n);
        line_.rx_.erase(0, n);
        return n;
    }

    // Waits by moving the clock from one scheduled action to the next, looking at the buffer after
    // each. With a timeout of 50 and bytes due in 20, the clock moves 20 and the first byte is
    // returned, leaving 30 unused; with nothing due, it moves the full 50 and the result is false.
    bool ReadByte(std::uint8_t& b, std::uint32_t timeout_ms) override {
        std::uint32_t left = timeout_ms;
        for (;;) {
            if (!line_.rx_.empty()) {
                b = static_cast<std::uint8_t>(line_.rx_.front());
                line_.rx_.erase(0, 1);
                return true;
            }
            const std::int64_t next = line_.clock_.UntilNext();
            if (next < 0 || next > static_cast<std::int64_t>(left)) {
                line_.clock_.Advance(left);
                if (line_.rx_.empty()) return false;
                left = 0;
                continue;
            }
            line_.clock_.Advance(static_cast<std::uint32_t>(next));
            left -= static_cast<std::uint32_t>(next);
        }
    }

    bool Write(const std::uint8_t* data, std::size_t n, std::uint32_t, bool,
               platform::DeviceError& err) override {
        if (line_.failWrite_) {
            Fail(err, EIO, path_);
            return false;
        }
        const std::string bytes(reinterpret_cast<const char*>(data), n);
        line_.written_ += bytes;
        Record(LineEvent::Kind::Write).bytes = bytes;
        // The write is already in written_ and the event log here, so a responder that looks at
        // them sees it. An empty reply schedules nothing.
        if (line_.responder_) {
            const std::string reply = line_.responder_(bytes);
            if (!reply.empty()) line_.Arrive(reply, line_.replyDelay_);
        }
        return true;
    }

    bool Drain(std::uint32_t, platform::DeviceError&) override {
        Record(LineEvent::Kind::Drain);
        return true;
    }

    // Only input has anything to drop, as Write hands its bytes over at once; discarding output is
    // just noted in the event.
    void Discard(bool input, bool output) override {
        if (input) line_.rx_.clear();
        LineEvent& e = Record(LineEvent::Kind::Discard);
        e.on = input;
        e.output = output;
    }

    bool SetBreak(bool on, platform::DeviceError&) override {
        Record(LineEvent::Kind::Break).on = on;
        return true;
    }

    bool Counters(platform::LineCounters& out) override {
        out = line_.counters_;
        return true;
    }

  private:
    // Returns the stored event so that callers can fill in the fields of their kind; they do so
    // before recording another.
    LineEvent& Record(LineEvent::Kind kind) {
        line_.events_.push_back(LineEvent{kind, line_.clock_.NowMs(), {}, {}, false, false});
        return line_.events_.back();
    }

    FakeLine& line_;
    std::weak_ptr<int> alive_;
    std::string path_;
};

FakeLine::~FakeLine() = default;

void FakeLine::Arrive(const std::string& bytes, std::uint32_t after_ms) {
    if (after_ms == 0) {
        rx_ += bytes;
        // An empty action due now makes a virtual wait stop here and deliver the bytes.
        clock_.At(0, {});
        return;
    }
    // The action may still be scheduled on the clock when the line is gone, so it carries its own
    // weak token and tests that before using this.
    std::weak_ptr<int> alive = alive_;
    clock_.At(after_ms, [this, alive, bytes] {
        if (!alive.expired()) rx_ += bytes;
    });
}

void FakeLine::OnWrite(std::function<std::string(const std::string&)> responder,
                       std::uint32_t reply_delay_ms) {
    responder_ = std::move(responder);
    replyDelay_ = reply_delay_ms;
}

void FakeLine::Bump(const platform::LineCounters& d) {
    counters_.cts += d.cts;
    counters_.dsr += d.dsr;
    counters_.ring += d.ring;
    counters_.dcd += d.dcd;
    counters_.frame += d.frame;
    counters_.overrun += d.overrun;
    counters_.parity += d.parity;
    counters_.brk += d.brk;
    counters_.bufOverrun += d.bufOverrun;
}

std::string FakeLine::Written() const {
    return written_;
}

namespace {

// The port a name stands for: /dev/fake<n>, or /dev/ttyS<k>, the name port k + 1 has when no
// COMn says otherwise; 0 for any other name.
int PortOfName(std::string_view name) {
    // Gives -1 for anything but 1 to 10 digits. Ten digits fit a long long, and INT_MAX itself is
    // refused so that the + 1 for ttyS names can't overflow. That + 1 also turns -1 into 0, the
    // value for no port.
    auto number = [](std::string_view digits) {
        long long n = 0;
        if (digits.empty() || digits.size() > 10) return -1;
        for (const char c : digits) {
            if (c < '0' || c > '9') return -1;
            n = n * 10 + (c - '0');
        }
        return n < INT_MAX ? static_cast<int>(n) : -1;
    };
    if (name.starts_with("/dev/fake")) return std::max(number(name.substr(9)), 0);
    if (name.starts_with("/dev/ttyS")) return number(name.substr(9)) + 1;
    return 0;
}

}  // namespace

// A forced failure comes before the name check, and that before the busy check; failed opens leave
// no event. "/dev/ttyS2" opens as port 3, and its path then reads "/dev/fake3".
std::unique_ptr<platform::SerialDevice> FakeLine::Open(std::string_view name,
                                                       platform::DeviceError& err) {
    const int portNumber = PortOfName(name);
    const std::string path = portNumber > 0 ? FakePath(portNumber) : std::string(name);
    if (failOpen_ != 0) {
        Fail(err, failOpen_, path);
        return nullptr;
    }
    if (portNumber <= 0) {
        Fail(err, ENOENT, path);
        return nullptr;
    }
    if (open_) {
        Fail(err, EBUSY, path);
        return nullptr;
    }
    open_ = true;
    port_ = portNumber;
    events_.push_back(LineEvent{LineEvent::Kind::Open, clock_.NowMs(), {}, {}, false, false});
    return std::make_unique<FakeDevice>(*this, portNumber);
}

}  // namespace test_support
