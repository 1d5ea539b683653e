#include "termios_device.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "device_permissions.hpp"
#include "platform/serial_device.hpp"
#include "termios_mapping.hpp"

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

std::string ErrnoText(int e) {
    char buf[128];
    // GNU strerror_r: thread-safe, returns the text (not necessarily in buf).
    return strerror_r(e, buf, sizeof buf);
}

/// The OS reason with what a user can do about it.
std::string Reason(int e, const std::string& path) {
    std::string r = ErrnoText(e);
    if (e == EACCES || e == EPERM) r += detail::PermissionAdviceFor(path);
    if (e == EBUSY) r += "; the port is in use by another program";
    return r;
}

bool Fail(DeviceError& err, int e, const std::string& path, const std::string& what = {}) {
    err.errnum = e;
    err.message = path + ": " + (what.empty() ? Reason(e, path) : what);
    return false;
}

int MsUntil(Steady::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Pseudo-terminals and some adapters have no modem lines or break; for them a request is done.
bool Unsupported(int e) {
    return e == ENOTTY || e == EINVAL;
}

/// "7 data bits, even parity, 1 stop bit", for messages.
std::string Describe(const LineSettings& s) {
    static constexpr const char* kParity[] = {"no", "odd", "even", "mark", "space"};
    static constexpr const char* kStop[] = {"1 stop bit", "1.5 stop bits", "2 stop bits"};
    return std::to_string(s.dataBits) + " data bits, " + kParity[static_cast<int>(s.parity)] +
           " parity, " + kStop[static_cast<int>(s.stopBits)];
}

constexpr tcflag_t kFormatBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

class TermiosDevice final : public SerialDevice {
  public:
    TermiosDevice(int fd, std::string path, bool pseudo)
        : fd_(fd), path_(std::move(path)), pseudo_(pseudo) {}
    ~TermiosDevice() override {
        // A pseudo-terminal keeps the exclusive flag while its master is open; clearing it lets
        // the next program (or this one) open the device again.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);  // also releases the flock
    }
    TermiosDevice(const TermiosDevice&) = delete;
    TermiosDevice& operator=(const TermiosDevice&) = delete;

    /// Takes the settings found at open as the last applied ones.
    void Adopt(const LineSettings& s) { last_ = s; }

    const std::string& Path() const override { return path_; }
    int PollFd() const override { return fd_; }

    bool GetSettings(LineSettings& out, DeviceError& err) override {
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return Fail(err, errno, path_);
        LineSettings s = last_;
        // A pseudo-terminal always reads back as 8 bits, no parity: report what was applied.
        if (!pseudo_) detail::LoadFormat(t, s);
        std::uint32_t baud = 0;
        s.baudRate = detail::GetSpeed(fd_, baud) ? baud : detail::SpeedRate(cfgetospeed(&t));
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) == 0) {
            s.dtr = (lines & TIOCM_DTR) != 0;
            s.rts = (lines & TIOCM_RTS) != 0;
        }
        out = s;
        return true;
    }

    bool Apply(const LineSettings& s, DeviceError& err) override {
        if (s.baudRate == 0) return Fail(err, EINVAL, path_, "a baud rate of 0 is not possible");
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return Fail(err, errno, path_);
        std::string why;
        if (!detail::StoreFormat(s, t, why)) return Fail(err, EINVAL, path_, why);
        const speed_t standard = detail::StandardSpeed(s.baudRate);
        if (standard != B0) {
            cfsetispeed(&t, standard);
            cfsetospeed(&t, standard);
        }
        minimum_ = 0;  // the record is raw with VMIN 0
        if (tcsetattr(fd_, TCSANOW, &t) != 0) {
            // glibc says EINVAL when the driver dropped the parity or data bits, which a
            // pseudo-terminal always does; the rest was applied.
            const int e = errno;
            if (!(pseudo_ && e == EINVAL)) {
                return Fail(err, e, path_,
                            e == EINVAL ? "the device does not take " + Describe(s) : "");
            }
        }
        if (standard == B0 && !detail::SetOtherSpeed(fd_, s.baudRate)) {
            const int e = errno;
            return Fail(err, e, path_,
                        "cannot set " + std::to_string(s.baudRate) + " baud: " + ErrnoText(e));
        }
        // tcsetattr succeeds when any part was taken; a driver may drop what it cannot do.
        termios back{};
        if (tcgetattr(fd_, &back) != 0) return Fail(err, errno, path_);
        if (!pseudo_ && (back.c_cflag & kFormatBits) != (t.c_cflag & kFormatBits)) {
            return Fail(err, EINVAL, path_, "the device does not take " + Describe(s));
        }
        if (!SetLine(TIOCM_DTR, s.dtr, "DTR", err) || !SetLine(TIOCM_RTS, s.rts, "RTS", err)) {
            return false;
        }
        last_ = s;
        return true;
    }

    std::size_t Available() override {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    std::size_t ReadAvailable(std::uint8_t* buf, std::size_t max) override {
        if (max == 0) return 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buf, max);
            if (n > 0) {
                drained_ = static_cast<std::size_t>(n) < max;
                return static_cast<std::size_t>(n);
            }
            if (n < 0 && errno == EINTR) continue;
            drained_ = true;
            return 0;
        }
    }

    bool ReadByte(std::uint8_t& b, std::uint32_t timeout_ms) override {
        return ReadSome(&b, 1, timeout_ms) == 1;
    }

    // A read that did not fill its buffer has emptied the queue, so the next one waits first
    // instead of reading again to learn that nothing came: one wait and one read per wake-up.
    std::size_t ReadSome(std::uint8_t* buf, std::size_t max, std::uint32_t timeout_ms) override {
        if (max == 0) return 0;
        SetMinimum(0);
        const auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms);
        bool polledReadable = false;
        for (;;) {
            if (!drained_ || polledReadable) {
                // With VMIN and VTIME 0 an empty line reads as 0 bytes, not EAGAIN.
                const ssize_t n = ::read(fd_, buf, max);
                if (n > 0) {
                    drained_ = static_cast<std::size_t>(n) < max;
                    return static_cast<std::size_t>(n);
                }
                if (n < 0 && errno == EINTR) continue;
                drained_ = true;
                // An error, or nothing right after poll() said readable (end of file): the far
                // end has gone (an unplugged adapter, a closed pseudo-terminal master).
                if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || polledReadable) {
                    return SilentUntil(deadline);
                }
            }
            const int left = MsUntil(deadline);
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, left);
            if (r == 0) return 0;
            if (r < 0 && errno == EINTR) continue;
            // A hang-up may come with POLLIN (the end of file is "readable"): read once more
            // for bytes that arrived before it.
            polledReadable = r > 0 && (p.revents & POLLIN);
            if (!polledReadable) return SilentUntil(deadline);
        }
    }

    // With VTIME 0 and VMIN n the terminal reports input only once n bytes wait. It still wakes
    // a waiting poll() at each byte it receives, so while more than a few characters are due at
    // the line rate this thread sleeps off its wait queue and looks at the count waiting now and
    // then; poll() waits only for the last few and while the line is silent (then with VMIN one
    // more than waits, which wakes it at the next byte). When the last byte came is judged from
    // those looks: after one that found the bytes coming at the line rate, a stop within the next
    // (longer) step is placed where the bytes then found end at that rate; otherwise the steps
    // are short. Either way a gap between bytes ends within a few milliseconds of where a wait
    // for each byte would have ended it.
    std::size_t ReadGathered(std::uint8_t* buf, std::size_t max, std::size_t want,
                             std::uint32_t gap_ms, std::uint32_t limit_ms, bool& quiet) override {
        quiet = false;
        want = std::min({want, max, kMaxMinimum});
        // What already waits is taken at once, without touching the settings.
        std::size_t seen = want < 2 ? 0 : Available();
        if (seen >= want && want >= 2) return ReadAvailable(buf, max);
        if (want < 2 || !SetMinimum(want)) {
            // Nothing to gather, or the driver does not take VMIN: wait for each byte.
            const std::size_t n = ReadSome(buf, max, std::min(gap_ms, limit_ms));
            quiet = n == 0;
            return n;
        }
        const auto start = Steady::now();
        const auto limit = start + std::chrono::milliseconds(limit_ms);
        const auto gap = std::chrono::milliseconds(gap_ms);
        const auto longStep = std::chrono::milliseconds(
            std::clamp<std::uint32_t>(gap_ms / kGapSteps, 1, kLongStepMs));
        const std::uint32_t baud = last_.baudRate != 0 ? last_.baudRate : 9600;
        const auto charTime = std::chrono::nanoseconds(11'000'000'000LL / baud);
        // Long enough to find a byte on a line that is busy at its rate.
        const auto shortStep = std::min<Steady::duration>(
            longStep, std::max<Steady::duration>(kShortStep, 2 * charTime));
        auto lastArrival = start;
        bool flowing = false;  // the last look found the bytes coming at the line rate
        bool first = true;     // a reply that came in one piece must not be slept past
        bool silent = false;   // the last look found nothing new
        while (seen < want) {
            const auto now = Steady::now();
            const auto end = std::min(lastArrival + gap, limit);
            if (now >= end) {
                quiet = true;
                break;
            }
            const auto due = charTime * static_cast<std::int64_t>(want - seen);
            const auto tail = charTime * kPolledTail;
            bool readable = false;
            if (!first && !silent && due > tail) {
                std::this_thread::sleep_for(std::min<Steady::duration>(
                    {end - now, flowing ? longStep : shortStep, due - tail}));
            } else {
                const auto wait =
                    silent ? end - now
                           : std::min<Steady::duration>(end - now, flowing ? longStep : shortStep);
                pollfd p{fd_, POLLIN, 0};
                const int r = ::poll(
                    &p, 1,
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
                if (r < 0 && errno != EINTR) {
                    quiet = true;
                    break;
                }
                if (r > 0 && !(p.revents & POLLIN)) return HungUp(buf, max, seen, end, quiet);
                readable = r > 0;
            }
            first = false;
            const auto looked = Steady::now();
            const std::size_t count = Available();
            if (count > seen) {
                const auto k = static_cast<std::int64_t>(count - seen);
                seen = count;
                const bool atRate = looked - now <= charTime * (k + 2);
                // Coming at the rate when the step began and slower since: they stopped after
                // the bytes found, which came one a character from there.
                lastArrival = !atRate && flowing ? std::min(looked, now + charTime * k) : looked;
                flowing = atRate && !silent;
                if (silent && seen < want && !SetMinimum(want)) break;
                silent = false;
            } else {
                // Readable with no more bytes than before: the end of file of a closed far end.
                if (readable) return HungUp(buf, max, seen, end, quiet);
                flowing = false;
                // Silent for a while: wait for the next byte itself.
                if (!silent && looked - now >= 2 * charTime) {
                    silent = true;
                    if (!SetMinimum(seen + 1)) break;
                }
            }
        }
        SetMinimum(0);
        if (seen == 0) return 0;
        return ReadAvailable(buf, max);
    }

    bool Write(const std::uint8_t* data, std::size_t n, std::uint32_t timeout_ms, bool drain,
               DeviceError& err) override {
        const auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd_, data + done, n - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(err, errno, path_);
            const int left = MsUntil(deadline);
            if (left == 0) return TimedOut(err, done, n);
            pollfd p{fd_, POLLOUT, 0};
            const int r = ::poll(&p, 1, left);
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
                return Fail(err, EIO, path_, "the line hung up");
            }
        }
        if (!drain) return true;
        return DrainUntil(deadline, n, err);
    }

    bool Drain(std::uint32_t timeout_ms, DeviceError& err) override {
        return DrainUntil(Steady::now() + std::chrono::milliseconds(timeout_ms), 0, err);
    }

    void Discard(bool input, bool output) override {
        if (input && output) {
            tcflush(fd_, TCIOFLUSH);
        } else if (input) {
            tcflush(fd_, TCIFLUSH);
        } else if (output) {
            tcflush(fd_, TCOFLUSH);
        }
    }

    bool SetBreak(bool on, DeviceError& err) override {
        if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0 || Unsupported(errno)) return true;
        return Fail(
            err, errno, path_,
            std::string("cannot ") + (on ? "set" : "release") + " break: " + ErrnoText(errno));
    }

    bool Counters(LineCounters& out) override {
        serial_icounter_struct c{};
        if (ioctl(fd_, TIOCGICOUNT, &c) != 0) return false;
        out.cts = static_cast<std::uint32_t>(c.cts);
        out.dsr = static_cast<std::uint32_t>(c.dsr);
        out.ring = static_cast<std::uint32_t>(c.rng);
        out.dcd = static_cast<std::uint32_t>(c.dcd);
        out.frame = static_cast<std::uint32_t>(c.frame);
        out.overrun = static_cast<std::uint32_t>(c.overrun);
        out.parity = static_cast<std::uint32_t>(c.parity);
        out.brk = static_cast<std::uint32_t>(c.brk);
        out.bufOverrun = static_cast<std::uint32_t>(c.buf_overrun);
        return true;
    }

  private:
    static constexpr std::size_t kMaxMinimum = 255;  // VMIN is one byte
    // Looks at a gathering line: at most this many over a gap, at least this often while the
    // bytes come at the line rate, and this often while they do not.
    static constexpr std::uint32_t kGapSteps = 4;
    static constexpr std::uint32_t kLongStepMs = 250;
    static constexpr std::chrono::milliseconds kShortStep{3};

    // Characters still due when the sleeping ends and poll() waits for the rest of a frame.
    static constexpr std::int64_t kPolledTail = 2;

    // A hung-up line stays "ready" for good; behave as a silent line, never spin.
    static std::size_t SilentUntil(Steady::time_point deadline) {
        std::this_thread::sleep_until(deadline);
        return 0;
    }

    /// Sets VMIN (VTIME stays 0); false when the driver did not take it. The descriptor is
    /// non-blocking, so reads never wait for it.
    bool SetMinimum(std::size_t n) {
        if (n == minimum_) return true;
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return false;
        t.c_cc[VMIN] = static_cast<cc_t>(n);
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &t) == 0) {
            minimum_ = n;
            return true;
        }
        // A pseudo-terminal may refuse the format bits but take the rest (see Apply).
        termios back{};
        if (tcgetattr(fd_, &back) == 0 && back.c_cc[VMIN] == t.c_cc[VMIN]) minimum_ = n;
        return minimum_ == n;
    }

    /// A gathering read found the far end gone: what waits is all there will be; after it the
    /// line behaves as a silent one.
    std::size_t HungUp(std::uint8_t* buf, std::size_t max, std::size_t seen, Steady::time_point end,
                       bool& quiet) {
        SetMinimum(0);
        const std::size_t n = seen > 0 ? ReadAvailable(buf, std::min(max, seen)) : 0;
        SilentUntil(end);
        quiet = true;
        return n;
    }

    bool SetLine(int bit, bool on, const char* name, DeviceError& err) {
        if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 || Unsupported(errno)) return true;
        const int e = errno;
        return Fail(err, e, path_, std::string("cannot set ") + name + ": " + ErrnoText(e));
    }

    // tcdrain() alone could block forever on a stuck line, so the queue is polled against the
    // deadline first; once it is empty, tcdrain() waits only for the UART's FIFO and shift
    // register, which the drivers bound by the character time. written is what the caller just
    // wrote, for the time-out message (0: report the queued bytes alone).
    bool DrainUntil(Steady::time_point deadline, std::size_t written, DeviceError& err) {
        // A pseudo-terminal hands written bytes to its far end at once; there is no line to
        // wait for, and its queue counts what the far end has not read yet.
        if (pseudo_) return true;
        for (;;) {
            int queued = 0;
            if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
            if (MsUntil(deadline) == 0) {
                if (written == 0) return Fail(err, ETIMEDOUT, path_, "output did not drain");
                const auto left = std::min(written, static_cast<std::size_t>(queued));
                return TimedOut(err, written - left, written);
            }
            // Sleep about as long as the queued characters take (11 bit times each).
            const std::uint32_t baud = last_.baudRate != 0 ? last_.baudRate : 300;
            const auto charsMs = static_cast<long long>(queued) * 11000 / baud;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::clamp<long long>(charsMs, 1, MsUntil(deadline))));
        }
        while (tcdrain(fd_) != 0) {
            if (errno == EINTR) continue;
            // Devices without a transmitter to wait for (ENOTTY and the like) are drained.
            if (Unsupported(errno)) return true;
            return Fail(err, errno, path_, std::string("cannot drain output: ") + ErrnoText(errno));
        }
        return true;
    }

    bool TimedOut(DeviceError& err, std::size_t sent, std::size_t total) {
        return Fail(err, ETIMEDOUT, path_,
                    "write timed out (" + std::to_string(sent) + " of " + std::to_string(total) +
                        " bytes sent)");
    }

    int fd_;
    std::string path_;
    bool pseudo_;              // no UART behind it: any format is "taken"
    bool drained_ = true;      // the last read emptied the queue
    std::size_t minimum_ = 0;  // VMIN as last set
    LineSettings last_{};
};

}  // namespace

