// TC176_Direkt, ZVEI_Direkt and Get_Spy on a fake line in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "link_fixture.hpp"

namespace kolvex_test {
namespace {

using test_support::LineEvent;

// Returns a view into the string's own storage, so the string must outlive the call that uses it.
const auto* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A short frame of 5 bytes, the length passed with it below; its check sum is 0x5B + 0x01 = 0x5C.
const std::string kRequest = H("10 5B 01 5C 16 ");

class DirectExchange : public LinkTest {
  protected:
    // Lists the baud rates in the order they were set on the line since the events were last
    // cleared, a repeated rate included.
    std::vector<std::uint32_t> AppliedRates() const {
        std::vector<std::uint32_t> rates;
        for (const auto& e : line.Events())
            if (e.kind == LineEvent::Kind::Apply) rates.push_back(e.settings.baudRate);
        return rates;
    }
    // Puts the link into the state in which both direct exchanges write the request and return 0
    // without awaiting a reply. The tests call it after OpenPort.
    void SendOnly() {
        const InitPara p{255, 0x02, 55};
        ASSERT_EQ(InitSchicht2(&p, nullptr), 0);
    }
};

// The two exchanges report a missing port as 1 and the monitor as 256. The length stays at 77, so
// a caller cannot read it as a count after this result.
TEST_F(DirectExchange, WithoutAPortNothingIsExchanged) {
    std::array<unsigned char, 601> e{};
    uint32_t len = 77;
    EXPECT_EQ(TC176_Direkt(U(kRequest), 5, e.data(), &len), 1);
    EXPECT_EQ(len, 77u);
    std::array<char, 16> z{};
    uint32_t zlen = 15;
    EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, z.data(), &zlen), 1);
    EXPECT_EQ(Get_Spy(e.data(), 0), 256);
    EXPECT_EQ(line.Written(), "");
}

// Each reply runs through one open port. A reply equal to the request is taken as echo and
// removed: alone it gives 4, while silence gives 3. A frame ends by its own form, E5 after one
// byte or a long frame by its length, whereas bytes with no known start are collected until the
// line falls quiet and still give 0.
TEST_F(DirectExchange, Tc176EndsEachReplyAndStripsTheEcho) {
    struct Case {
        const char* what;
        std::string reply;  // as the line returns it, echo included
        int32_t result;
        std::string eDaten;
        bool awaitsTimeout;
    } cases[] = {
        {"echo then ack", kRequest + H("E5 "), 0, H("E5 "), false},
        {"echo only", kRequest, 4, "", true},
        {"langsatz", H("68 03 03 68 08 01 72 7B 16 "), 0, H("68 03 03 68 08 01 72 7B 16 "), false},
        {"echo then short frame", kRequest + H("10 08 01 09 16 "), 0, H("10 08 01 09 16 "), false},
        {"no frame start", H("6A 01 02 "), 0, H("6A 01 02 "), true},
        {"silence", "", 3, "", true},
    };
    OpenPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The checks on Events()[0] and [1] need a list that starts with this exchange.
        line.ClearEvents();
        // A byte behind a complete reply is left for the next reception.
        const std::string trailer = c.awaitsTimeout ? "" : H("FF ");
        line.OnWrite([&](const std::string&) { return c.reply + trailer; });
        std::array<unsigned char, 602> e;
        // The nonzero fill proves that the terminating zero comes from the call.
        e.fill(0xAA);
        uint32_t len = 99;
        const uint32_t start = clock.NowMs();
        EXPECT_EQ(TC176_Direkt(U(kRequest), 5, e.data(), &len), c.result);
        const uint32_t took = clock.NowMs() - start;
        if (c.awaitsTimeout) {
            EXPECT_GE(took, 1100u);
        } else {
            EXPECT_LT(took, 1100u);
        }
        EXPECT_EQ(e[0] == 0 ? std::string()
                            : std::string(reinterpret_cast<char*>(e.data()), c.eDaten.size()),
                  c.eDaten);
        // The length is checked only for results 0 and 4; after silence (3) nothing is expected of
        // it.
        if (c.result == 0 || c.result == 4) {
            EXPECT_EQ(len, c.eDaten.size());
            EXPECT_EQ(e[c.eDaten.size()], 0);
        }
        ASSERT_GE(line.Events().size(), 2u);
        // Old input is dropped before the request goes out; in the other order the purge could
        // swallow the start of the reply.
        EXPECT_EQ(line.Events()[0].kind, LineEvent::Kind::Discard);
        EXPECT_EQ(line.Events()[1].kind, LineEvent::Kind::Write);
        EXPECT_EQ(line.Events()[1].bytes, kRequest);
        // The extra 0xFF must still be there, which shows that the exchange read no further than
        // the end of the frame.
        EXPECT_EQ(NextReception(), trailer);
    }
}

