#pragma once

// The C++ face of the tools' shared text conventions (tool_text/text.h): the same functions
// over strings and spans.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tool_text/text.h"

namespace tool_text {

namespace detail {

template <typename Parse>
std::optional<std::string> Parsed(Parse parse, std::string_view text) {
    const long n = parse(text.data(), text.size(), nullptr, 0);
    if (n < 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    parse(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
}

}  // namespace detail

/// Hex bytes in the one grammar: two hex digits a byte (either case), blanks (space, tab) only
/// between bytes. nullopt for anything else.
inline std::optional<std::string> HexBytes(std::string_view text) {
    return detail::Parsed(tool_hex_parse, text);
}

/// The same grammar for a file's hex dump: white space (line breaks too) also around the bytes.
inline std::optional<std::string> HexDump(std::string_view text) {
    return detail::Parsed(tool_hex_parse_dump, text);
}

/// Upper-case hex, `sep` between bytes ('\0' for none): "01 AB FF".
inline std::string Hex(std::span<const std::uint8_t> bytes, char sep = ' ') {
    std::string out(3 * bytes.size() + 1, '\0');
    out.resize(tool_hex_format(bytes.data(), bytes.size(), sep, out.data()));
    return out;
}

inline std::string Hex(std::string_view bytes, char sep = ' ') {
    return Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), sep);
}

/// Windows-1252 text as UTF-8; the five unassigned bytes become the C1 controls of the same
/// value, so nothing is lost.
inline std::string Cp1252ToUtf8(std::string_view cp1252) {
    std::string out(tool_cp1252_utf8(cp1252.data(), cp1252.size(), nullptr, 0) + 1, '\0');
    out.resize(tool_cp1252_utf8(cp1252.data(), cp1252.size(), out.data(), out.size()));
    return out;
}

/// A JSON string literal (quotes included) of Windows-1252 text, as UTF-8.
inline std::string JsonString(std::string_view cp1252) {
    std::string out(tool_json_string(cp1252.data(), cp1252.size(), nullptr, 0) + 1, '\0');
    out.resize(tool_json_string(cp1252.data(), cp1252.size(), out.data(), out.size()));
    return out;
}

}  // namespace tool_text
