#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include "velmorif/types.hpp"

namespace velmorif {

/// Command bytes of the prefixed command set.
constexpr Byte kCommandPrefix = 0xFD;

/// A command payload from its bytes.
inline std::string Payload(std::initializer_list<Byte> bytes) {
    std::string s;
    for (const Byte b : bytes) s.push_back(static_cast<char>(b));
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
