// The tools' text library over arbitrary bytes: the hex grammar and the dump form take exactly
// what their rules say, and a JSON string reads back as the text's UTF-8.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tool_text/text.hpp"

namespace {

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

bool White(char c) {
    return Blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of hex digits between gaps, each of an even length, none empty, no gap at either end.
template <typename Gap>
bool Grammatical(std::string_view text, Gap gap) {
    if (text.empty() || gap(text.front()) || gap(text.back())) return false;
    std::size_t run = 0;
    for (char c : text) {
        if (gap(c)) {
            if (run % 2 != 0) return false;
            run = 0;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++run;
        } else {
            return false;
        }
    }
    return run % 2 == 0;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && White(text.front())) text.remove_prefix(1);
    while (!text.empty() && White(text.back())) text.remove_suffix(1);
    return text;
}

void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text of a JSON string literal as the library writes it; "!" for anything it never writes.
std::string Unquoted(std::string_view json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return "!";
    json = json.substr(1, json.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == '"' || c == 0x7F) return "!";
        if (c != '\\') {
            out += static_cast<char>(c);
        } else if (i + 1 < json.size() && (json[i + 1] == '"' || json[i + 1] == '\\')) {
            out += json[++i];
        } else if (json.substr(i, 4) == "\\u00" && i + 5 < json.size()) {
            const int high = tool_hex_digit(json[i + 4]), low = tool_hex_digit(json[i + 5]);
            if (high < 0 || low < 0) return "!";
            AppendUtf8(out, static_cast<unsigned>(high * 16 + low));
            i += 5;
        } else {
            return "!";
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string_view text = in.Rest();
    const auto bytes = tool_text::HexBytes(text);
    const auto dump = tool_text::HexDump(text);
    FUZZ_CHECK(bytes.has_value() == Grammatical(text, Blank));
    FUZZ_CHECK(dump.has_value() == Grammatical(Trimmed(text), White));
    if (bytes) {
        FUZZ_CHECK(dump == bytes);
        FUZZ_CHECK(tool_text::HexBytes(tool_text::Hex(*bytes)) == bytes);
        FUZZ_CHECK(tool_text::HexBytes(tool_text::Hex(*bytes, '\0')) == bytes);
    }
    const std::string json = tool_text::JsonString(text);
    FUZZ_CHECK(tool_json_string(text.data(), text.size(), nullptr, 0) == json.size());
    FUZZ_CHECK(Unquoted(json) == tool_text::Cp1252ToUtf8(text));
    return 0;
}
