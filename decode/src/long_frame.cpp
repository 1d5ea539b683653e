#include "long_frame.hpp"

#include <cstring>

#include "velmordecode/long_frame.hpp"

namespace velmordecode::detail {
namespace {

constexpr std::uint8_t kStart = 0x68;
constexpr std::uint8_t kStop = 0x16;
constexpr std::size_t kShortest = 9;  // 68 L L 68 C A CI CS 16
constexpr std::size_t kFraming = 6;   // 68 L L 68 before, CS 16 after the L bytes
constexpr std::size_t kControl = 3;   // C, A and CI

// The sum of the bytes modulo 256, eight at a time: the even and the odd bytes each in four
// 16-bit lanes, which hold the sum of a whole frame (at most 255 bytes) without a carry.
std::uint8_t byte_sum(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kLanes = 0x00FF00FF00FF00FF;
    std::uint64_t lanes = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        lanes += (w & kLanes) + ((w >> 8) & kLanes);
    }
    // Each lane below 2^14 (255 bytes of 255), so the four add up without a carry.
    auto sum = static_cast<std::uint8_t>((lanes * 0x0001000100010001) >> 48);
    for (; i < n; ++i) sum = static_cast<std::uint8_t>(sum + p[i]);
    return sum;
}

}  // namespace

LongFrame decode_long_frame(std::span<const std::uint8_t> f) {
    LongFrame frame;
    auto fault = [&](std::string_view what, std::size_t at, std::size_t count) {
        frame.errors.push_back({what, at, count, false});
    };
    const std::size_t length = f.size();
    if (length < kShortest || f[0] != kStart || f[3] != kStart) {
        fault("not an M-Bus long frame (68 L L 68 C A CI ... CS 16)", 0, length < 4 ? length : 4);
        return frame;
    }
    const std::size_t l = f[1];
    if (f[2] != f[1]) fault("the two length fields differ", 1, 2);
    if (l < kControl) {
        fault("length field below 3 (C, A and CI)", 1, 1);
        return frame;
    }
    frame.user_data_length = l - kControl;
    if (l + kFraming > length) {
        // Decode what arrived; check sum and stop byte are missing.
        fault("frame shorter than its length field says", 0, length);
        frame.user_data_length = length - kUserDataOffset;
    } else {
        if (l + kFraming < length)
            fault("bytes after the end of the frame", l + kFraming, length - (l + kFraming));
        if (byte_sum(f.data() + 4, l) != f[4 + l]) fault("check sum wrong", 4 + l, 1);
        if (f[5 + l] != kStop) fault("stop byte is not 16", 5 + l, 1);
    }
    frame.delimited = true;
    frame.c = f[4];
    frame.a = f[5];
    frame.ci = f[6];
    return frame;
}

}  // namespace velmordecode::detail

namespace velmordecode {

// The first fault in the order the bytes come, for a program that takes a frame whole or not at
// all; decode_long_frame above reports every fault of a frame it decodes anyway.
LongFrameFault check_long_frame(const std::uint8_t* f, std::size_t length) {
    using detail::kFraming;
    using detail::kShortest;
    using detail::kStart;
    using detail::kStop;
    if (f == nullptr || length == 0) return LongFrameFault::empty;
    if (f[0] != kStart) return LongFrameFault::no_start;
    if (length < 4) return LongFrameFault::cut_off;
    if (f[1] != f[2]) return LongFrameFault::lengths_differ;
    if (f[3] != kStart) return LongFrameFault::no_second_start;
    if (length != f[1] + kFraming || length < kShortest) return LongFrameFault::wrong_length;
    if (detail::byte_sum(f + 4, f[1]) != f[length - 2]) return LongFrameFault::checksum;
    if (f[length - 1] != kStop) return LongFrameFault::no_stop;
    return LongFrameFault::none;
}

}  // namespace velmordecode