std::unique_ptr<SerialDevice> detail::OpenTermios(const std::string& path, DeviceError& err) {
    // No O_CREAT: only existing devices. O_NONBLOCK: open must not wait for carrier.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EISDIR) {
            Fail(err, ENOTTY, path, "not a serial port");
        } else {
            Fail(err, errno, path);
        }
        return nullptr;
    }
    if (fd == 0) {
        // Descriptor 0 is taken for "none" by too much code; move it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        const int e = errno;
        ::close(fd);
        if (moved < 0) {
            Fail(err, e, path);
            return nullptr;
        }
        fd = moved;
    }
    struct stat st {};
    const bool isChar = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    // Slaves of Unix 98 pseudo-terminals have majors 136 to 143.
    const bool pseudo = isChar && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    auto device = std::make_unique<TermiosDevice>(fd, path, pseudo);
    termios t{};
    if (!isChar || tcgetattr(fd, &t) != 0) {
        Fail(err, ENOTTY, path, "not a serial port");
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Fail(err, errno == EWOULDBLOCK ? EBUSY : errno, path);
        return nullptr;
    }
    ioctl(fd, TIOCEXCL);  // keeps other non-root programs out as well
    LineSettings current;
    detail::LoadFormat(t, current);
    current.baudRate = detail::SpeedRate(cfgetospeed(&t));
    device->Adopt(current);
    std::string why;
    detail::StoreFormat(current, t, why);  // the format read back is always storable
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        Fail(err, errno, path);
        return nullptr;
    }
    return device;
}

}  // namespace platform