TEST_F(DirectExchange, Tc176SendOnlyReturnsAtOnce) {
    OpenPort();
    SendOnly();
    line.OnWrite([](const std::string&) { return H("E5 "); });
    std::array<unsigned char, 601> e;
    e.fill(0xAA);
    uint32_t len = 99;
    const uint32_t start = clock.NowMs();
    EXPECT_EQ(TC176_Direkt(U(kRequest), 5, e.data(), &len), 0);
    // Virtual time has not moved, so no wait took place, although an E5 was on offer.
    EXPECT_EQ(clock.NowMs(), start);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(line.Written(), kRequest);
}

TEST_F(DirectExchange, Tc176FailedWriteGives2) {
    OpenPort();
    line.FailWrite(true);
    std::array<unsigned char, 601> e{};
    uint32_t len = 0;
    EXPECT_EQ(TC176_Direkt(U(kRequest), 5, e.data(), &len), 2);
}

// The 700 bytes hold no frame start, so only the size limit ends the reception. The terminator
// goes to index 600, so a caller needs room for 601 bytes, and the other 100 bytes stay for the
// next reception.
TEST_F(DirectExchange, Tc176StopsAt600Bytes) {
    OpenPort();
    line.OnWrite([](const std::string&) { return std::string(700, '\x6A'); });
    std::array<unsigned char, 602> e;
    e.fill(0xAA);
    uint32_t len = 0;
    EXPECT_EQ(TC176_Direkt(U(kRequest), 5, e.data(), &len), 0);
    EXPECT_EQ(len, 600u);
    EXPECT_EQ(e[599], 0x6A);
    EXPECT_EQ(e[600], 0);
    EXPECT_EQ(e[601], 0xAA);
    EXPECT_EQ(NextReception(), std::string(100, '\x6A'));
}

TEST_F(DirectExchange, Tc176SendsTheOptoHeaderFirstWhenAsked) {
    OpenPort();
    ASSERT_EQ(SwitchOpto(2), 1);
    // The line answers only a write that equals the request, so the 17 header bytes have to go out
    // in a write of their own.
    line.OnWrite([](const std::string& w) { return w == kRequest ? H("E5 ") : ""; });
    std::array<unsigned char, 601> e{};
    uint32_t len = 0;
    EXPECT_EQ(TC176_Direkt(U(kRequest), 5, e.data(), &len), 0);
    EXPECT_EQ(line.Written(), std::string(17, '\x55') + kRequest);
}

TEST_F(DirectExchange, ZveiRefusesMoreThan1024BytesToSend) {
    OpenPort();
    const std::string request(1025, 'A');
    std::array<char, 17> e{};
    uint32_t len = 16;
    // One byte over the limit is refused with 10 before anything reaches the line.
    EXPECT_EQ(ZVEI_Direkt(request.data(), 1025, e.data(), &len), 10);
    EXPECT_EQ(line.Written(), "");
}

