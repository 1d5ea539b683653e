#pragma once

// Pure mapping between LineSettings and termios, kept apart from the device so tables of
// cases can check it without a port.

#include <termios.h>

#include <cstdint>
#include <string>

#include "platform/serial_device.hpp"

namespace platform::detail {

/// The Bnnn constant of a standard rate, or B0 when the rate has none (or is 0).
speed_t StandardSpeed(std::uint32_t baud);
/// The rate of a Bnnn constant, or 0 for B0 and unknown values.
std::uint32_t SpeedRate(speed_t speed);

/// Sets raw mode, receiver on, modem lines ignored, no flow control, non-blocking reads and
/// the character format of s (not the rate). False, with the reason, for a format the
/// hardware cannot send: data bits outside 5..8, 1.5 stop bits with other than 5 data bits.
bool StoreFormat(const LineSettings& s, termios& t, std::string& why);
/// Reads the character format back (5 data bits with two stop bits reads as 1.5).
void LoadFormat(const termios& t, LineSettings& s);

/// Sets a rate that has no Bnnn constant through termios2 (BOTHER). False with errno set.
bool SetOtherSpeed(int fd, std::uint32_t baud);
/// Reads the output rate through termios2, which also knows BOTHER rates. False with errno set.
bool GetSpeed(int fd, std::uint32_t& baud);

}  // namespace platform::detail
