// The framed exchange, text commands and result texts, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter_rig.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace {

namespace results = velmorif::results;

using velmorif::Interface;
using velmorif::Long;
using velmorif::VARIANT_TRUE;
using velmorif_test::MeterTest;
using Kind = test_support::LineEvent::Kind;
using Texts = std::vector<std::string>;

using FrameExchangeTest = MeterTest;

// Appending value by value keeps zero bytes, and values above 127 become the matching char, so a
// frame can be written as plain hex numbers.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// The length byte counts S, W, itself, the payload and the CR, so it is the payload size plus 4.
// The longest payload, 251 bytes, gives 255, the most one byte can hold. Zero and CR bytes inside
// a payload go out unescaped; the length alone tells where the frame ends.
TEST_F(FrameExchangeTest, RequestFramesCarryTheLengthOfTheWholeFrame) {
    Interface& obj = MakeOpen();
    Reply(Bytes({0x53, 0x52, 0x05, 0x01, 0x0D}));
    const struct {
        std::string payload;
        std::string frame;
    } cases[] = {
        {"", Bytes({0x53, 0x57, 0x04, 0x0D})},
        {Bytes({0x03}), Bytes({0x53, 0x57, 0x05, 0x03, 0x0D})},
        {Bytes({0x00, 0x0D}), Bytes({0x53, 0x57, 0x06, 0x00, 0x0D, 0x0D})},
        {std::string(251, 'x'), "SW\xFF" + std::string(251, 'x') + "\r"},
    };
    for (const auto& c : cases) {
        // Emptied on each pass so that the history can be compared with this one frame.
        obj.lastInput("");
        EXPECT_EQ(obj.SendCmd(c.payload), 1);
        EXPECT_EQ(obj.lastInput(), c.frame);
    }
}

// 252 bytes would need a length of 256, which no longer fits the length byte. The refusal comes
// before any other step: no line event, no history entry, no log text. With OpenClosePort set the
// port even stays open, though other commands close it when they end.
TEST_F(FrameExchangeTest, OversizedPayloadIsRefusedWithoutTouchingLineOrLog) {
    for (const bool openClose : {false, true}) {
        Interface& obj = MakeOpen();
        if (openClose) obj.OpenClosePort(VARIANT_TRUE);
        // Opening the port leaves events of its own; they must go before the check that the
        // command caused none.
        rig_.line.ClearEvents();
        std::string out = "keep";
        EXPECT_EQ(obj.SendCmd(std::string(252, 'x'), out), 5);
        EXPECT_NE(obj.GetLastErrorDesc().find("252"), std::string::npos);
        EXPECT_TRUE(rig_.line.Events().empty());
        EXPECT_TRUE(rig_.line.IsOpen());
        EXPECT_EQ(out, "keep");
        EXPECT_EQ(obj.lastInput(), "");
        EXPECT_EQ(log_.Raw(), "");
        obj_.reset();
    }
}

// The reply is in after 30 ms but is not looked at before 400 ms, so 400 is the time reported.
// Length 7 less the five fixed bytes (S, R, length, status, CR) leaves the two payload bytes AB.
TEST_F(FrameExchangeTest, ValidReplyIsAcceptedAtTheFirstLook) {
    Interface& obj = MakeOpen();
    Reply(Bytes({0x53, 0x52, 0x07, 0x01, 0x41, 0x42, 0x0D}), 30);
    obj.lastOutput("<");
    std::string out;
    const auto start = rig_.Now();
    EXPECT_EQ(obj.SendCmd(Bytes({0x03}), out), 1);
    EXPECT_EQ(out, "AB");
    // The whole frame is appended to what the history held. The literal is split because a hex
    // escape would otherwise take in the A and B that follow it.
    EXPECT_EQ(obj.lastOutput(),
              "<SR\x07\x01"
              "AB\r");
    EXPECT_EQ(obj.TimeOfLastCommand(), 400);
    EXPECT_EQ(rig_.Now() - start, 400u);
    EXPECT_EQ(log_.Texts(), (Texts{"Sende: 53 57 05 03 0D ", "empfangen: 53 52 07 01 41 42 0D ",
                                   " Time: 400 ms"}));
}

