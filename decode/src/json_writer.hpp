// A JSON writer into room its caller has made ahead (the bound of what it writes): each piece
// is copied whole, a string escaped only where a byte needs it, with no test for room and no
// call per character.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text_util.hpp"

namespace velmordecode::detail {

/// The most a string of n bytes takes quoted (every byte a \u00XX escape).
constexpr std::size_t json_string_bound(std::size_t n) {
    return 2 + 6 * n;
}
/// The most a number (double or 64-bit integer) takes.
inline constexpr std::size_t kJsonNumberBound = 32;

class JsonWriter {
  public:
    explicit JsonWriter(char* at) : p_(at) {}
    char* end() const { return p_; }

    void raw(std::string_view s) {
        if (s.empty()) return;
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void ch(char c) { *p_++ = c; }

    template <typename Int>
    void integer(Int v) {
        p_ = std::to_chars(p_, p_ + kJsonNumberBound, v).ptr;
    }
    void number(double v) { p_ = std::to_chars(p_, p_ + kJsonNumberBound, v).ptr; }

    void hex(const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            p_[0] = kHexDigits[bytes[i] >> 4];
            p_[1] = kHexDigits[bytes[i] & 0x0F];
            p_ += 2;
        }
    }

    // One of our own texts (the tables' names, the status flags, the type names: well-formed
    // UTF-8 with no quote, backslash or control character, so no byte needs an escape), quoted
    // as it is.
    void known(std::string_view text) {
        ch('"');
        raw(text);
        ch('"');
    }

    // The same escapes as append_json_string: '"' and '\\' by a backslash, control characters
    // and bytes that are not UTF-8 text as \u00xx; the runs between copied whole.
    void string(std::string_view text) {
        ch('"');
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
            if (c >= 0x80) {
                if (const std::size_t len = utf8_sequence_length(text, i)) {
                    i += len - 1;
                    continue;
                }
            }
            raw(text.substr(run, i - run));
            run = i + 1;
            if (c == '"' || c == '\\') {
                ch('\\');
                ch(static_cast<char>(c));
            } else {
                raw("\\u00");
                ch("0123456789abcdef"[c >> 4]);
                ch("0123456789abcdef"[c & 0x0F]);
            }
        }
        raw(text.substr(run));
        ch('"');
    }

  private:
    char* p_;
};

}  // namespace velmordecode::detail