// The length is the room on entry and the bytes stored on return. A reply ends one byte after ETX,
// so ab, ETX and X need 4: with a limit of 3 the X does not fit and the result is 11 with 3 bytes
// kept. The terminator comes on top of the limit.
TEST_F(DirectExchange, ZveiKeepsEveryByteWithinTheLimit) {
    struct Case {
        const char* what;
        std::string reply;
        uint32_t limit;
        int32_t result;
        uint32_t lenOut;
    } cases[] = {
        {"longer reply", std::string(20, 'x'), 10, 11, 10},
        {"check character beyond the limit", "ab\x03X", 3, 11, 3},
        {"check character at the limit", "ab\x03X", 4, 0, 4},
    };
    OpenPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.OnWrite([&](const std::string&) { return c.reply; });
        std::array<char, 64> e;
        e.fill('#');
        // Set anew for each case, because the call overwrites it with the count.
        uint32_t len = c.limit;
        EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, e.data(), &len), c.result);
        EXPECT_EQ(len, c.lenOut);
        // Nothing lands beyond limit + 1 bytes.
        EXPECT_TRUE(
            std::all_of(e.begin() + c.limit + 1, e.end(), [](char ch) { return ch == '#'; }));
        if (c.result == 0) {
            EXPECT_EQ(e[c.lenOut], '\0');
        } else {
            EXPECT_EQ(e[c.limit], '#');  // a reply over the limit gets no terminator
        }
    }
}

TEST_F(DirectExchange, ZveiStoresTheByteAfterEtxLast) {
    OpenPort();
    // The literal is split because a hex escape takes every hex digit that follows: \x03B would be
    // a single escape, not ETX and B.
    const std::string reply = std::string(
                                  "/KLV5x\r\n\x02"
                                  "1\x03") +
                              "B";
    line.OnWrite([&](const std::string&) { return reply + "ZZZ"; });
    std::array<char, 64> e{};
    uint32_t len = 63;
    EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, e.data(), &len), 0);
    EXPECT_EQ(len, reply.size());
    EXPECT_EQ(std::string(e.data()), reply);
    EXPECT_EQ(NextReception(), "ZZZ");
}

TEST_F(DirectExchange, ZveiDropsTheEcho) {
    struct Case {
        const char* what;
        std::string reply;
        int32_t result;
        std::string eDaten;
    } cases[] = {
        {"echo then reply",
         std::string("/?!\r\n/KLV5x\r\n\x02"
                     "1\x03") +
             "B",
         0,
         std::string("/KLV5x\r\n\x02"
                     "1\x03") +
             "B"},
        {"echo only", "/?!\r\n", 4, ""},
        {"silence", "", 3, ""},
    };
    OpenPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.OnWrite([&](const std::string&) { return c.reply; });
        std::array<char, 64> e;
        // With this fill the comparison as a C string holds only if the call writes a terminator,
        // also for results 3 and 4.
        e.fill('#');
        uint32_t len = 63;
        EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, e.data(), &len), c.result);
        EXPECT_EQ(len, c.eDaten.size());
        EXPECT_EQ(std::string(e.data()), c.eDaten);
    }
}

// The fifth character of the first line picks the rate: B gives 1200, C gives 2400, and 5 keeps
// the current one. 9600 is applied at the end even when no switch took place, hence the single
// entry in those cases.
TEST_F(DirectExchange, ZveiFollowsTheAnnouncedRateAndRestoresIt) {
    struct Case {
        std::string reply;
        std::vector<std::uint32_t> rates;
    } cases[] = {
        {std::string("/KLVB1\r\n\x02"
                     "1\x03") +
             "B",
         {1200, 9600}},
        {std::string("/KLVC1\r\n\x02"
                     "1\x03") +
             "B",
         {2400, 9600}},
        {std::string("/KLV51\r\n\x02"
                     "1\x03") +
             "B",
         {9600}},
        // The rate letter is looked for only in the first line.
        {std::string("/KLV51\r\n/KLVB\r\n\x02"
                     "1\x03") +
             "B",
         {9600}},
        // A line of fewer than five characters announces nothing, whatever the buffer held.
        {std::string("ab\n\x02"
                     "1\x03") +
             "B",
         {9600}},
    };
    OpenPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Drops the rates applied by the previous case, which AppliedRates would otherwise count
        // again.
        line.ClearEvents();
        line.OnWrite([&](const std::string&) { return c.reply; });
        std::array<char, 64> e;
        e.fill('#');
        // Puts a B at index 4, where a rate letter would stand. The first line ab is too short to
        // overwrite it, so a look at the buffer without regard to the line's length would switch
        // to 1200.
        std::memcpy(e.data(), "XXXXB", 5);
        uint32_t len = 63;
        EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, e.data(), &len), 0);
        EXPECT_EQ(AppliedRates(), c.rates);
        EXPECT_EQ(line.Current().baudRate, 9600u);
    }
}

