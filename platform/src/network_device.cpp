// A serial port on a serial device server: the socket, the telnet stream and its COM port
// control answers, the input held for the caller, and the bounds that keep a hostile server
// from holding a thread or memory.

#include "network_device.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "network_port.hpp"
#include "rfc2217_settings.hpp"
#include "telnet_codec.hpp"
#include "termios_mapping.hpp"
#include "timings.hpp"

namespace platform::network {

namespace {

using detail::ErrnoText;
using detail::MsUntil;
using detail::Steady;
using rfc2217::Ask;
using rfc2217::ControlAsk;
using rfc2217::Describe;
using rfc2217::kSlots;
using rfc2217::Optional;
using rfc2217::SettingsAsks;
using rfc2217::Slot;
using rfc2217::SlotOf;
using telnet::Bytes;
using telnet::ComPortCommand;
namespace tv = telnet::value;

// Received data held beyond this is dropped and counted as an overrun, like a driver's buffer.
constexpr std::size_t kInputLimit = 1u << 20;
// Bytes taken from the socket per non-blocking look, so a flood cannot hold the caller.
constexpr std::size_t kReadPerLook = 64u * 1024u;
// Telnet commands without data in between beyond kFloodBytes are a flood, not a serial line
// (a server's few answers are far smaller): reading then rests (timings::kFloodRestMs), which
// bounds the CPU a flood costs (the socket's own buffer holds the server back meanwhile).
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kFloodBytes = 64u * 1024u;
// Bytes waiting to be sent beyond this: the server no longer reads, the connection has failed.
constexpr std::size_t kOutputLimit = 64u * 1024u;

class NetworkDevice final : public SerialDevice {
  public:
    NetworkDevice(int sock, std::string name, std::string key, Protocol protocol, Timing timing)
        : sock_(sock),
          name_(std::move(name)),
          key_(std::move(key)),
          telnet_(protocol == Protocol::Rfc2217),
          timing_(timing) {}

    ~NetworkDevice() override {
        if (epoll_ >= 0) ::close(epoll_);
        if (signal_ >= 0) ::close(signal_);
        if (rest_ >= 0) ::close(rest_);
        ::close(sock_);
        if (!key_.empty()) detail::ReleasePort(key_);
    }
    NetworkDevice(const NetworkDevice&) = delete;
    NetworkDevice& operator=(const NetworkDevice&) = delete;

