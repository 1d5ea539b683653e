// The reply rules over receive buffers, for both ends of a frame.
#include "reply_frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "register_rig.hpp"

namespace {

using velmorif::ReplyEnd;
using velmorif::ReplyScan;
using velmorif::ScanReply;
using velmorif_test::Hex;
using Kind = ReplyScan::Kind;

// One row of the table: buffer and end go into ScanReply, the other fields are what must come
// back. A reply is "SR", a length byte, a status byte, the payload and a CR. While header is
// false, status and frameLength are expected to be 0.
struct Case {
    const char* name;
    std::string buffer;
    ReplyEnd end;
    Kind kind;
    bool header;
    int status;
    std::size_t frameLength;
    std::string payload;
};

// GoogleTest finds this overload through the namespace of Case and prints the row's name for the
// parameter; without it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The length byte counts the whole frame, so the payload has length minus 5 bytes: 53 52 07 01 41
// 42 0D has length 7 and payload "AB". Lengths below 5 leave no room for a payload and give an
// empty one. Nothing is judged before five bytes are there, not even obvious noise.
const Case kCases[] = {
    {"empty buffer", "", ReplyEnd::kWholeFrame, Kind::kNeedMore, false, 0, 0, ""},
    {"four bytes are not judged", Hex("53 52 05 01"), ReplyEnd::kWholeFrame, Kind::kNeedMore, false,
     0, 0, ""},
    {"four bytes of noise are not judged either", Hex("58 58 58 58"), ReplyEnd::kCrMayLack,
     Kind::kNeedMore, false, 0, 0, ""},
    {"frame without payload", Hex("53 52 05 03 0D"), ReplyEnd::kWholeFrame, Kind::kComplete, true,
     3, 5, ""},
    {"frame with payload", Hex("53 52 07 01 41 42 0D"), ReplyEnd::kWholeFrame, Kind::kComplete,
     true, 1, 7, "AB"},
    {"the CR itself is not checked", Hex("53 52 07 01 41 42 58"), ReplyEnd::kWholeFrame,
     Kind::kComplete, true, 1, 7, "AB"},
    {"bytes after the frame are ignored", Hex("53 52 06 01 2A 0D 99 98"), ReplyEnd::kWholeFrame,
     Kind::kComplete, true, 1, 6, "*"},
    {"frame lacking only its CR, whole frame asked", Hex("53 52 07 01 41 42"),
     ReplyEnd::kWholeFrame, Kind::kNeedMore, true, 1, 7, ""},
    {"frame lacking only its CR, CR may lack", Hex("53 52 07 01 41 42"), ReplyEnd::kCrMayLack,
     Kind::kComplete, true, 1, 7, "AB"},
    {"frame lacking two bytes", Hex("53 52 07 01 41"), ReplyEnd::kCrMayLack, Kind::kNeedMore, true,
     1, 7, ""},
    {"status byte passed on unchanged", Hex("53 52 05 FF 0D"), ReplyEnd::kWholeFrame,
     Kind::kComplete, true, 255, 5, ""},
    {"length byte 4 covers no header", Hex("53 52 04 01 0D"), ReplyEnd::kWholeFrame,
     Kind::kComplete, true, 1, 4, ""},
    {"length byte 3", Hex("53 52 03 01 0D"), ReplyEnd::kCrMayLack, Kind::kComplete, true, 1, 3, ""},
    {"length byte 0", Hex("53 52 00 02 0D"), ReplyEnd::kWholeFrame, Kind::kComplete, true, 2, 0,
     ""},
    {"longest frame", "SR\xFF\x01" + std::string(250, 'p') + "\r", ReplyEnd::kWholeFrame,
     Kind::kComplete, true, 1, 255, std::string(250, 'p')},
    {"noise", Hex("58 58 58 58 58"), ReplyEnd::kWholeFrame, Kind::kNotAFrame, false, 0, 0, ""},
    {"a byte before SR", Hex("00 53 52 05 01 0D"), ReplyEnd::kCrMayLack, Kind::kNotAFrame, false, 0,
     0, ""},
    {"a request frame is no reply", Hex("53 57 05 01 0D"), ReplyEnd::kWholeFrame, Kind::kNotAFrame,
     false, 0, 0, ""},
};

class ScanReplyTest : public testing::TestWithParam<Case> {};

TEST_P(ScanReplyTest, JudgesTheBuffer) {
    const Case& c = GetParam();
    const ReplyScan scan = ScanReply(c.buffer, c.end);
    EXPECT_EQ(scan.kind, c.kind);
    EXPECT_EQ(scan.header, c.header);
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(scan.frameLength, c.frameLength);
    // Compared for incomplete frames too, where the bytes that have already arrived must not be
    // handed out as payload.
    EXPECT_EQ(std::string(scan.payload), c.payload);
}

INSTANTIATE_TEST_SUITE_P(ReplyRules, ScanReplyTest, testing::ValuesIn(kCases));

TEST(ScanReply, AFrameGrowingByteByByteIsNeedMoreUntilComplete) {
    const std::string frame = Hex("53 52 08 01 41 42 43 0D");
    for (const ReplyEnd end : {ReplyEnd::kWholeFrame, ReplyEnd::kCrMayLack}) {
        // The frame is 8 bytes long by its own length byte. With kCrMayLack it is complete one
        // byte earlier, at 7.
        const std::size_t completeAt = end == ReplyEnd::kWholeFrame ? 8 : 7;
        // Runs up to and including frame.size(), so both the empty prefix and the whole frame are
        // scanned.
        for (std::size_t n = 0; n <= frame.size(); ++n) {
            const ReplyScan scan = ScanReply(std::string_view(frame).substr(0, n), end);
            EXPECT_EQ(scan.kind, n >= completeAt ? Kind::kComplete : Kind::kNeedMore) << n;
            if (scan.kind == Kind::kComplete) {
                EXPECT_EQ(scan.payload, "ABC");
            }
        }
    }
}

}  // namespace