// The header alone, there from 120 ms, does not end the wait. The rest comes at 620 ms, just after
// a look, and so is noticed only at 700 ms.
TEST_F(FrameExchangeTest, IncompleteReplyIsLookedAtAgainEvery100Ms) {
    Interface& obj = MakeOpen();
    rig_.line.OnWrite([this](const std::string&) {
        rig_.line.Arrive("SR\x07\x01", 120);
        rig_.line.Arrive("AB\r", 620);
        return std::string();
    });
    std::string out;
    EXPECT_EQ(obj.SendCmd(Bytes({0x03}), out), 1);
    EXPECT_EQ(out, "AB");
    // Looks at 400, 500, 600 and 700 ms.
    EXPECT_EQ(obj.TimeOfLastCommand(), 700);
}

// A nonzero status is final: one write and no repeat, with the status itself as the result. The
// frame has length 5 and thus no payload, so the output is emptied rather than left as it was.
TEST_F(FrameExchangeTest, StatusOtherThanZeroEndsTheCommandAtOnce) {
    Interface& obj = MakeOpen();
    for (const int status : {2, 3, 4, 96, 99, 252, 255}) {
        Reply(Bytes({0x53, 0x52, 0x05, status, 0x0D}));
        rig_.line.ClearEvents();
        std::string out = "old";
        EXPECT_EQ(obj.SendCmd(Bytes({0x03}), out), status);
        EXPECT_EQ(out, "");
        EXPECT_EQ(rig_.Writes(), 1u);
    }
    EXPECT_EQ(obj.GetErrorMessage(3), "ERR 003: Unknown command!");
}

// Status 0 is the one status that leads to a repeat. The log gets five attempt lines for the six
// sends, so the two counts are checked apart.
TEST_F(FrameExchangeTest, StatusZeroIsSentSixTimes) {
    Interface& obj = MakeOpen();
    Reply(Bytes({0x53, 0x52, 0x05, 0x00, 0x0D}));
    EXPECT_EQ(obj.SendCmd(Bytes({0x03})), 0);
    EXPECT_EQ(rig_.Writes(), 6u);
    std::vector<std::string> tries;
    for (const auto& t : log_.Texts()) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (t.rfind("SendCmd Versuch ", 0) == 0) tries.push_back(t);
    }
    EXPECT_EQ(tries, (Texts{"SendCmd Versuch 1", "SendCmd Versuch 2", "SendCmd Versuch 3",
                            "SendCmd Versuch 4", "SendCmd Versuch 5"}));
}

// Silence is not handled like status 0: the frame is sent once, and the command ends after one
// full wait. Neither the output nor the history is touched, while the time of the last command
// becomes the full 5000 ms.
TEST_F(FrameExchangeTest, SilentMeterTimesOutAfter5000MsWithoutRetry) {
    Interface& obj = MakeOpen();
    obj.lastOutput("before");
    std::string out = "unchanged";
    const auto start = rig_.Now();
    EXPECT_EQ(obj.SendCmd(Bytes({0x03}), out), results::kTimeout);
    EXPECT_EQ(rig_.Now() - start, 5000u);
    EXPECT_EQ(rig_.Writes(), 1u);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(obj.lastOutput(), "before");
    EXPECT_EQ(obj.TimeOfLastCommand(), 5000);
    EXPECT_EQ(log_.Texts().back(), "WarteAufGueltigeAntwort/Timeout: 5000 ms");
}

