#include "velmordecode/long_frame.hpp"

namespace velmordecode {

namespace {

constexpr std::uint8_t kStart = 0x68;
constexpr std::uint8_t kStop = 0x16;
constexpr std::size_t kOverhead = 9;  // 68 L L 68 C A CI ... CS 16
constexpr std::size_t kBesideL = 6;   // the bytes a frame has beside the L it counts
constexpr std::size_t kSummed = 4;    // C is the first byte of the checksum

}  // namespace

LongFrameFault check_long_frame(const std::uint8_t* f, std::size_t length) {
    if (f == nullptr || length == 0) return LongFrameFault::empty;
    if (f[0] != kStart) return LongFrameFault::no_start;
    if (length < 4) return LongFrameFault::cut_off;
    if (f[1] != f[2]) return LongFrameFault::lengths_differ;
    if (f[3] != kStart) return LongFrameFault::no_second_start;
    if (length != f[1] + kBesideL || length < kOverhead) return LongFrameFault::wrong_length;
    std::uint8_t sum = 0;
    for (std::size_t i = kSummed; i < kSummed + f[1]; ++i)
        sum = static_cast<std::uint8_t>(sum + f[i]);
    if (sum != f[length - 2]) return LongFrameFault::checksum;
    if (f[length - 1] != kStop) return LongFrameFault::no_stop;
    return LongFrameFault::none;
}

}  // namespace velmordecode
