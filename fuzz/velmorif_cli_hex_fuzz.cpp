// velmorif-cli's hex arguments over arbitrary text: what the parser takes is exactly the
// grammar (two digits a byte, blanks only between bytes), and the bytes print back as the text.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "text.hpp"

namespace {

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

bool Digit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The grammar on its own terms: the text split at runs of blanks, each piece an even number of
// digits, no piece empty.
bool Grammatical(std::string_view text) {
    if (text.empty() || Blank(text.front()) || Blank(text.back())) return false;
    std::size_t run = 0;
    for (char c : text) {
        if (Blank(c)) {
            if (run % 2 != 0) return false;
            run = 0;
        } else if (Digit(c)) {
            ++run;
        } else {
            return false;
        }
    }
    return run % 2 == 0;
}

std::string Compact(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!Blank(c)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string_view text = in.Rest();
    const auto bytes = velmorif_cli::HexBytes(text);
    FUZZ_CHECK(bytes.has_value() == Grammatical(text));
    if (bytes) {
        FUZZ_CHECK(bytes->size() * 2 == Compact(text).size());
        FUZZ_CHECK(Compact(velmorif_cli::Hex(*bytes)) == Compact(text));
    }
    try {
        const std::string parsed = velmorif_cli::ParseHexBytes("fuzz", text);
        FUZZ_CHECK(bytes && parsed == *bytes);
    } catch (const velmorif_cli::UsageError&) {
        FUZZ_CHECK(!bytes);
    }
    return 0;
}