// Both replies claim 7 bytes. The first has 6 and is taken with its payload once the time is up;
// the second has 5, is two short and gives 98. The log line tells the cases apart: it is in
// brackets when the reply was accepted after all.
TEST_F(FrameExchangeTest, FrameLackingOnlyItsCrIsAcceptedAtTheTimeOut) {
    const struct {
        std::string reply;
        Long result;
        std::string out;
        std::string lastLog;
    } cases[] = {
        {"SR\x07\x01"
         "AB",
         1, "AB", " (WarteAufGueltigeAntwort/Timeout: 5000 ms)"},
        {"SR\x07\x01"
         "A",
         98, "unchanged", "WarteAufGueltigeAntwort/Timeout: 5000 ms"},
    };
    for (const auto& c : cases) {
        Interface& obj = MakeOpen();
        Reply(c.reply);
        std::string out = "unchanged";
        EXPECT_EQ(obj.SendCmd(Bytes({0x03}), out), c.result);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(log_.Texts().back(), c.lastLog);
        EXPECT_EQ(rig_.Writes(), 1u);
        obj_.reset();
        // Also drops the events of the object just destroyed, so that the write count of the next
        // pass starts at zero.
        rig_.line.ClearEvents();
    }
}

// Bytes that do not begin a frame give result 0, not a time-out, and so are repeated like status
// 0. Each of the six attempts waits its full 5000 ms, 30000 ms in all. The message for code 0
// lists the received bytes in hex, here 58 for each X.
TEST_F(FrameExchangeTest, BytesWithoutAFrameAreRetriedSixTimesWithoutSpinning) {
    Interface& obj = MakeOpen();
    Reply("XXXXX");
    const auto start = rig_.Now();
    const auto passes = rig_.pump.Passes();
    EXPECT_EQ(obj.SendCmd(Bytes({0x03})), 0);
    EXPECT_EQ(rig_.Writes(), 6u);
    EXPECT_EQ(rig_.Now() - start, 6u * 5000u);
    // The wait sleeps until the deadline: a handful of passes per attempt, not thousands.
    EXPECT_LT(rig_.pump.Passes() - passes, 6u * 10u);
    EXPECT_EQ(obj.GetErrorMessage(0), "ERR 000: No Answer from meter (Status=0 / 58 58 58 58 58 )");
    for (const auto& t : log_.Texts())
        EXPECT_EQ(t.find("WarteAufGueltigeAntwort"), std::string::npos);
}

// Five bytes are the smallest reply frame, so a smaller length byte cannot describe one. The
// status byte still becomes the result, but output and history stay as they were and the command
// time reads 0. The log ends with the received bytes, without the time line that follows an
// accepted frame.
TEST_F(FrameExchangeTest, LengthByteBelowFiveEndsTheWaitWithTheStatusAndTakesNothing) {
    const struct {
        std::string reply;
        Long result;
    } cases[] = {
        {Bytes({0x53, 0x52, 0x03, 0x01, 0x0D}), 1},
        {Bytes({0x53, 0x52, 0x00, 0x02, 0x0D}), 2},
        {Bytes({0x53, 0x52, 0x04, 0x03, 0x0D, 0x41}), 3},
    };
    for (const auto& c : cases) {
        Interface& obj = MakeOpen();
        Reply(c.reply);
        obj.lastOutput("<");
        std::string out = "unchanged";
        EXPECT_EQ(obj.SendCmd(Bytes({0x03}), out), c.result);
        EXPECT_EQ(out, "unchanged");
        EXPECT_EQ(obj.lastOutput(), "<");
        EXPECT_EQ(obj.TimeOfLastCommand(), 0);
        EXPECT_EQ(log_.Texts().back().rfind("empfangen: ", 0), 0u);
        obj_.reset();
    }
}

