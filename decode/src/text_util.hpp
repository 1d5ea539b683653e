// Small writers shared by the renderings: hex, JSON strings, numbers.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmordecode::detail {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

inline void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
    constexpr const char* kDigits = kHexDigits;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
}

inline std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    s.reserve(2 * n);
    append_hex(s, bytes, n);
    return s;
}

// Control characters and bytes that are not UTF-8 text come out as \u escapes of the byte, so
// that a document always parses.
inline void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c >= 0x80) {
            // Keep well-formed UTF-8 sequences (the units' ° and ³), escape stray bytes.
            std::size_t len = (c & 0xE0) == 0xC0   ? 2
                              : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0 ? 4
                                                   : 0;
            bool ok = len > 0 && i + len <= text.size();
            for (std::size_t k = 1; ok && k < len; ++k)
                ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (ok) {
                out.append(text.substr(i, len));
                i += len - 1;
            } else {
                char buf[8];
                auto n = static_cast<std::size_t>(
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c)));
                out.append(buf, n);
            }
        } else {
            char buf[8];
            auto n = static_cast<std::size_t>(
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c)));
            out.append(buf, n);
        }
    }
    out += '"';
}

inline void append_number(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <typename Int>
inline void append_int(std::string& out, Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace velmordecode::detail