    /// Sets up the wake-up descriptor and, over telnet, offers the options a serial port needs.
    bool Start(DeviceError& err) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        signal_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        rest_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (epoll_ < 0 || signal_ < 0 || rest_ < 0) return Fail(err, errno, ErrnoText(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock_, &ev) != 0 ||
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, signal_, &ev) != 0 ||
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, rest_, &ev) != 0) {
            return Fail(err, errno, ErrnoText(errno));
        }
        if (!telnet_) return true;
        Bytes hello;
        for (const auto& n : {telnet::Negotiation(telnet::kWill, telnet::kOptComPort),
                              telnet::Negotiation(telnet::kWill, telnet::kOptBinary),
                              telnet::Negotiation(telnet::kDo, telnet::kOptBinary),
                              telnet::Negotiation(telnet::kWill, telnet::kOptSuppressGoAhead),
                              telnet::Negotiation(telnet::kDo, telnet::kOptSuppressGoAhead)}) {
            hello.insert(hello.end(), n.begin(), n.end());
        }
        // Line errors are reported only when asked for; modem-line changes by default.
        const std::uint8_t lineMask =
            tv::kLineOverrun | tv::kLineParity | tv::kLineFraming | tv::kLineBreak;
        const Bytes mask = telnet::ComPortRequest(ComPortCommand::SetLineStateMask,
                                                  std::span<const std::uint8_t>(&lineMask, 1));
        hello.insert(hello.end(), mask.begin(), mask.end());
        offered_ = {telnet::kOptComPort, telnet::kOptBinary, telnet::kOptSuppressGoAhead};
        return SendRaw(hello, Steady::now() + std::chrono::milliseconds(timing_.answerMs), err);
    }

    const std::string& Path() const override { return name_; }

    // An epoll set of the socket, a flag that is up while received data waits here (so the
    // event pump wakes for data taken in during a settings exchange as well) and the timer that
    // ends a rest from a flood.
    int PollFd() const override { return epoll_; }

    bool GetSettings(LineSettings& out, DeviceError&) override {
        out = last_;
        return true;
    }

    bool Apply(const LineSettings& s, DeviceError& err) override {
        if (s.baudRate == 0) return Fail(err, EINVAL, "a baud rate of 0 is not possible");
        termios probe{};
        std::string why;
        if (!platform::detail::StoreFormat(s, probe, why)) return Fail(err, EINVAL, why);
        if (dropped_) return Lost(err);
        if (!telnet_) {
            last_ = s;  // the server's line settings are fixed
            return true;
        }
        if (comPortRefused_) return Fail(err, EOPNOTSUPP, "the server refuses serial settings");
        const std::vector<Ask> asks = SettingsAsks(s, confirmed_);
        confirmed_.reset();  // unknown until every answer is in
        if (!Exchange(asks, err)) return false;
        if (comPortRefused_) return Fail(err, EOPNOTSUPP, "the server refuses serial settings");

        for (const Ask& a : asks) {
            const Slot slot = a.slot;
            const std::size_t i = static_cast<std::size_t>(slot);
            if (slot == Slot::Dtr || slot == Slot::Rts) continue;  // see Exchange
            if (!answers_[i]) {
                return Fail(err, ETIMEDOUT,
                            "the server did not confirm " + Describe(slot, s) + " within " +
                                std::to_string(timing_.answerMs) + " ms");
            }
            if (*answers_[i] != a.value) {
                return Fail(err, EINVAL, "the server does not take " + Describe(slot, s));
            }
        }
        last_ = s;
        confirmed_ = s;
        return true;
    }

    std::size_t Available() override {
        Look();
        return in_.size() - head_;
    }

    std::size_t ReadAvailable(std::uint8_t* buf, std::size_t max) override {
        Look();
        const std::size_t n = std::min(max, in_.size() - head_);
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(head_), n, buf);
        Consume(n);
        return n;
    }

    bool ReadByte(std::uint8_t& b, std::uint32_t timeout_ms) override {
        const auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms);
        for (bool last = false;;) {
            if (head_ < in_.size()) {
                b = in_[head_];
                Consume(1);
                return true;
            }
            if (dropped_) {
                // A lost connection behaves as a silent line, as a hung-up device does.
                SleepUntil(deadline);
                return false;
            }
            // Checked on every pass: a server that keeps the socket readable with commands
            // alone must not hold the wait past its time. Once it is up, one more look without
            // waiting (a time-out of 0 still takes what has arrived).
            if (last) return false;
            last = Steady::now() >= deadline;
            if (AwaitInput(deadline)) TakeOnce();
        }
    }

    bool Write(const std::uint8_t* data, std::size_t n, std::uint32_t timeout_ms, bool drain,
               DeviceError& err) override {
        const auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms);
        if (dropped_) return Lost(err);
        Bytes wire;
        wire.reserve(n + 8);
        const std::span<const std::uint8_t> bytes(data, n);
        if (telnet_) {
            telnet::AppendEscaped(bytes, wire);
        } else {
            wire.assign(bytes.begin(), bytes.end());
        }
        if (!SendRaw(wire, deadline, err)) return false;
        if (!drain) return true;
        // What the kernel still holds for the server; the server's own queue is out of sight.
        for (;;) {
            int queued = 0;
            if (::ioctl(sock_, SIOCOUTQ, &queued) != 0 || queued <= 0) return true;
            if (MsUntil(deadline) == 0) {
                return Fail(err, ETIMEDOUT,
                            "write timed out (" + std::to_string(queued) + " bytes still queued)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void Discard(bool input, bool output) override {
        if (!input && !output) return;
        if (input) {
            Look();
            in_.clear();
            head_ = 0;
            Signal();
        }
        if (!telnet_ || dropped_ || comPortRefused_) return;
        const std::uint8_t what = input && output ? tv::kPurgeBoth
                                  : input         ? tv::kPurgeReceive
                                                  : tv::kPurgeTransmit;
        const auto slot = static_cast<std::size_t>(Slot::Purge);
        DeviceError ignored;
        Exchange({ControlAsk(Slot::Purge, ComPortCommand::PurgeData, what)}, ignored);
        // Data that reached us before the server's answer left the server before the purge.
        if (input && answers_[slot]) {
            in_.erase(in_.begin() + static_cast<std::ptrdiff_t>(head_),
                      in_.begin() +
                          static_cast<std::ptrdiff_t>(std::clamp(answerAt_, head_, in_.size())));
            Signal();
        }
    }

    bool SetBreak(bool on, DeviceError& err) override {
        if (dropped_) return Lost(err);
        if (!telnet_ || comPortRefused_) return true;  // no line to break: taken as done
        const std::uint8_t v = on ? tv::kBreakOn : tv::kBreakOff;
        return Exchange({ControlAsk(Slot::Break, ComPortCommand::SetControl, v)}, err);
    }

    bool Counters(LineCounters& out) override {
        if (!telnet_) return false;
        out = counters_;
        return true;
    }

  private:
    bool Fail(DeviceError& err, int e, const std::string& what) {
        err.errnum = e;
        err.message = name_ + ": " + what;
        return false;
    }

    bool Lost(DeviceError& err) {
        return Fail(err, EIO, "the connection to the server was lost (" + dropReason_ + ")");
    }

    void Drop(int e) { Drop(e == 0 ? "closed by the server" : ErrnoText(e)); }

    void Drop(const std::string& reason) {
        if (dropped_) return;
        dropped_ = true;
        dropReason_ = reason;
        out_.clear();
        // Out of the wake-up set: a closed socket stays readable for good.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, sock_, nullptr);
        ::shutdown(sock_, SHUT_RDWR);
    }

    /// Raises or lowers the wake-up flag to match the data held here.
    void Signal() {
        const bool want = head_ < in_.size();
        if (want == signalled_) return;
        if (want) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(signal_, &one, sizeof one);
        } else {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(signal_, &count, sizeof count);
        }
        signalled_ = want;
    }

    void Consume(std::size_t n) {
        head_ += n;
        if (head_ == in_.size()) {
            in_.clear();
            head_ = 0;
        }
        Signal();
    }

    /// Sleeps in poll() until the time, signals notwithstanding.
    static void SleepUntil(Steady::time_point until) {
        for (int left = MsUntil(until); left > 0; left = MsUntil(until)) ::poll(nullptr, 0, left);
    }

    /// Waits until the socket has input or the time has come, resting first if a flood asked
    /// for it; true when input waits.
    bool AwaitInput(Steady::time_point until) {
        if (resting_) {
            SleepUntil(std::min(until, restUntil_));
            if (Steady::now() < restUntil_) return false;
            Resume();
        }
        pollfd p{sock_, POLLIN, 0};
        for (;;) {
            const int r = ::poll(&p, 1, MsUntil(until));
            if (r >= 0) return r > 0;
            if (errno != EINTR) return false;
        }
    }

    /// Stops reading for a while: the socket leaves the wake-up set and a timer takes its place.
    void Rest() {
        resting_ = true;
        restUntil_ = Steady::now() + std::chrono::milliseconds(timings::kFloodRestMs);
        epoll_event ev{};
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, sock_, &ev);
        itimerspec t{};
        t.it_value.tv_nsec = timings::kFloodRestMs * 1000000L;
        ::timerfd_settime(rest_, 0, &t, nullptr);
    }

    void Resume() {
        resting_ = false;
        std::uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t r = ::read(rest_, &expirations, sizeof expirations);
        const itimerspec off{};
        ::timerfd_settime(rest_, 0, &off, nullptr);
        if (dropped_) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, sock_, &ev);
    }

    /// Takes what the socket holds now, without waiting (nothing while resting from a flood).
    void Look() {
        if (resting_) {
            if (Steady::now() < restUntil_) return;
            Resume();
        }
        std::size_t taken = 0;
        while (!dropped_ && !resting_ && taken < kReadPerLook) {
            const std::size_t n = TakeOnce();
            if (n == 0) break;
            taken += n;
        }
    }

    /// Take(), then a rest when the read was a flood of commands.
    std::size_t TakeOnce() {
        bool flood = false;
        const std::size_t n = Take(flood);
        if (flood && !dropped_) Rest();
        return n;
    }

    /// One non-blocking read from the socket, decoded; returns the bytes read (0: none). flood:
    /// commands alone have come for too long.
    std::size_t Take(bool& flood) {
        flood = false;
        if (dropped_) return 0;
        std::array<std::uint8_t, kReadChunk> buf;
        ssize_t n;
        do {
            n = ::recv(sock_, buf.data(), buf.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            Drop(n == 0 ? 0 : errno);
            return 0;
        }
        if (n < 0) return 0;
        // Acknowledge at once (the kernel drops back to delayed acks on its own): a server that
        // sends a reply in two pieces without TCP_NODELAY holds the second until our ack, and a
        // delayed ack would add some 40 ms to every exchange.
        const int on = 1;
        ::setsockopt(sock_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
        if (!telnet_) {
            Keep(got);
        } else {
            Bytes data;
            std::vector<telnet::Event> events;
            // Events and the data between them keep their order: an answer marks its place.
            decoder_.Feed(got, data, events);
            Keep(data);
            for (const telnet::Event& e : events) Handle(e);
            idleBytes_ = data.empty() ? idleBytes_ + got.size() : 0;
            flood = idleBytes_ >= kFloodBytes;
            if (flood) idleBytes_ = 0;
            Flush();
        }
        Signal();
        return static_cast<std::size_t>(n);
    }

    void Keep(std::span<const std::uint8_t> data) {
        const std::size_t room = kInputLimit - std::min(kInputLimit, in_.size() - head_);
        if (data.size() > room) ++counters_.bufOverrun;
        if (head_ > 0 && in_.size() + data.size() > kInputLimit) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        in_.insert(in_.end(), data.begin(),
                   data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
    }

    void Handle(const telnet::Event& e) {
        using telnet::kDo;
        using telnet::kDont;
        using telnet::kWill;
        using telnet::kWont;
        if (e.kind == telnet::Event::Kind::Negotiation) {
            // A request is answered once; repeating it changes nothing until the server has
            // changed its side (DONT after DO, WONT after WILL), so a flood gets one answer.
            const bool ours =
                std::find(offered_.begin(), offered_.end(), e.option) != offered_.end();
            if (e.verb == kDo && !ours) {
                if (!wontSent_[e.option]) Reply(telnet::Negotiation(kWont, e.option));
                wontSent_[e.option] = true;
            } else if (e.verb == kDont) {
                wontSent_[e.option] = false;
                if (e.option == telnet::kOptComPort) comPortRefused_ = true;
            } else if (e.verb == kWill && e.option != telnet::kOptBinary &&
                       e.option != telnet::kOptSuppressGoAhead) {
                // Above all no echo: it would come back as received data.
                if (!dontSent_[e.option]) Reply(telnet::Negotiation(kDont, e.option));
                dontSent_[e.option] = true;
            } else if (e.verb == kWont) {
                dontSent_[e.option] = false;
            }
            return;
        }
        const auto reply = telnet::AsComPortReply(e);
        if (!reply) return;
        if (reply->command == ComPortCommand::NotifyLineState && !reply->value.empty()) {
            const std::uint8_t v = reply->value[0];
            if (v & tv::kLineOverrun) ++counters_.overrun;
            if (v & tv::kLineParity) ++counters_.parity;
            if (v & tv::kLineFraming) ++counters_.frame;
            if (v & tv::kLineBreak) ++counters_.brk;
            return;
        }
        if (reply->command == ComPortCommand::NotifyModemState && !reply->value.empty()) {
            const std::uint8_t v = reply->value[0];
            if (v & tv::kDeltaCts) ++counters_.cts;
            if (v & tv::kDeltaDsr) ++counters_.dsr;
            if (v & tv::kTrailingRing) ++counters_.ring;
            if (v & tv::kDeltaDcd) ++counters_.dcd;
            return;
        }
        if (const auto slot = SlotOf(*reply)) {
            const auto i = static_cast<std::size_t>(*slot);
            // A late answer to a request not waited for must not pass for the answer to a
            // later request of the same kind.
            if (unawaited_[i] > 0) {
                --unawaited_[i];
                return;
            }
            answers_[i] = reply->value;
            if (*slot == Slot::Purge) answerAt_ = in_.size();
        }
    }

    /// A negotiation answer: queued, sent once the socket takes it, never waited for here (the
    /// read that brought the request must not wait on the server reading).
    void Reply(const Bytes& bytes) { Queue(bytes); }

    /// Adds bytes to what waits to be sent; a server that lets it outgrow the limit has
    /// stopped reading, and the connection counts as lost.
    void Queue(const Bytes& bytes) {
        if (dropped_) return;
        if (out_.size() + bytes.size() > kOutputLimit) {
            Drop("the server stopped reading (" + std::to_string(out_.size()) +
                 " bytes waiting to be sent)");
            return;
        }
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }

    /// Sends what the socket takes now, without waiting and without reading.
    void Flush() {
        std::size_t done = 0;
        while (!dropped_ && done < out_.size()) {
            const ssize_t w =
                ::send(sock_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                Drop(errno);
                return;
            } else {
                break;
            }
        }
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
    }

    /// Sends the requests in one piece and waits, within the answer time, until each has its
    /// answer. False only when the connection fails. Modem lines, break and purging are taken as
    /// done when the server stays silent (it has no such lines); it is not asked to answer
    /// them again. Sent together with line settings, modem-line requests are not waited for:
    /// the settings' answers are what the next byte needs, and a server without modem lines
    /// would otherwise hold every open for the grace time.
    bool Exchange(const std::vector<Ask>& asks, DeviceError& err) {
        Bytes wire;
        const bool settings =
            std::any_of(asks.begin(), asks.end(), [](const Ask& a) { return !Optional(a.slot); });
        for (const Ask& a : asks) {
            const auto i = static_cast<std::size_t>(a.slot);
            answers_[i].reset();
            if (settings && Optional(a.slot) && unawaited_[i] < UINT8_MAX) ++unawaited_[i];
            wire.insert(wire.end(), a.request.begin(), a.request.end());
        }
        const auto deadline = Steady::now() + std::chrono::milliseconds(timing_.answerMs);
        if (!SendRaw(wire, deadline, err)) return false;
        const auto waiting = [&](bool mandatoryOnly) {
            for (const Ask& a : asks) {
                const auto i = static_cast<std::size_t>(a.slot);
                if (mandatoryOnly && Optional(a.slot)) continue;
                if (!answers_[i] && !silent_[i]) return true;
            }
            return false;
        };
        auto until = deadline;
        bool graced = false;
        while (waiting(settings) && !dropped_ && !comPortRefused_) {
            if (!graced && !waiting(true)) {
                // The answers to modem-line requests come with the others from a server that
                // gives them at all; a server that has no such lines is not waited for long.
                until = std::min(deadline,
                                 Steady::now() + std::chrono::milliseconds(timings::kGraceMs));
                graced = true;
            }
            if (Steady::now() >= until) break;
            if (AwaitInput(until)) TakeOnce();
        }
        if (dropped_) return Lost(err);
        if (settings) return true;  // the optional answers were not waited for: no verdict
        for (const Ask& a : asks) {
            const auto i = static_cast<std::size_t>(a.slot);
            if (!answers_[i]) silent_[i] = true;
        }
        return true;
    }

    /// Sends wire after what already waits, within the time. What the server has not taken by
    /// then cannot be withdrawn from the stream without breaking it: the server has stopped
    /// reading, and the connection is given up as lost.
    bool SendRaw(const Bytes& wire, Steady::time_point deadline, DeviceError& err) {
        Queue(wire);
        for (;;) {
            Flush();
            if (dropped_) return Lost(err);
            if (out_.empty()) return true;
            if (Steady::now() >= deadline) {
                Drop("the server stopped reading (" + std::to_string(out_.size()) +
                     " bytes not taken in time)");
                return Lost(err);
            }
            // Keep reading meanwhile: a server may wait for us to take its data first. Reading
            // only queues answers, so it never comes back here.
            if (resting_ && Steady::now() >= restUntil_) Resume();
            pollfd p{sock_, static_cast<short>(POLLOUT | (resting_ ? 0 : POLLIN)), 0};
            const auto until = resting_ ? std::min(deadline, restUntil_) : deadline;
            if (::poll(&p, 1, MsUntil(until)) > 0 && (p.revents & POLLIN)) TakeOnce();
        }
    }

    int sock_;
    int epoll_ = -1;
    int signal_ = -1;
    int rest_ = -1;
    bool resting_ = false;
    std::size_t idleBytes_ = 0;
    Steady::time_point restUntil_{};
    Bytes out_;
    bool signalled_ = false;
    std::string name_;
    std::string key_;
    bool telnet_;
    Timing timing_;
    telnet::Decoder decoder_;
    std::vector<std::uint8_t> in_;
    std::size_t head_ = 0;
    std::size_t answerAt_ = 0;
    bool dropped_ = false;
    std::string dropReason_;
    bool comPortRefused_ = false;
    std::vector<std::uint8_t> offered_;
    std::array<bool, 256> wontSent_{};
    std::array<bool, 256> dontSent_{};
    std::array<std::optional<Bytes>, kSlots> answers_{};
    std::array<bool, kSlots> silent_{};
    std::array<std::uint8_t, kSlots> unawaited_{};  // requests sent without waiting for answers
    LineSettings last_{};
    std::optional<LineSettings> confirmed_;
    LineCounters counters_{};
};

}  // namespace

std::unique_ptr<SerialDevice> detail::StartDevice(int sock, const std::string& name,
                                                  std::string key, Protocol protocol,
                                                  const Timing& timing, DeviceError& err) {
    auto device = std::make_unique<NetworkDevice>(sock, name, std::move(key), protocol, timing);
    if (!device->Start(err)) return nullptr;
    return device;
}

}  // namespace platform::network
