#pragma once

// How many read() calls the calling thread has made, from the kernel's per-thread I/O
// accounting: tests count a device's reads with it, without a fake.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace test_support {

/// read() calls this thread has made so far, -1 where the kernel keeps no count. The call
/// itself adds one.
inline long ReadCalls() {
    const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    const char* at = std::strstr(text, "syscr: ");
    return at ? std::atol(at + 7) : -1;
}

}  // namespace test_support
