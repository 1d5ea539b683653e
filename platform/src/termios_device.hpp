#pragma once

#include <memory>
#include <string>

#include "platform/serial_device.hpp"

namespace platform::detail {

/// Opens a local serial device over termios: raw mode, no flow control, exclusive (TIOCEXCL
/// and flock), close-on-exec, never the controlling terminal, only existing devices,
/// descriptor never 0. Any baud rate is applied (termios2/BOTHER where no standard constant
/// exists).
std::unique_ptr<SerialDevice> OpenTermios(const std::string& path, DeviceError& err);

}  // namespace platform::detail
