#pragma once

// Serial ports on a network server: a port named "rfc2217://host:port" speaks the telnet COM
// port control option, one named "tcp://host:port" is a raw byte stream whose line settings
// are fixed at the server. IPv6 literals go in brackets: "rfc2217://[::1]:7000".

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/serial_device.hpp"
#include "timings.hpp"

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

/// What a name lookup gave: a gai error code (0 with a list the caller frees with
/// freeaddrinfo), or timedOut when no answer came within the limit.
struct Lookup {
    int gai = 0;
    addrinfo* list = nullptr;
    bool timedOut = false;
};

/// Looks a host and a numeric service up within limitMs.
using Resolver = std::function<Lookup(const std::string& host, const std::string& service,
                                      const addrinfo& hints, std::uint32_t limitMs)>;

/// The system's resolver (getaddrinfo), bounded: a lookup still running at the limit is
/// cancelled, or left to end on its own, and the open fails.
Lookup SystemLookup(const std::string& host, const std::string& service, const addrinfo& hints,
                    std::uint32_t limitMs);

/// Time limits of a network port, and the resolver (replaceable for tests).
struct Timing {
    /// The longest the name's lookup may take.
    std::uint32_t lookupMs = timings::kLookupMs;
    /// After the lookup, the longest a connection attempt may take (all addresses together).
    std::uint32_t connectMs = timings::kConnectMs;
    /// The longest the server may take to answer a setting.
    std::uint32_t answerMs = timings::kAnswerMs;
    Resolver resolve = SystemLookup;
};

/// Connects to the server a port URL names. Null with the reason (naming host and port) when
/// the URL is malformed (ENOENT), the name does not resolve or its lookup takes too long
/// (ENXIO), the server refuses or cannot be reached (the system's errno), or this process
/// already has the port open (EBUSY).
std::unique_ptr<SerialDevice> Open(const std::string& name, DeviceError& err, Timing timing = {});

/// A port on a socket that is already connected (a socket pair in tests and fuzzing); the
/// device owns fd from here on, also when it fails. Not entered in the process's open ports.
std::unique_ptr<SerialDevice> OpenOnSocket(int fd, const std::string& name, Protocol protocol,
                                           DeviceError& err, Timing timing = {});

}  // namespace platform::network
