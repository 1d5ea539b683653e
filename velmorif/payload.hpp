#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include "velmorif/register_commands.hpp"
#include "velmorif/types.hpp"

namespace velmorif {

/// A command payload from its bytes.
inline std::string Payload(std::initializer_list<Byte> bytes) {
    std::string s;
    for (const Byte b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

/// A command of the prefixed set: FD, the command byte, then any argument bytes.
inline std::string Prefixed(Byte code, std::initializer_list<Byte> arguments = {}) {
    std::string s{static_cast<char>(command::kPrefix), static_cast<char>(code)};
    for (const Byte b : arguments) s.push_back(static_cast<char>(b));
    return s;
}

/// Byte `index` (from 0) of a payload the caller has checked is long enough.
inline Byte ByteAt(const std::string& s, std::size_t index) {
    return static_cast<Byte>(s[index]);
}

/// The part of a reply that exists of [pos, pos + len): short replies give short fields.
inline std::string Field(const std::string& reply, std::size_t pos, std::size_t len) {
    return pos < reply.size() ? reply.substr(pos, len) : std::string();
}

}  // namespace velmorif
