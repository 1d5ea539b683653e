// termios2 lives in <asm/termbits.h>, whose definitions clash with <termios.h>; this file
// includes only the kernel header.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace platform::detail {

bool SetOtherSpeed(int fd, std::uint32_t baud) {
    struct termios2 t2 {};
    if (ioctl(fd, TCGETS2, &t2) != 0) return false;
    t2.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    t2.c_cflag |= BOTHER;
    t2.c_ospeed = baud;
    // The input rate follows the output rate (no separate input rate bits).
    t2.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
    t2.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &t2) == 0;
}

bool GetSpeed(int fd, std::uint32_t& baud) {
    struct termios2 t2 {};
    if (ioctl(fd, TCGETS2, &t2) != 0) return false;
    baud = t2.c_ospeed;
    return true;
}

}  // namespace platform::detail
