// Port URLs: rfc2217://host:port and tcp://host:port (socket://host:port, as users also write
// it), IPv6 literals in brackets.

#include <algorithm>
#include <string>

#include "network_device.hpp"
#include "network_port.hpp"

namespace platform::network {

namespace detail {

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace detail

bool IsUrl(const std::string& name) {
    const auto colon = name.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

bool ParseUrl(const std::string& name, Endpoint& out, std::string& why) {
    if (!IsUrl(name)) {
        why = "not a URL";
        return false;
    }
    const auto sep = name.find("://");
    const std::string scheme = detail::Lower(name.substr(0, sep));
    Endpoint e;
    if (scheme == "rfc2217") {
        e.protocol = Protocol::Rfc2217;
    } else if (scheme == "tcp" || scheme == "socket") {
        e.protocol = Protocol::RawTcp;
    } else {
        why = "unknown scheme \"" + scheme + "\" (rfc2217://, tcp:// or socket://)";
        return false;
    }
    const std::string rest = name.substr(sep + 3);
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            why = "expected [address]:port";
            return false;
        }
        e.host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) {
            why = "expected host:port";
            return false;
        }
        e.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (e.host.find(':') != std::string::npos) {
            why = "an IPv6 address goes in brackets: [address]:port";
            return false;
        }
    }
    if (e.host.empty() || e.host.find_first_of("/?#@ ") != std::string::npos) {
        why = "expected host:port";
        return false;
    }
    unsigned long number = 0;
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) number = std::stoul(port);
    if (!digits || number == 0 || number > 65535) {
        why = "the port number must be 1 to 65535";
        return false;
    }
    e.service = std::to_string(number);
    out = e;
    return true;
}

}  // namespace platform::network
