// KolvexLink_ReadOut on a fake line in virtual time: read-outs past SendData's 1024 bytes, kept
// whole by their length, and only a reply with its ETX and a good block check counts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "link.hpp"
#include "state.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/virtual_time.hpp"

namespace kolvex_test {
namespace {

using test_support::LineEvent;

const std::string kIdent = "/KLV5ZV100\r\n";  // no rate announced
const std::string kSignOn = "/?!\r\n";

/// Identification, STX, block, ETX and the check character (off by bccDelta).
std::string Telegram(const std::string& block, int bccDelta = 0) {
    std::string s = kIdent + '\x02' + block + '\x03';
    char x = 0;
    for (std::size_t i = kIdent.size() + 1; i < s.size(); ++i) x = static_cast<char>(x ^ s[i]);
    return s + static_cast<char>(x + bccDelta);
}

/// Data lines of n bytes (n of 12 or more), ending in "!" CR LF.
std::string Block(std::size_t n) {
    const std::string line = "1.8.0(000123.4*kWh)\r\n";
    const std::string end = ")\r\n!\r\n";
    std::string s;
    while (s.size() + line.size() + 6 + end.size() <= n) s += line;
    s += "0.0.0(";
    return s + std::string(n - s.size() - end.size(), '7') + end;
}

class LinkReadOut : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = std::make_unique<kolvex::core::Link>(line, clock);
        handle = kolvex::testing::AdoptLink(std::move(made));
        ASSERT_NE(handle, nullptr);
        const ComPara p{1, 9600, 7, 2, 0};
        ASSERT_EQ(KolvexLink_InitCom(handle, &p, nullptr), 0);
        const InitPara init{0, 0x04, 1000};
        ASSERT_EQ(KolvexLink_InitSchicht2(handle, &init, "1"), 0);  // one repetition
        line.ClearEvents();
    }
    void TearDown() override { KolvexLink_Destroy(handle); }

    void Reply(const std::string& reply) {
        line.OnWrite([reply](const std::string&) { return reply; });
    }
    int32_t Read(uint32_t size = KOLVEX_READOUT_MAX + 1) {
        area.assign(size + 8, '#');
        length = 12345;
        return KolvexLink_ReadOut(handle, kSignOn.data(), static_cast<uint32_t>(kSignOn.size()),
                                  area.data(), size, &length);
    }
    /// The bytes stored, by the length told.
    std::string Got() const { return std::string(area.data(), length); }
    std::size_t Writes() const {
        std::size_t n = 0;
        for (const auto& e : line.Events()) n += e.kind == LineEvent::Kind::Write;
        return n;
    }

    test_support::VirtualClock clock;
    test_support::FakeLine line{clock};
    KolvexLink* handle = nullptr;
    std::vector<char> area;
    uint32_t length = 0;
};

TEST_F(LinkReadOut, TakesOnlyWholeVerifiedReadOutsAndKeepsWhatCame) {
    const std::string shortBlock = "1.8.0(000123.4*kWh)\r\n2.8.0(000045.6*kWh)\r\n!\r\n";
    const std::string good = Telegram(shortBlock);
    const std::string withZero = Telegram(std::string("0.0.0(AB\0CD)\r\n", 14) + shortBlock);
    const std::string longest = Telegram(Block(KOLVEX_READOUT_MAX - kIdent.size() - 3));
    const std::string long1636 = Telegram(Block(1636));
    struct Case {
        const char* what;
        std::string reply;
        int32_t result;
        std::string stored;
        std::size_t writes;
    } cases[] = {
        {"a short read-out", good, KOLVEX_READOUT_OK, good, 1},
        {"1,636 bytes of data", long1636, KOLVEX_READOUT_OK, long1636, 1},
        {"a zero byte inside", withZero, KOLVEX_READOUT_OK, withZero, 1},
        {"the most bytes taken", longest, KOLVEX_READOUT_OK, longest, 1},
        {"one byte past the most", longest + "x", KOLVEX_READOUT_OK, longest, 1},
        {"a reply past the most", Telegram(Block(KOLVEX_READOUT_MAX)), KOLVEX_READOUT_TOO_LONG,
         Telegram(Block(KOLVEX_READOUT_MAX)).substr(0, KOLVEX_READOUT_MAX), 1},
        {"cut inside a data line", good.substr(0, kIdent.size() + 30), KOLVEX_READOUT_INCOMPLETE,
         good.substr(0, kIdent.size() + 30), 2},
        {"cut before ETX", good.substr(0, good.size() - 2), KOLVEX_READOUT_INCOMPLETE,
         good.substr(0, good.size() - 2), 2},
        {"cut before the check character", good.substr(0, good.size() - 1),
         KOLVEX_READOUT_INCOMPLETE, good.substr(0, good.size() - 1), 2},
        {"a wrong check character", Telegram(shortBlock, 1), KOLVEX_READOUT_BLOCK_CHECK,
         Telegram(shortBlock, 1), 2},
        {"silence", "", KOLVEX_READOUT_NO_REPLY, "", 2},
        {"only the echo", kSignOn, KOLVEX_READOUT_ONLY_ECHO, "", 2},
    };
    ASSERT_EQ(longest.size(), std::size_t{KOLVEX_READOUT_MAX});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.ClearEvents();
        Reply(c.reply);
        EXPECT_EQ(Read(), c.result);
        EXPECT_EQ(Got(), c.stored);
        EXPECT_EQ(area[length], '\0') << "a zero byte follows";
        EXPECT_EQ(Writes(), c.writes) << "failed reads are repeated as InitSchicht2 set";
    }
}

