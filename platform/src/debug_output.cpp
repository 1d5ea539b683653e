#include "platform/debug_output.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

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

}  // namespace

void DebugOutput(const DebugChannel& channel, std::string_view text) {
    if (Handler()) {
        Handler()(text);
        return;
    }
    if (text.empty()) return;
    const char* target = channel.fileVariable ? std::getenv(channel.fileVariable) : nullptr;
    if (target == nullptr || *target == '\0') {
        // The system log takes C strings: the text ends at a zero byte, as on the Windows channel.
        openlog(channel.syslogIdent, LOG_PID, LOG_USER);
        syslog(LOG_DEBUG, "%.*s", static_cast<int>(text.size()), text.data());
        return;
    }
    if (std::strcmp(target, "stderr") == 0) {
        WriteOnce(STDERR_FILENO, text);
        return;
    }
    const int fd =
        ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) return;
    WriteOnce(fd, text);
    ::close(fd);
}

void SetDebugHandler(DebugHandler handler) {
    Handler() = std::move(handler);
}

}  // namespace platform
