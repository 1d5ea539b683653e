#pragma once

// Appending to a file whose name comes from outside (an environment variable, a fixed path
// others can write to): no link is followed and nothing but a regular file is written, so a
// link, FIFO or device planted at the path can neither redirect, block nor take the text.

#include <string_view>

namespace platform {

/// A descriptor closed at the end of its scope.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

/// Whether fd is open on a regular file.
bool IsRegularFile(int fd);

/// What AppendToRegularFile found wrong beside a system error.
inline constexpr int kNotRegularFile = -1;

/// Opens path for appending (created 0644 when missing) and writes text with one write(), so
/// appends of several processes never interleave within it. Returns 0 when all was written;
/// kNotRegularFile when something other than a regular file lies at the path; else the errno
/// value (ELOOP: the path is a link; ENOSPC also for a short write).
int AppendToRegularFile(const char* path, std::string_view text);

}  // namespace platform
