#include "kolvex_peers/mbus_frames.hpp"

#include <algorithm>
#include <cctype>

#include "tool_text/text.h"

namespace kolvex_peers {

std::uint8_t SumMod256(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

Bytes BuildLongFrame(std::uint8_t c, std::uint8_t a, std::uint8_t ci,
                     std::span<const std::uint8_t> data) {
    const auto l = static_cast<std::uint8_t>(data.size() + 3);
    Bytes f(data.size() + 9);
    f[0] = f[3] = 0x68;
    f[1] = f[2] = l;
    f[4] = c;
    f[5] = a;
    f[6] = ci;
    for (std::size_t i = 0; i < data.size(); ++i) f[7 + i] = data[i];
    f[f.size() - 2] = SumMod256(std::span(f).subspan(4, data.size() + 3));
    f[f.size() - 1] = 0x16;
    return f;
}

FrameScan ScanFrame(std::span<const std::uint8_t> buf) {
    using K = FrameScan::Kind;
    if (buf.empty()) return {K::NeedMore, 0};
    switch (buf[0]) {
        case 0xE5:
            return {K::Ack, 1};
        case 0x10:
            if (buf.size() < 5) return {K::NeedMore, 0};
            if (buf[4] != 0x16 || SumMod256(buf.subspan(1, 2)) != buf[3]) return {K::Invalid, 1};
            return {K::Short, 5};
        case 0x68: {
            if (buf.size() < 4) return {K::NeedMore, 0};
            if (buf[1] != buf[2] || buf[3] != 0x68 || buf[1] < 3) return {K::Invalid, 1};
            const std::size_t total = std::size_t{buf[1]} + 6;
            if (buf.size() < total) return {K::NeedMore, 0};
            if (buf[total - 1] != 0x16 || SumMod256(buf.subspan(4, buf[1])) != buf[total - 2])
                return {K::Invalid, 1};
            return {K::Long, total};
        }
        default:
            return {K::Noise, 1};
    }
}

Bytes ApplyFault(Bytes f, MbusFault fault) {
    const bool isLong = f.size() >= 9 && f[0] == 0x68;
    auto resum = [&f] { f[f.size() - 2] = SumMod256(std::span(f).subspan(4, f.size() - 6)); };
    switch (fault) {
        case MbusFault::None:
            break;
        case MbusFault::Silence:
            f.clear();
            break;
        case MbusFault::WrongChecksum:
            if (isLong) f[f.size() - 2] = static_cast<std::uint8_t>(f[f.size() - 2] + 1);
            break;
        case MbusFault::OtherAddress:
            if (isLong) {
                f[5] = static_cast<std::uint8_t>(f[5] + 1);
                resum();
            }
            break;
        case MbusFault::BadCField:
            if (isLong) {
                f[4] = 0x09;
                resum();
            }
            break;
        case MbusFault::BadStart:
            if (!f.empty()) f[0] = 0x6A;
            break;
    }
    return f;
}

std::optional<Bytes> ParseHexTokens(std::string_view text) {
    Bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        const std::string_view tok = text.substr(i, j - i);
        if (tok.size() > 2) return std::nullopt;
        int value = 0;
        for (const char ch : tok) {
            const int d = tool_hex_digit(static_cast<unsigned char>(ch));
            if (d < 0) return std::nullopt;
            value = value * 16 + d;
        }
        out.push_back(static_cast<std::uint8_t>(value));
        i = j;
    }
    return out;
}

}  // namespace kolvex_peers
