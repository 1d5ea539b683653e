#pragma once

// The hex codecs: Asciihex_Bin and Bin_AsciiHex, and bounded forms for internal callers.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kolvex {

/// Hex text to bytes (pairs, high digit first; 0-9, A-F, a-f). Returns the number of bytes
/// written, 0 for an odd length, an empty text, an invalid digit (bytes already converted stay)
/// or a text whose bytes would not fit into capacity.
std::size_t HexToBytes(std::string_view hex, std::uint8_t* out, std::size_t capacity);

/// Bytes to upper-case hex text, two characters a byte; writes no terminator.
void BytesToHex(const std::uint8_t* bytes, std::size_t n, char* out);

/// Asciihex_Bin: null arguments convert nothing; the output is taken to have room for the text.
std::int32_t AsciihexBin(const char* hex, unsigned char* out);
/// Bin_AsciiHex: null arguments or a count of 0 write nothing.
void BinAsciiHex(const unsigned char* bytes, std::uint32_t count, char* out);

}  // namespace kolvex
