#pragma once

// What the network port's files share: the open device on a connected socket, the process's
// table of open ports, and small helpers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "network_device.hpp"

namespace platform::network::detail {

using Steady = std::chrono::steady_clock;

/// Starts a port on a connected, non-blocking socket (owned from here on, also on failure):
/// over telnet it offers the options a serial port needs. key names its entry among the
/// process's open ports, released when the port closes (empty: none).
std::unique_ptr<SerialDevice> StartDevice(int sock, const std::string& name, std::string key,
                                          Protocol protocol, const Timing& timing,
                                          DeviceError& err);

/// Gives up a port's entry among the process's open ports.
void ReleasePort(const std::string& key);

/// The name in lower case (host names and schemes compare without case).
std::string Lower(std::string s);

std::string ErrnoText(int e);

/// Whole milliseconds left until the deadline, 0 when it has passed.
int MsUntil(Steady::time_point deadline);

}  // namespace platform::network::detail
