#include "meter_register/simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>

namespace meter_register {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 512;
constexpr std::size_t kMaxQueuedOutput = 64 * 1024;
// After the master reports a hang-up (no slave open anywhere), look again after this long
// instead of polling a descriptor that stays "ready".
constexpr std::chrono::milliseconds kHangupRetry{50};

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void SetFlag(int fd, int getCmd, int setCmd, int flag, const char* what) {
    const int flags = ::fcntl(fd, getCmd);
    if (flags < 0 || ::fcntl(fd, setCmd, flags | flag) < 0) ThrowErrno(what);
}

int PollTimeout(SteadyClock::time_point now, SteadyClock::time_point until) {
    if (until <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

struct Pending {
    SteadyClock::time_point due;
    Bytes bytes;
};

void MakeRaw2400(int fd, const char* what) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) ThrowErrno(what);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B2400);
    ::cfsetospeed(&tio, B2400);
    tio.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) ThrowErrno(what);
}

}  // namespace

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)), register_(options_.state, options_.now) {
    register_.SetReplyDelay(options_.replyDelay);
    try {
        if (options_.device.empty()) {
            OpenPseudoTerminal();
        } else {
            path_ = options_.device;
            master_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (master_ < 0) ThrowErrno(("open " + path_).c_str());
            MakeRaw2400(master_, ("tcsetattr " + path_).c_str());
        }

        int wake[2];
        if (::pipe(wake) != 0) ThrowErrno("pipe");
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        SetFlag(wakeRead_, F_GETFD, F_SETFD, FD_CLOEXEC, "fcntl(pipe)");
        SetFlag(wakeWrite_, F_GETFD, F_SETFD, FD_CLOEXEC, "fcntl(pipe)");

        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        CloseFd(wakeRead_);
        CloseFd(wakeWrite_);
        CloseFd(slave_);
        CloseFd(master_);
        throw;
    }
}

void Simulator::OpenPseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) ThrowErrno("posix_openpt");
    SetFlag(master_, F_GETFD, F_SETFD, FD_CLOEXEC, "fcntl(master)");
    if (::grantpt(master_) != 0) ThrowErrno("grantpt");
    if (::unlockpt(master_) != 0) ThrowErrno("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) ThrowErrno("ptsname_r");
    path_ = name;

    // Holding the slave open keeps the master readable while clients come and go.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) ThrowErrno("open(slave)");
    MakeRaw2400(slave_, "tcsetattr(slave)");
    SetFlag(master_, F_GETFL, F_SETFL, O_NONBLOCK, "fcntl(master)");
}

Simulator::~Simulator() {
    Stop();
}

void Simulator::Stop() {
    std::call_once(stopped_, [this] {
        const char byte = 0;
        while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
        }
        if (thread_.joinable()) thread_.join();
        CloseFd(wakeRead_);
        CloseFd(wakeWrite_);
        CloseFd(slave_);
        CloseFd(master_);
    });
}