TEST_F(FrameExchangeTest, AnyLengthByteIsJudgedWithinTheReceivedBytes) {
    // Every length byte against replies shorter and longer than it claims: the payload is only
    // ever cut from bytes that arrived (the sanitizer build catches a read past the buffer).
    Interface& obj = MakeOpen();
    for (int length = 0; length <= 255; length += 1) {
        // Sizes around the claimed length: far short, one byte short, exact and three too many.
        // The filler letters contain no CR, so here the byte count decides.
        for (const int size : {5, length - 1, length, length + 3}) {
            if (size < 5 || size > 258) continue;
            std::string reply = Bytes({0x53, 0x52, length, 0x01});
            for (int i = 4; i < size; ++i) reply += static_cast<char>('a' + i % 26);
            Reply(reply);
            std::string out = "unchanged";
            const Long result = obj.SendCmd(Bytes({0x03}), out);
            // One missing byte is tolerated, two are not. For length 10, sizes 9, 10 and 13 all
            // yield the five bytes from index 4, and size 5 gives 98.
            const bool taken = size >= length - 1;
            EXPECT_EQ(result, taken ? 1 : 98) << length << "/" << size;
            const std::string expected =
                !taken || length < 5 ? "unchanged" : reply.substr(4, length - 5);
            EXPECT_EQ(out, expected) << length << "/" << size;
        }
    }
}

// The frame enters the history before the port is checked, so it stands there although nothing was
// sent; the log names only the failure.
TEST_F(FrameExchangeTest, PortNotOpenIs99WithTheFrameInTheHistory) {
    Interface& obj = Make();
    std::string out = "unchanged";
    EXPECT_EQ(obj.SendCmd(Bytes({0x03}), out), results::kPortNotOpen);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(obj.lastInput(), Bytes({0x53, 0x57, 0x05, 0x03, 0x0D}));
    EXPECT_EQ(log_.Texts(), Texts{"Sende: Fehler 99: Port not open"});
}

TEST_F(FrameExchangeTest, OpenClosePortOpensForTheCommandAndAlwaysClosesAfter) {
    Interface& obj = MakeOpen(3);
    obj.OpenClosePort(VARIANT_TRUE);
    Reply(Bytes({0x53, 0x52, 0x05, 0x01, 0x0D}));
    // Open before the call: closed after it.
    EXPECT_EQ(obj.SendCmd(Bytes({0x03})), 1);
    EXPECT_FALSE(rig_.line.IsOpen());
    // Closed before: opened on the same port, closed again; text commands alike.
    rig_.line.ClearEvents();
    EXPECT_EQ(obj.SendCmd(Bytes({0x03})), 1);
    Reply("V1\r");
    std::string answer;
    EXPECT_EQ(obj.GetVersion(answer), 1);
    EXPECT_FALSE(rig_.line.IsOpen());
    std::vector<Kind> kinds;
    for (const auto& e : rig_.line.Events()) {
        // Apply events are left out, as only the order of opening, writing and closing matters
        // here.
        if (e.kind != Kind::Apply) kinds.push_back(e.kind);
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Open, Kind::Write, Kind::Close, Kind::Open,
                                        Kind::Write, Kind::Close}));
    EXPECT_EQ(rig_.line.OpenedPort(), 3);
}

// The failed write returns its own code, 8021, and must not skip the closing step.
TEST_F(FrameExchangeTest, OpenClosePortClosesAfterAFailedSendToo) {
    Interface& obj = MakeOpen(3);
    obj.OpenClosePort(VARIANT_TRUE);
    rig_.line.FailWrite(true);
    EXPECT_EQ(obj.SendCmd(Bytes({0x03})), 8021);
    EXPECT_FALSE(rig_.line.IsOpen());
}

// With OpenClosePort set the command has to open the port itself, and on port 0 that ends in 8002.
// The code has no text of its own, so the message is built from the stored description. Text
// commands take the same path and leave the answer alone.
TEST_F(FrameExchangeTest, SendCmdErrorPathKeepsTheDescriptionAndLogsNothing) {
    Interface& obj = MakeOpen(3);
    obj.CommPortNr(0);
    ASSERT_EQ(obj.PortInit(), results::kPortClosedOnRequest);  // the serial control now has port 0
    obj.OpenClosePort(VARIANT_TRUE);
    // PortInit may have logged something; only what the commands write is to be judged.
    log_.Clear();
    EXPECT_EQ(obj.SendCmd(Bytes({0x03})), 8002);
    EXPECT_NE(obj.GetLastErrorDesc(), "");
    EXPECT_EQ(log_.Raw(), "");
    EXPECT_EQ(obj.GetErrorMessage(8002), "Unknown Error: 8002: " + obj.GetLastErrorDesc());
    std::string answer = "unchanged";
    EXPECT_EQ(obj.SendSimpleCmd("SW?vers", answer), 8002);
    EXPECT_EQ(answer, "unchanged");
}

