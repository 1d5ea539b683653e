/*
 * Judges M-Bus replies from their raw bytes and converts secondary addresses between frame bytes,
 * written digits and readable text. The functions share no state, and the two checks return their
 * complaint as text, empty when there is none. LongFrameFault belongs before FrameSecondary, which
 * reads fixed offsets and does not look at the framing itself. An address keeps one layout
 * throughout: bytes 0 to 3 identification, 4 and 5 manufacturer, 6 version, 7 medium.
 */
#include "mbus_reply.hpp"

#include <algorithm>
#include <cctype>
#include <velmordecode/long_frame.hpp>

#include "tool_text/text.hpp"

namespace velmor::collector {

namespace {

constexpr std::size_t kFrameOverhead = 9;  // 68 L L 68 C A CI ... CS 16
// L counts from the C field to the last data byte, not the four bytes before or the checksum and
// stop byte after: a frame without data has L 3 and is 9 bytes long.
constexpr std::size_t kBesideL = 6;        // the bytes a frame has beside the L it counts
constexpr std::uint8_t kCiLongHeader = 0x72, kCiLongHeaderMsb = 0x76;
constexpr std::size_t kDataStart = 7;
constexpr std::uint8_t kStatusPermanentError = 0x08, kStatusTemporaryError = 0x10;
constexpr std::uint8_t kAnyNibble = 0x0F, kAnyByte = 0xFF;

std::string HexByte(std::uint8_t b) {
    return tool_text::Hex(std::span(&b, 1));
}

// Replies of a slave to a request: RSP_UD with or without the access and flow bits.
bool IsResponse(std::uint8_t c) {
    // The mask clears bits 10 and 20, so 08, 18, 28 and 38 pass, while a master's 53 leaves 43 and
    // fails.
    return (c & 0xCF) == 0x08;
}

}  // namespace

std::string LongFrameFault(std::span<const std::uint8_t> f, std::optional<int> address) {
    using Fault = velmordecode::LongFrameFault;
    switch (velmordecode::check_long_frame(f.data(), f.size())) {
        case Fault::none:
            break;
        case Fault::empty:
            return "no reply";
        case Fault::no_start:
            return "the reply is no long frame (it starts with " + HexByte(f[0]) + ")";
        case Fault::cut_off:
            return "the long frame is cut off after " + std::to_string(f.size()) + " bytes";
        case Fault::lengths_differ:
            return "the long frame's two L bytes differ (" + HexByte(f[1]) + ", " + HexByte(f[2]) +
                   ")";
        case Fault::no_second_start:
            return "the long frame's second start byte is " + HexByte(f[3]);
        case Fault::wrong_length:
            return "the long frame holds " + std::to_string(f.size()) + " bytes, its L byte says " +
                   std::to_string(f[1] + kBesideL);
        case Fault::checksum:
            return "the long frame's checksum is wrong";
        case Fault::no_stop:
            return "the long frame's stop byte is " + HexByte(f.back());
    }
    // The C and A fields are read only here, after the framing faults have returned, so both bytes
    // are known to exist.
    if (!IsResponse(f[4]))
        return "the reply's C field " + HexByte(f[4]) + " is no response of a meter";
    if (address && f[5] != *address)
        return "the reply came from address " + std::to_string(f[5]) + ", not " +
               std::to_string(*address) + " as asked";
    return {};
}

std::optional<SecondaryAddress> FrameSecondary(std::span<const std::uint8_t> f) {
    // At least 17 bytes: the 9 of an empty frame and the 8 of the address.
    if (f.size() < kFrameOverhead + 8) return std::nullopt;
    if (f[6] != kCiLongHeader && f[6] != kCiLongHeaderMsb) return std::nullopt;
    SecondaryAddress a{};
    std::copy_n(f.begin() + kDataStart, a.size(), a.begin());
    return a;
}

std::optional<SecondaryAddress> ParseSecondary(const std::string& text) {
    if (text.size() != 8 && text.size() != 16) return std::nullopt;
    auto nibble = [&](std::size_t at) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
        if (c >= '0' && c <= '9') return c - '0';
        // Identification digits are decimal; F is their wildcard.
        if (c == 'F' || (at >= 8 && c >= 'A' && c <= 'E')) return c - 'A' + 10;
        return -1;
    };
    SecondaryAddress a;
    // Bytes that the text does not give stay FF and so match anything; 8 digits fill only the
    // first four.
    a.fill(kAnyByte);
    // "068558172D2C0804" becomes 17 58 85 06 2D 2C 08 04: the first four bytes are turned round,
    // the others keep their order.
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        const int hi = nibble(2 * i), lo = nibble(2 * i + 1);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The identification goes least significant byte first, the rest as written.
        a[i < 4 ? 3 - i : i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return a;
}

SecondaryAddress SelectionFor(const std::string& text) {
    return ParseSecondary(text).value_or(
        SecondaryAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

std::string SecondaryText(const SecondaryAddress& a) {
    std::string out = IdentificationDigits(a);
    for (std::size_t i = 4; i < a.size(); ++i) out += HexByte(a[i]);
    return out;
}

std::string SelectionMismatch(const SecondaryAddress& s, const SecondaryAddress& r) {
    bool idMatches = true;
    // Compared digit by digit, since one byte may hold a fixed digit and a wildcard: a selection
    // written 068558FF accepts each identification that starts with 068558.
    for (std::size_t i = 0; i < 4; ++i)
        for (int shift : {0, 4})
            if (((s[i] >> shift) & kAnyNibble) != kAnyNibble &&
                ((s[i] >> shift) & kAnyNibble) != ((r[i] >> shift) & kAnyNibble))
                idMatches = false;
    std::string differs;
    // Only the first part that differs is named. The manufacturer is open only when both its bytes
    // are FF; a single FF is compared as a value.
    if (!idMatches)
        differs = "identification";
    else if ((s[4] != kAnyByte || s[5] != kAnyByte) && (s[4] != r[4] || s[5] != r[5]))
        differs = "manufacturer";
    else if (s[6] != kAnyByte && s[6] != r[6])
        differs = "version";
    else if (s[7] != kAnyByte && s[7] != r[7])
        differs = "medium";
    if (differs.empty()) return {};
    return "selected " + IdentificationDigits(s) + ", the reply came from " +
           IdentificationText(r) + " (another " + differs + ")";
}

std::string IdentificationDigits(const SecondaryAddress& a) {
    std::string out;
    for (int i = 3; i >= 0; --i) out += HexByte(a[static_cast<std::size_t>(i)]);
    return out;
}

std::string IdentificationText(const SecondaryAddress& a) {
    std::string out = IdentificationDigits(a) + " ";
    // Three letters of five bits each, A being 1, in a number sent low byte first: 2D 2C is 2C2D,
    // which splits into 11, 1 and 13, or KAM. A value outside 1 to 26 shows as a question mark.
    const unsigned m = a[4] | (a[5] << 8);
    for (int shift : {10, 5, 0}) {
        const unsigned letter = (m >> shift) & 0x1F;
        out += static_cast<char>(letter >= 1 && letter <= 26 ? '@' + letter : '?');
    }
    return out + " v" + std::to_string(a[6]) + " medium " + HexByte(a[7]);
}

std::string StatusMarks(int status) {
    std::string out;
    // The two bits are tested apart, so a status of 18 hex gives "permanent-error
    // temporary-error"; other bits are ignored.
    if (status & kStatusPermanentError) out = "permanent-error";
    if (status & kStatusTemporaryError)
        out += std::string(out.empty() ? "" : " ") + "temporary-error";
    return out;
}

}  // namespace velmor::collector
