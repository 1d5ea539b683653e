#pragma once

#include <functional>
#include <string_view>

namespace platform {

/// Where a library's debug outputs go when no handler is installed: the file named by the
/// environment variable fileVariable (appended to, created with mode 0644, never through a
/// symbolic link, only a regular file), standard error when it holds "stderr", nowhere when it
/// holds "none", and the system log at debug level under syslogIdent when it is unset or empty.
/// An output that cannot be written without blocking is dropped.
struct DebugChannel {
    const char* fileVariable;
    const char* syslogIdent;
};

/// Writes one debug output: the text's bytes unchanged, in one write. The environment is read
/// on every call. Failures are dropped: a debug output never disturbs its caller.
void DebugOutput(const DebugChannel& channel, std::string_view text);

/// Receives every debug output instead of the channel while installed (tests capture with it).
using DebugHandler = std::function<void(std::string_view text)>;
/// Installs a handler; an empty one restores the channel.
void SetDebugHandler(DebugHandler handler);

}  // namespace platform
