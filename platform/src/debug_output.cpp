#include "platform/debug_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/regular_file.hpp"

namespace platform {

namespace {

DebugHandler& Handler() {
    static DebugHandler handler;
    return handler;
}

void WriteOnce(int fd, std::string_view text) {
    // One write keeps a block whole in the file; a short or failed write is not retried.
    ssize_t r;
    do {
        r = ::write(fd, text.data(), text.size());
    } while (r < 0 && errno == EINTR);
}

// Standard error may be a pipe nobody reads (or has closed). Its descriptor is the host's, so
// its flags stay untouched: a pipe is written through a non-blocking descriptor of its own,
// which drops what does not fit, and not at all when no reader is left.
void WriteToStandardError(std::string_view text) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        [[maybe_unused]] const ssize_t sent =
            ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    if (!S_ISFIFO(st.st_mode)) {
        WriteOnce(STDERR_FILENO, text);
        return;
    }
    const UniqueFd fd(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return;
    // A pipe without a reader reports an error: writing to it would raise SIGPIPE.
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    WriteOnce(fd.get(), text);
}

// One record to the local system log under our own ident. openlog() would change the ident of
// a host that logs through syslog itself, so the record is sent the way syslog() sends it.
void SendToSystemLog(const char* ident, std::string_view text) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The system log takes C strings: the text ends at its first zero byte.
    const std::size_t length = ::strnlen(text.data(), text.size());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char record[8192];
    const int n = std::snprintf(
        record, sizeof record, "<%d>%s %2d %02d:%02d:%02d %s[%d]: %.*s", LOG_USER | LOG_DEBUG,
        kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ident,
        static_cast<int>(::getpid()), static_cast<int>(length), text.data());
    if (n <= 0) return;
    const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof record - 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/dev/log", sizeof addr.sun_path - 1);
    // No log daemon is not an error of the caller's: the record is dropped, as syslog() does.
    [[maybe_unused]] const ssize_t sent = ::sendto(
        fd, record, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

}  // namespace

void DebugOutput(const DebugChannel& channel, std::string_view text) {
    if (Handler()) {
        Handler()(text);
        return;
    }
    if (text.empty()) return;
    const char* target = channel.fileVariable ? std::getenv(channel.fileVariable) : nullptr;
    if (target == nullptr || *target == '\0') {
        SendToSystemLog(channel.syslogIdent, text);
        return;
    }
    // A host that wants no trace at all, not even in the system log (a tool run without --trace).
    if (std::strcmp(target, "none") == 0) return;
    if (std::strcmp(target, "stderr") == 0) {
        WriteToStandardError(text);
        return;
    }
    // A debug channel has nobody to report to: a path that is no regular file gets nothing.
    [[maybe_unused]] const int error = AppendToRegularFile(target, text);
}

void SetDebugHandler(DebugHandler handler) {
    Handler() = std::move(handler);
}

}  // namespace platform