void Simulator::Run() {
    std::deque<Pending> out;
    std::size_t queued = 0;   // bytes in `out`
    std::size_t written = 0;  // of out.front()
    SteadyClock::time_point lastInput = SteadyClock::now();
    SteadyClock::time_point masterQuietUntil{};
    bool partial = false;

    const auto schedule = [&](const std::vector<Chunk>& chunks, SteadyClock::time_point now) {
        SteadyClock::time_point at = out.empty() ? now : std::max(now, out.back().due);
        for (const Chunk& c : chunks) {
            at += c.delay;
            if (queued + c.bytes.size() > kMaxQueuedOutput) continue;  // nobody is reading
            queued += c.bytes.size();
            out.push_back({at, c.bytes});
        }
    };

    for (;;) {
        const SteadyClock::time_point now = SteadyClock::now();
        SteadyClock::time_point wakeAt = now + std::chrono::hours(1);
        const bool frontDue = !out.empty() && out.front().due <= now;
        if (!out.empty() && !frontDue) wakeAt = std::min(wakeAt, out.front().due);
        if (partial) wakeAt = std::min(wakeAt, lastInput + options_.staleInput);
        const bool masterQuiet = now < masterQuietUntil;
        if (masterQuiet) wakeAt = std::min(wakeAt, masterQuietUntil);

        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {master_, 0, 0}};
        if (!masterQuiet) fds[1].events = static_cast<short>(POLLIN | (frontDue ? POLLOUT : 0));
        const int ready = ::poll(fds, masterQuiet ? 1 : 2, PollTimeout(now, wakeAt));
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;

        if (!masterQuiet && fds[1].revents != 0) {
            bool hungUp = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
            if (fds[1].revents & POLLIN) {
                char buf[kReadSize];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) {
                    const SteadyClock::time_point got = SteadyClock::now();
                    lastInput = got;
                    if (options_.trace) {
                        options_.trace(Direction::FromClient,
                                       std::string_view(buf, static_cast<std::size_t>(n)));
                    }
                    std::vector<Chunk> chunks;
                    {
                        std::lock_guard lock(mutex_);
                        chunks = register_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
                        partial = register_.HasPartialInput();
                    }
                    requestsChanged_.notify_all();
                    schedule(chunks, got);
                    hungUp = false;
                } else if (n < 0 && errno == EIO) {
                    hungUp = true;  // no slave open anywhere (should not happen: we hold one)
                }
            }
            if (hungUp) masterQuietUntil = SteadyClock::now() + kHangupRetry;
        }

        // Write whatever is due; a full pty buffer leaves the rest for the next POLLOUT.
        while (!out.empty() && out.front().due <= SteadyClock::now() &&
               SteadyClock::now() >= masterQuietUntil) {
            Pending& front = out.front();
            const ssize_t n =
                ::write(master_, front.bytes.data() + written, front.bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EIO) masterQuietUntil = SteadyClock::now() + kHangupRetry;
                break;  // EAGAIN: wait for POLLOUT
            }
            if (options_.trace) {
                options_.trace(
                    Direction::ToClient,
                    std::string_view(front.bytes).substr(written, static_cast<std::size_t>(n)));
            }
            written += static_cast<std::size_t>(n);
            if (written == front.bytes.size()) {
                queued -= front.bytes.size();
                written = 0;
                out.pop_front();
            }
        }

        if (partial && SteadyClock::now() >= lastInput + options_.staleInput) {
            std::vector<Chunk> chunks;
            {
                std::lock_guard lock(mutex_);
                chunks = register_.Expire();
                partial = register_.HasPartialInput();
            }
            requestsChanged_.notify_all();
            schedule(chunks, SteadyClock::now());
        }
    }
}

RegisterState Simulator::State() const {
    std::lock_guard lock(mutex_);
    return register_.State();
}

void Simulator::SetState(RegisterState state) {
    std::lock_guard lock(mutex_);
    register_.SetState(std::move(state));
}

void Simulator::Update(const std::function<void(RegisterState&)>& change) {
    std::lock_guard lock(mutex_);
    register_.Update(change);
}

bool Simulator::SetClock(std::string_view digits) {
    std::lock_guard lock(mutex_);
    return register_.SetClock(digits);
}

Bytes Simulator::ClockDigits() const {
    std::lock_guard lock(mutex_);
    return register_.ClockDigits();
}

void Simulator::SetReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    register_.SetReplyDelay(delay);
}

void Simulator::Inject(Fault fault) {
    std::lock_guard lock(mutex_);
    register_.Inject(std::move(fault));
}

void Simulator::ClearFaults() {
    std::lock_guard lock(mutex_);
    register_.ClearFaults();
}

std::size_t Simulator::PendingFaults() const {
    std::lock_guard lock(mutex_);
    return register_.Faults().size();
}

void Simulator::Define(Bytes command, Handler handler) {
    std::lock_guard lock(mutex_);
    register_.Define(std::move(command), std::move(handler));
}

std::vector<Bytes> Simulator::Requests() const {
    std::lock_guard lock(mutex_);
    return {register_.Requests().begin(), register_.Requests().end()};
}

std::size_t Simulator::RequestCount() const {
    std::lock_guard lock(mutex_);
    return register_.RequestCount();
}

std::size_t Simulator::CountOf(std::string_view frame) const {
    std::lock_guard lock(mutex_);
    const auto& log = register_.Requests();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), frame));
}

void Simulator::ClearRequests() {
    std::lock_guard lock(mutex_);
    register_.ClearRequests();
}

bool Simulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return requestsChanged_.wait_for(lock, timeout,
                                     [&] { return register_.RequestCount() >= count; });
}

std::size_t Simulator::SkippedBytes() const {
    std::lock_guard lock(mutex_);
    return register_.SkippedBytes();
}

}  // namespace meter_register
