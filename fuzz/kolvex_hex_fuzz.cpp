// The link library's hex codecs, its exports and Index_Fehlertext over arbitrary text.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "fuzz_input.hpp"
#include "hex.hpp"

namespace {

bool IsHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t capacity = in.Take<std::uint16_t>() % 600;
    const auto code = in.Take<std::uint32_t>();
    const auto shift = in.Take<std::int32_t>();
    const std::string_view hex = in.Rest();

    const std::int32_t row = Index_Fehlertext(code, shift);
    FUZZ_CHECK(row >= 0 && row <= 32);

    bool allDigits = hex.size() % 2 == 0 && !hex.empty();
    for (char c : hex) allDigits = allDigits && IsHexDigit(c);

    // Internal codec: never more than capacity bytes, on the heap at exactly that size.
    std::vector<std::uint8_t> out(capacity);
    const std::size_t n = kolvex::HexToBytes(hex, out.data(), capacity);
    FUZZ_CHECK(n <= capacity);
    FUZZ_CHECK(n == (allDigits && hex.size() / 2 <= capacity ? hex.size() / 2 : 0));
    if (n > 0) {
        std::vector<char> text(2 * n);
        kolvex::BytesToHex(out.data(), n, text.data());
        FUZZ_CHECK(std::string(text.data(), text.size()) == Upper(hex));
    }

    // The exports: the host's buffer holds half the text's length, as their contract says.
    const std::string zeroTerminated(hex);
    const std::size_t textLength = std::string_view(zeroTerminated.c_str()).size();
    std::vector<unsigned char> bytes(textLength / 2 + (textLength / 2 == 0 ? 1 : 0));
    const std::int32_t m = Asciihex_Bin(zeroTerminated.c_str(), bytes.data());
    FUZZ_CHECK(m == 0 || static_cast<std::size_t>(m) == textLength / 2);
    if (m > 0) {
        std::vector<char> text(2 * static_cast<std::size_t>(m));
        Bin_AsciiHex(bytes.data(), static_cast<std::uint32_t>(m), text.data());
        FUZZ_CHECK(std::string(text.data(), text.size()) == Upper(zeroTerminated.c_str()));
    }
    return 0;
}
