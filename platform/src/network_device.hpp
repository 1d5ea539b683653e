#pragma once

// Serial ports on a network server: a port named "rfc2217://host:port" speaks the telnet COM
// port control option, one named "tcp://host:port" is a raw byte stream whose line settings
// are fixed at the server. IPv6 literals go in brackets: "rfc2217://[::1]:7000".

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial_device.hpp"

namespace platform::network {

enum class Protocol : std::uint8_t { Rfc2217, RawTcp };

/// Where a port URL points.
struct Endpoint {
    Protocol protocol = Protocol::Rfc2217;
    std::string host;     ///< without brackets
    std::string service;  ///< decimal port number 1..65535
};

/// True when a port name is meant as a URL ("scheme://..."), not a device path.
bool IsUrl(const std::string& name);

/// Reads a port URL. False, with the reason, for an unknown scheme, a missing host, or a port
/// number that is missing or outside 1..65535.
bool ParseUrl(const std::string& name, Endpoint& out, std::string& why);

/// Time limits of a network port.
struct Timing {
    /// Resolving aside, the longest a connection attempt may take (all addresses together).
    std::uint32_t connectMs = 2000;
    /// The longest the server may take to answer a setting.
    std::uint32_t answerMs = 1000;
};

/// Connects to the server a port URL names. Null with the reason (naming host and port) when
/// the URL is malformed (ENOENT), the name does not resolve (ENXIO), the server refuses or
/// cannot be reached (the system's errno), or this process already has the port open (EBUSY).
std::unique_ptr<SerialDevice> Open(const std::string& name, DeviceError& err, Timing timing = {});

}  // namespace platform::network