TEST_F(LinkReadOut, TheCallersSizeBoundsTheReadOut) {
    const std::string good = Telegram(Block(200));
    Reply(good);
    EXPECT_EQ(Read(static_cast<uint32_t>(good.size() + 1)), KOLVEX_READOUT_OK);
    EXPECT_EQ(Got(), good);
    EXPECT_EQ(Read(static_cast<uint32_t>(good.size())), KOLVEX_READOUT_TOO_LONG);
    EXPECT_EQ(Got(), good.substr(0, good.size() - 1));
    EXPECT_EQ(area[good.size()], '#') << "nothing beyond the size";
}

TEST_F(LinkReadOut, BadArgumentsSendNothing) {
    std::array<char, 16> buffer{};
    uint32_t len = 0;
    const int32_t results[] = {
        KolvexLink_ReadOut(handle, nullptr, 5, buffer.data(), 16, &len),
        KolvexLink_ReadOut(handle, "/?!\r\n", 0, buffer.data(), 16, &len),
        KolvexLink_ReadOut(handle, "/?!\r\n", 5, nullptr, 16, &len),
        KolvexLink_ReadOut(handle, "/?!\r\n", 5, buffer.data(), 1, &len),
        KolvexLink_ReadOut(handle, "/?!\r\n", 5, buffer.data(), 16, nullptr),
    };
    for (const int32_t r : results) EXPECT_EQ(r, KOLVEX_LINK_BAD_ARGUMENT);
    const std::string tooLong(1025, 'x');
    EXPECT_EQ(KolvexLink_ReadOut(handle, tooLong.data(), 1025, buffer.data(), 16, &len),
              KOLVEX_READOUT_REQUEST_TOO_LONG);
    EXPECT_EQ(Writes(), 0u);
    KolvexLink_Destroy(handle);
    EXPECT_EQ(KolvexLink_ReadOut(handle, "/?!\r\n", 5, buffer.data(), 16, &len),
              KOLVEX_LINK_INVALID);
    EXPECT_EQ(KolvexLink_ReadOut(nullptr, "/?!\r\n", 5, buffer.data(), 16, &len),
              KOLVEX_LINK_INVALID);
    handle = nullptr;
}

TEST_F(LinkReadOut, FollowsTheAnnouncedRateAndRestoresIt) {
    const std::string text =
        "/KLVCZV100\r\n\x02!\r\n\x03" + std::string(1, static_cast<char>('!' ^ '\r' ^ '\n' ^ 3));
    Reply(text);
    EXPECT_EQ(Read(), KOLVEX_READOUT_OK);
    EXPECT_EQ(Got(), text);
    std::vector<uint32_t> rates;
    for (const auto& e : line.Events())
        if (e.kind == LineEvent::Kind::Apply) rates.push_back(e.settings.baudRate);
    EXPECT_EQ(rates, (std::vector<uint32_t>{2400, 9600}));
}

TEST_F(LinkReadOut, SendOnlyReturnsAtOnce) {
    const InitPara init{255, 0x04, 1000};
    ASSERT_EQ(KolvexLink_InitSchicht2(handle, &init, "1"), 0);
    line.ClearEvents();
    Reply(Telegram("!\r\n"));
    EXPECT_EQ(Read(), KOLVEX_READOUT_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Writes(), 1u);
}

}  // namespace
}  // namespace kolvex_test
