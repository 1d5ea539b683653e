/*
 * Translates between LineSettings and termios: rates go through one constant table searched in
 * either direction, and the character format through control-flag bits. StoreFormat validates,
 * resets the flags to a raw-mode base and then sets the chosen bits, which LoadFormat decodes
 * again. Neither format function handles the rate, so a caller applies it separately.
 */
#include "termios_mapping.hpp"

#include <array>
#include <utility>

namespace platform::detail {

namespace {

constexpr std::array<std::pair<std::uint32_t, speed_t>, 30> kSpeeds{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

}  // namespace

// Rates match exactly, with no nearest choice: 115200 gives B115200, while 250000 is absent and
// gives B0. Used as a line speed B0 means hang up, so a caller has to test for it.
speed_t StandardSpeed(std::uint32_t baud) {
    for (const auto& [rate, speed] : kSpeeds) {
        if (rate == baud) return speed;
    }
    return B0;
}

std::uint32_t SpeedRate(speed_t speed) {
    for (const auto& [rate, constant] : kSpeeds) {
        if (constant == speed) return rate;
    }
    return 0;
}

bool StoreFormat(const LineSettings& s, termios& t, std::string& why) {
    if (s.dataBits < 5 || s.dataBits > 8) {
        why = std::to_string(s.dataBits) + " data bits are not supported";
        return false;
    }
    if (s.stopBits == StopBits::OneAndHalf && s.dataBits != 5) {
        why = "1.5 stop bits need 5 data bits";
        return false;
    }
    // Both checks come before this first write to t, so a refused format leaves the caller's
    // termios as it was.
    cfmakeraw(&t);
    // Parity errors are counted by the driver; the bytes themselves are delivered unchanged.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    // cfmakeraw has just set CS8, and the size is a field rather than separate flags. On Linux CS5
    // is 0, so without clearing CSIZE a request for 5 data bits would stay at 8.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[s.dataBits - 5];
    switch (s.parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            t.c_cflag |= PARENB | PARODD;
            break;
        case Parity::Even:
            t.c_cflag |= PARENB;
            break;
        case Parity::Mark:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case Parity::Space:
            t.c_cflag |= PARENB | CMSPAR;
            break;
    }
    // With 5 data bits the UART sends 1.5 stop bits for CSTOPB.
    if (s.stopBits != StopBits::One) t.c_cflag |= CSTOPB;
    // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, possibly
    // nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return true;
}

void LoadFormat(const termios& t, LineSettings& s) {
    switch (t.c_cflag & CSIZE) {
        case CS5:
            s.dataBits = 5;
            break;
        case CS6:
            s.dataBits = 6;
            break;
        case CS7:
            s.dataBits = 7;
            break;
        default:
            s.dataBits = 8;
            break;
    }
    if (!(t.c_cflag & PARENB)) {
        s.parity = Parity::None;
    } else if (t.c_cflag & CMSPAR) {
        s.parity = (t.c_cflag & PARODD) ? Parity::Mark : Parity::Space;
    } else {
        s.parity = (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    }
    if (!(t.c_cflag & CSTOPB)) {
        s.stopBits = StopBits::One;
    } else {
        // Needs dataBits as decoded above, since CSTOPB alone does not tell 1.5 from 2.
        s.stopBits = s.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
    }
}

}  // namespace platform::detail