// Text commands have no length byte, so a CR anywhere in the buffer completes the answer, and the
// CR and the X after it are handed over too. The answer is taken at 40 ms, when it arrives,
// without the 400 ms first look of framed commands.
TEST_F(FrameExchangeTest, TextCommandTakesTheWholeBufferOnceACrIsIn) {
    Interface& obj = MakeOpen();
    Reply("V1.2\rX", 40);
    std::string version;
    EXPECT_EQ(obj.GetVersion(version), 1);
    EXPECT_EQ(rig_.line.Written(), "SW?vers\r");
    EXPECT_EQ(version, "V1.2\rX");
    EXPECT_EQ(obj.TimeOfLastCommand(), 40);
    EXPECT_EQ(obj.lastOutput(), "V1.2\rX");
}

// Unlike a framed command, a text command overwrites the answer on time-out: with the partial
// text, or with nothing if no byte came.
TEST_F(FrameExchangeTest, TextCommandTimesOutWithWhateverArrived) {
    const struct {
        std::string reply;
        Long timeout;
    } cases[] = {{"", 1000}, {"par", 1000}, {"", 250}};
    for (const auto& c : cases) {
        Interface& obj = MakeOpen();
        Reply(c.reply, 10);
        std::string answer = "unchanged";
        const auto start = rig_.Now();
        EXPECT_EQ(obj.SendSimpleCmd("SW?imod", answer, c.timeout), results::kTimeout);
        EXPECT_EQ(rig_.Now() - start, static_cast<std::uint32_t>(c.timeout));
        EXPECT_EQ(answer, c.reply);
        EXPECT_EQ(log_.Texts().back(), "Timeout!");
        obj_.reset();
    }
}

TEST_F(FrameExchangeTest, TextCommandOnAClosedPortLeavesTheAnswerAlone) {
    Interface& obj = Make();
    std::string answer = "unchanged";
    EXPECT_EQ(obj.SendSimpleCmd("SW?vers", answer), results::kPortNotOpen);
    EXPECT_EQ(answer, "unchanged");
}

// Codes without a text of their own end with the last error description, which is empty on a new
// object. The failed PortInit at the end fills it, and the same code 7 then carries that text.
TEST_F(FrameExchangeTest, GetErrorMessageTextsAreExact) {
    Interface& obj = Make();
    const std::pair<Long, std::string> cases[] = {
        {0, "ERR 000: No Answer from meter (Status=0 / )"},
        {1, ""},
        {2, "ERR 002: Unable to execute!"},
        {3, "ERR 003: Unknown command!"},
        {4, "ERR 004: Unknown control Pattern!"},
        {96, "Err 96: Data out of range"},
        {97, "Err 97: still waiting for answer"},
        {98, "Err 98: No Answer from Tamblo! (Timeout 5000 ms)"},
        {99, "Err 99: Port not open"},
        {252, "ERR 252: Frame received! "},
        {253, "ERR 253: Message corrupted!"},
        {254, "ERR 254: Wait status!"},
        {255, "ERR 255: Tamblo doesn't understand!"},
        {7, "Unknown Error: 7: "},
        {-1, "Unknown Error: -1: "},
        {256, "Unknown Error: 256: "},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(obj.GetErrorMessage(code), text) << code;

    obj.CommPortNr(40000);
    ASSERT_EQ(obj.PortInit(), 6);
    EXPECT_EQ(obj.GetErrorMessage(7), "Unknown Error: 7: " + obj.GetLastErrorDesc());
}

}  // namespace
