// Reaching a serial device server: the bounded name lookup, the connection attempt within its
// time, and the process's table of open ports (one open per port, as a device's lock gives).

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "network_device.hpp"
#include "network_port.hpp"

namespace platform::network {

namespace detail {

std::string ErrnoText(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof buf);  // GNU form: thread-safe, returns the text
}

int MsUntil(Steady::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace detail

namespace {

using detail::ErrnoText;
using detail::Lower;
using detail::MsUntil;
using detail::Steady;

/// "host port 7000" with IPv6 literals in brackets, for messages.
std::string Where(const Endpoint& e) {
    const bool v6 = e.host.find(':') != std::string::npos;
    return (v6 ? "[" + e.host + "]" : e.host) + " port " + e.service;
}

/// The ports this process holds: one open per port, as the lock on a local device gives.
class OpenPorts {
  public:
    bool Take(const std::string& key) {
        std::lock_guard lock(mutex_);
        return held_.insert(key).second;
    }
    void Release(const std::string& key) {
        std::lock_guard lock(mutex_);
        held_.erase(key);
    }

  private:
    std::mutex mutex_;
    std::set<std::string> held_;
};

// Never destroyed: a port may still be open while statics are torn down at exit (a host that
// returns from main with a port open), and its close releases here.
OpenPorts& Held() {
    static OpenPorts* const ports = new OpenPorts;
    return *ports;
}

/// Connects within the time limit to the first address that takes the connection; -1 with
/// errno of the last failure otherwise.
int Connect(const addrinfo* list, Steady::time_point deadline) {
    int lastError = ETIMEDOUT;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (fd == 0) {
            // Descriptor 0 is taken for "none" by too much code; move it.
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
            ::close(fd);
            if (moved < 0) {
                lastError = errno;
                continue;
            }
            fd = moved;
        }
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, MsUntil(deadline));
            } while (ready < 0 && errno == EINTR);
            int soError = ETIMEDOUT;
            socklen_t len = sizeof soError;
            if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            r = soError == 0 ? 0 : -1;
            errno = soError;
        }
        if (r == 0) {
            const int on = 1;
            // Frames are small and each waits for its answer: send every piece at once.
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        lastError = errno;
        ::close(fd);
        if (MsUntil(deadline) == 0) break;
    }
    errno = lastError;
    return -1;
}

}  // namespace

void detail::ReleasePort(const std::string& key) {
    Held().Release(key);
}

std::unique_ptr<SerialDevice> Open(const std::string& name, DeviceError& err, Timing timing) {
    const auto fail = [&](int e, const std::string& what) {
        err.errnum = e;
        err.message = name + ": " + what;
        return nullptr;
    };
    Endpoint e;
    std::string why;
    if (!ParseUrl(name, e, why)) return fail(ENOENT, why);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const Resolver& resolve = timing.resolve ? timing.resolve : Resolver(SystemLookup);
    const Lookup found = resolve(e.host, e.service, hints, timing.lookupMs);
    if (found.timedOut) {
        return fail(ENXIO, "cannot resolve " + e.host + ": no answer within " +
                               std::to_string(timing.lookupMs) + " ms");
    }
    if (found.gai != 0 || found.list == nullptr) {
        const int gai = found.gai != 0 ? found.gai : EAI_NONAME;
        const std::string reason = gai == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(gai);
        return fail(ENXIO, "cannot resolve " + e.host + ": " + reason);
    }
    addrinfo* list = found.list;
    // The connect budget starts once the name is known: a slow lookup has its own limit.
    const auto deadline = Steady::now() + std::chrono::milliseconds(timing.connectMs);
    // Before connecting: a server may drop its present client for a new one.
    const std::string key = Lower(e.host) + ":" + e.service;
    if (!Held().Take(key)) {
        ::freeaddrinfo(list);
        return fail(EBUSY, Where(e) + " is already open in this program");
    }
    const int fd = Connect(list, deadline);
    const int connectError = errno;
    ::freeaddrinfo(list);
    if (fd < 0) {
        Held().Release(key);
        return fail(connectError, "cannot connect to " + Where(e) + ": " + ErrnoText(connectError));
    }
    return detail::StartDevice(fd, name, key, e.protocol, timing, err);
}

std::unique_ptr<SerialDevice> OpenOnSocket(int fd, const std::string& name, Protocol protocol,
                                           DeviceError& err, Timing timing) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        err.errnum = errno;
        err.message = name + ": " + ErrnoText(errno);
        ::close(fd);
        return nullptr;
    }
    return detail::StartDevice(fd, name, std::string(), protocol, timing, err);
}

Lookup SystemLookup(const std::string& host, const std::string& service, const addrinfo& hints,
                    std::uint32_t limitMs) {
    // Owned by the lookup until it ends; one still running at the limit that cannot be
    // cancelled keeps it (a small, deliberate leak: the resolver writes into it later).
    struct Request {
        std::string host, service;
        addrinfo hints;
        gaicb cb{};
    };
    Lookup out;
    // An address needs no lookup (and no resolver thread).
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &out.list) == 0) return out;
    auto* r = new Request{host, service, hints, {}};
    r->cb.ar_name = r->host.c_str();
    r->cb.ar_service = r->service.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[1] = {&r->cb};
    if (const int started = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); started != 0) {
        delete r;
        out.gai = started;
        return out;
    }
    const auto deadline = Steady::now() + std::chrono::milliseconds(limitMs);
    while (::gai_error(&r->cb) == EAI_INPROGRESS) {
        const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - Steady::now());
        if (left.count() <= 0) break;
        const timespec ts{static_cast<time_t>(left.count() / 1000000000),
                          static_cast<long>(left.count() % 1000000000)};
        ::gai_suspend(list, 1, &ts);
    }
    if (::gai_error(&r->cb) == EAI_INPROGRESS) {
        const int cancelled = ::gai_cancel(&r->cb);
        if (cancelled != EAI_ALLDONE) {  // else it ended just now: take its answer
            out.timedOut = true;
            if (cancelled == EAI_CANCELED) delete r;
            return out;
        }
    }
    const int result = ::gai_error(&r->cb);
    out.gai = result;
    out.list = r->cb.ar_result;
    delete r;
    return out;
}

}  // namespace platform::network
