// The peers' own frame and text handling, and one raw round trip over a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kolvex_peers/mbus_frames.hpp"
#include "kolvex_peers/mbus_slave.hpp"
#include "kolvex_peers/zvei_text.hpp"

namespace {

using namespace kolvex_peers;

Bytes Hex(const std::string& text) {
    return *ParseHexTokens(text);
}

TEST(PeerFrames, ParseHexTokensSplitsOnAnyWhitespace) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"68 3C\r\n3c\t68  \n", Bytes{0x68, 0x3C, 0x3C, 0x68}},
        {"D 04", Bytes{0x0D, 0x04}},
        {"", Bytes{}},
        {"680", std::nullopt},
        {"6G", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHexTokens(c.text), c.bytes) << c.text;
}

TEST(PeerFrames, ScanFrameFindsCompleteFrames) {
    using K = FrameScan::Kind;
    struct Case {
        std::string stream;
        K kind;
        std::size_t size;
    } cases[] = {
        {"10 5B 01 5C 16 10", K::Short, 5},
        {"10 5B 01", K::NeedMore, 0},
        {"10 5B 01 5D 16", K::Invalid, 1},
        {"68 03 03 68 53 01 51 A5 16", K::Long, 9},
        {"68 03 03 68 53 01 51", K::NeedMore, 0},
        {"68 03 03 68 53 01 51 A6 16", K::Invalid, 1},
        {"68 03 04 68 53 01 51 A5 16", K::Invalid, 1},
        {"E5", K::Ack, 1},
        {"55 55", K::Noise, 1},
    };
    for (const auto& c : cases) {
        const FrameScan s = ScanFrame(Hex(c.stream));
        EXPECT_EQ(s.kind, c.kind) << c.stream;
        EXPECT_EQ(s.size, c.size) << c.stream;
    }
}

TEST(PeerFrames, FaultsKeepTheChecksumUnlessItIsTheFault) {
    const Bytes good = BuildLongFrame(0x08, 0x01, 0x72, Hex("55"));
    EXPECT_EQ(good, Hex("68 04 04 68 08 01 72 55 D0 16"));
    struct Case {
        MbusFault fault;
        std::string frame;
    } cases[] = {
        {MbusFault::None, "68 04 04 68 08 01 72 55 D0 16"},
        {MbusFault::Silence, ""},
        {MbusFault::WrongChecksum, "68 04 04 68 08 01 72 55 D1 16"},
        {MbusFault::OtherAddress, "68 04 04 68 08 02 72 55 D1 16"},
        {MbusFault::BadCField, "68 04 04 68 09 01 72 55 D1 16"},
        {MbusFault::BadStart, "6A 04 04 68 08 01 72 55 D0 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplyFault(good, c.fault), Hex(c.frame)) << c.frame;
}

TEST(PeerText, TelegramAndIdentification) {
    EXPECT_EQ(IdentificationLine("KLV", 'B', "ZV1"), "/KLVBZV1\r\n");
    EXPECT_EQ(RateOfLetter('B'), 1200u);
    EXPECT_EQ(RateOfLetter('C'), 2400u);
    EXPECT_EQ(RateOfLetter('5'), 0u);
    EXPECT_EQ(DataTelegram("!\r\n"),
              std::string("\x02!\r\n\x03") + static_cast<char>('!' ^ '\r' ^ '\n' ^ 3));
    EXPECT_NE(DataTelegram("!\r\n", true), DataTelegram("!\r\n"));
    EXPECT_TRUE(EndsSignOn("/?!\r\n"));
    EXPECT_TRUE(EndsSignOn("\x55/?12345!\r\n"));
    EXPECT_FALSE(EndsSignOn("/?!\r"));
}

TEST(PeerText, CapturedReadOutGetsItsBlockBack) {
    std::ifstream in(std::string(VELMOR_TESTDATA_DIR) + "/iec62056-21/example_response.txt",
                     std::ios::binary);
    ASSERT_TRUE(in);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string capture = s.str();
    const auto block = BlockFromCapture(capture);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, capture.substr(0, capture.size() - 1));
    EXPECT_EQ(DataTelegram(*block).back(), 'h');
    std::string damaged = capture;
    damaged[0] ^= 1;
    EXPECT_FALSE(BlockFromCapture(damaged));
    EXPECT_FALSE(BlockFromCapture("no end"));
}

// The slave over its device, read raw: only frames to its own address or 254 get a reply.
TEST(PeerSlave, AnswersOnlyItsOwnAddress) {
    MbusSlaveConfig cfg;
    cfg.address = 5;
    cfg.data = Hex("01 02");
    MbusSlave slave(cfg);
    const int fd = open(slave.DevicePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    auto exchange = [&](const std::string& request, int waitMs) {
        const Bytes req = Hex(request);
        EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        Bytes got;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            std::uint8_t buf[300];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    };
    EXPECT_EQ(exchange("10 5B 05 60 16", 200), Hex("68 05 05 68 08 05 72 01 02 82 16"));
    EXPECT_EQ(exchange("10 40 FE 3E 16", 200), Hex("E5"));
    EXPECT_EQ(exchange("10 5B 01 5C 16", 100), Bytes{});
    EXPECT_EQ(exchange("10 40 FF 3F 16", 100), Bytes{});
    EXPECT_EQ(slave.Frames().size(), 4u);
    close(fd);
}

}  // namespace
