/*
 * Converts between hex text and bytes. The bounded HexToBytes does the checking and decoding, and
 * AsciihexBin wraps it for C strings; BytesToHex does the encoding, and BinAsciiHex puts null and
 * zero-count guards in front of it.
 */
#include "hex.hpp"

namespace kolvex {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789ABCDEF";

}  // namespace

std::size_t HexToBytes(std::string_view hex, std::uint8_t* out, std::size_t capacity) {
    // The even length is what makes reading hex[i + 1] below valid.
    if (hex.size() % 2 != 0 || hex.size() / 2 > capacity) return 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = DigitValue(hex[i]);
        const int low = DigitValue(hex[i + 1]);
        // Output is written pair by pair, so "41G0" returns 0 but leaves 41 in out[0].
        if (high < 0 || low < 0) return 0;
        out[n++] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return n;
}

void BytesToHex(const std::uint8_t* bytes, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

std::int32_t AsciihexBin(const char* hex, unsigned char* out) {
    if (hex == nullptr || out == nullptr) return 0;
    // The length comes from the terminating zero, so the text must have one.
    const std::string_view text(hex);
    // The host's buffer is taken to hold the converted bytes, as its contract says.
    return static_cast<std::int32_t>(HexToBytes(text, out, text.size() / 2));
}

void BinAsciiHex(const unsigned char* bytes, std::uint32_t count, char* out) {
    if (count == 0 || bytes == nullptr || out == nullptr) return;
    BytesToHex(bytes, count, out);
}

}  // namespace kolvex