TEST_F(DirectExchange, ZveiFailedRateSwitchGives12) {
    OpenPort();
    const std::string ident = "/KLVC1\r\n";
    line.OnWrite([&](const std::string&) {
        return ident +
               "\x02"
               "1\x03"
               "B";
    });
    // Set only after OpenPort, so that the failure meets the rate change and not the opening.
    line.FailApply(true);
    std::array<char, 64> e{};
    uint32_t len = 63;
    EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, e.data(), &len), 12);
    // The 8 bytes of the first line are kept and terminated, but the data behind it is not read.
    EXPECT_EQ(len, ident.size());
    EXPECT_EQ(std::string(e.data()), ident);
}

TEST_F(DirectExchange, ZveiSendOnlyReturnsAtOnce) {
    OpenPort();
    SendOnly();
    std::array<char, 16> e{};
    uint32_t len = 15;
    // No reply is set up, so an exchange that waited would give 3 instead of 0.
    EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, e.data(), &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(line.Written(), "/?!\r\n");
}

// The monitor returns the number of bytes in the frame, or 768 when nothing arrives in time. Bytes
// behind a frame wait for the next call, so one arrival of six bytes yields 1 and then 5.
TEST_F(DirectExchange, SpyCapturesTheNextFrame) {
    OpenPort();
    std::array<unsigned char, 601> e{};
    uint32_t start = clock.NowMs();
    EXPECT_EQ(Get_Spy(e.data(), 0), 768);
    EXPECT_GE(clock.NowMs() - start, 1100u);

    // Bytes already waiting are taken: the monitor discards nothing and sends nothing.
    line.Arrive(H("E5 10 08 01 09 16 "));
    EXPECT_EQ(Get_Spy(e.data(), 0), 1);
    EXPECT_EQ(e[0], 0xE5);
    EXPECT_EQ(Get_Spy(e.data(), 0), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.data()), 6), H("10 08 01 09 16 ") + '\0');
    // Has to run before the exchange further down, which discards and writes itself.
    for (const auto& ev : line.Events()) {
        EXPECT_NE(ev.kind, LineEvent::Kind::Discard);
        EXPECT_NE(ev.kind, LineEvent::Kind::Write);
    }

    // A long frame with L 250 holds 256 bytes: the count equals the no-port result.
    std::string big = H("68 FA FA 68 ");
    // The 4 header bytes, 250 of content, the check sum and the end byte make 256. The last two
    // stay zero, so the capture goes by the length alone.
    big.resize(256, '\0');
    line.Arrive(big);
    start = clock.NowMs();
    EXPECT_EQ(Get_Spy(e.data(), 0), 256);
    // The quick return shows that the length ended the capture, not the timeout.
    EXPECT_LT(clock.NowMs() - start, 1100u);

    // An exchange's purge drops what was read ahead, as it drops the driver's buffer.
    line.Arrive(H("E5 10 08 01 09 16 "));
    EXPECT_EQ(Get_Spy(e.data(), 0), 1);
    line.OnWrite([](const std::string&) { return H("E5 "); });
    uint32_t len = 0;
    EXPECT_EQ(TC176_Direkt(U(kRequest), 5, e.data(), &len), 0);
    // Had the 5 bytes left by the monitor survived, they would have been taken as the reply and
    // given a length of 5.
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(e[0], 0xE5);
}

}  // namespace
}  // namespace kolvex_test
