// The long frame's framing check: each fault named where the bytes first break.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>
#include <velmordecode/long_frame.hpp>

namespace velmordecode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 68 L L 68 C A CI data CS 16 with the checksum made right.
Bytes Frame(const Bytes& data) {
    Bytes f(data.size() + 9);
    f[0] = f[3] = 0x68;
    f[1] = f[2] = static_cast<std::uint8_t>(data.size() + 3);
    f[4] = 0x08;
    f[5] = 0x05;
    f[6] = 0x72;
    std::copy(data.begin(), data.end(), f.begin() + 7);
    f[f.size() - 2] = static_cast<std::uint8_t>(std::accumulate(f.begin() + 4, f.end() - 2, 0u));
    f[f.size() - 1] = 0x16;
    return f;
}

TEST(LongFrame, NamesTheFirstFault) {
    const Bytes good = Frame({0x01, 0x02, 0x03});
    auto with = [&](std::size_t at, std::uint8_t b) {
        Bytes f = good;
        f[at] = b;
        return f;
    };
    struct Case {
        const char* name;
        Bytes frame;
        LongFrameFault fault;
    } const cases[] = {
        {"sound", good, LongFrameFault::none},
        {"no data", Frame({}), LongFrameFault::none},
        {"nothing", {}, LongFrameFault::empty},
        {"a single character", {0xE5}, LongFrameFault::no_start},
        {"a short frame", {0x10, 0x5B, 0x05, 0x60, 0x16}, LongFrameFault::no_start},
        {"cut in its start", {0x68, 0x06, 0x06}, LongFrameFault::cut_off},
        {"L bytes", with(2, 0x07), LongFrameFault::lengths_differ},
        {"second start", with(3, 0x10), LongFrameFault::no_second_start},
        {"one byte short", Bytes(good.begin(), good.end() - 1), LongFrameFault::wrong_length},
        {"a byte behind",
         [&] {
             Bytes f = good;
             f.push_back(0x16);
             return f;
         }(),
         LongFrameFault::wrong_length},
        // L counts C, A and CI at least: 68 02 02 68 C A CS 16 is no long frame.
        {"no room for CI",
         {0x68, 0x02, 0x02, 0x68, 0x08, 0x05, 0x0D, 0x16},
         LongFrameFault::wrong_length},
        {"checksum", with(good.size() - 2, 0x00), LongFrameFault::checksum},
        {"a data byte changed", with(8, 0x12), LongFrameFault::checksum},
        {"stop byte", with(good.size() - 1, 0x17), LongFrameFault::no_stop},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_long_frame(c.frame.data(), c.frame.size()), c.fault) << c.name;
    EXPECT_EQ(check_long_frame(nullptr, 12), LongFrameFault::empty);
}

// The check sum is taken eight bytes at a time: every length up to the longest frame, with
// bytes that carry in every position, and a change in the last bytes (those after the last
// whole eight) as well as in the first.
TEST(LongFrame, ChecksumOverEveryLength) {
    for (const std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0x81}}) {
        for (std::size_t n = 0; n <= 252; ++n) {
            const Bytes good = Frame(Bytes(n, fill));
            ASSERT_EQ(check_long_frame(good.data(), good.size()), LongFrameFault::none) << n;
            for (const std::size_t at : {std::size_t{4}, good.size() - 3}) {
                Bytes bad = good;
                bad[at] = static_cast<std::uint8_t>(bad[at] + 1);
                EXPECT_EQ(check_long_frame(bad.data(), bad.size()), LongFrameFault::checksum)
                    << n << " at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace velmordecode
