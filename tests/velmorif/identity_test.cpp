// Identity, free text and AMR digits, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter_rig.hpp"
#include "velmorif/Interface.hpp"

namespace {

using velmorif::Interface;
using velmorif::Long;
using velmorif_test::MeterTest;

// Builds a meter reply as the bytes SR, a length byte, the status, the payload and a CR. The
// length byte counts the whole frame: two letters, itself, the status and the CR make the 5, so an
// empty payload gives 05 and "12345" with three zero bytes gives 8 + 5 = 13. The length must fit
// one byte, so a payload above 250 bytes would wrap it.
std::string ReplyFrame(int status, const std::string& payload) {
    std::string frame = "SR";
    frame += static_cast<char>(payload.size() + 5);
    frame += static_cast<char>(status);
    return frame + payload + "\r";
}

// The expected request frame. It has no status byte, hence 4 instead of 5, and the payload starts
// with the command byte: Frame("\x03") is 53 57 05 03 0D.
std::string Frame(const std::string& payload) {
    return "SW" + std::string(1, static_cast<char>(payload.size() + 4)) + payload + "\r";
}

class IdentityTest : public MeterTest {
  protected:
    /// Answers the n-th write with replies[n] (the last one repeats).
    void Script(std::vector<std::string> replies) {
        // The handler outlives this call, so it owns its copy of the replies. The list must hold
        // at least one entry, because size() - 1 would wrap on an empty one. An empty string as a
        // reply stands for a silent meter.
        rig_.line.OnWrite([this, replies = std::move(replies)](const std::string&) {
            const std::size_t n = std::min(calls_++, replies.size() - 1);
            return replies[n];
        });
    }
    // Counts on across Script calls; a test that installs a second list of several replies has to
    // zero it first.
    std::size_t calls_ = 0;
};

// SetMeterID, SetFactoryID and SetText append a zero byte to the text, SetAMRdigits does not. The
// last case shows that a zero or FF inside the text is sent as it is. Expected payloads with zero
// bytes need an explicit size, since a plain literal would end at the first zero, and they are
// split after the command byte so that following digits do not join the hex escape.
TEST_F(IdentityTest, SetMembersSendTheirCommandOnceAndLeaveTheParameter) {
    Interface& obj = MakeOpen();
    Script({ReplyFrame(1, "")});
    const std::string text123 = "123";
    const struct {
        Long (*call)(Interface&, const std::string&);
        std::string text;
        std::string payload;
    } cases[] = {
        {[](Interface& o, const std::string& t) { return o.SetMeterID(t); }, text123,
         std::string("\x04"
                     "123\x00",
                     5)},
        {[](Interface& o, const std::string& t) { return o.SetFactoryID(t); }, "F1",
         std::string("\x02"
                     "F1\x00",
                     4)},
        {[](Interface& o, const std::string& t) { return o.SetText(t); }, "",
         std::string("\x08\x00", 2)},
        {[](Interface& o, const std::string& t) { return o.SetAMRdigits(t); }, "42",
         "\x0A"
         "42"},
        {[](Interface& o, const std::string& t) { return o.SetText(t); },
         std::string("a\x00\xFF", 3),
         std::string("\x08"
                     "a\x00\xFF\x00",
                     5)},
    };
    for (const auto& c : cases) {
        rig_.line.ClearEvents();
        // The history grows with every frame sent, so it is emptied to compare one case alone.
        obj.lastInput("");
        EXPECT_EQ(c.call(obj, c.text), 1);
        EXPECT_EQ(rig_.Writes(), 1u);
        EXPECT_EQ(obj.lastInput(), Frame(c.payload));
    }
    // Checks the Frame helper itself against literal bytes: payload 5 + 4 = 9, the length byte and
    // the total size.
    EXPECT_EQ(Frame(std::string("\x04"
                                "123\x00",
                                5)),
              std::string("\x53\x57\x09\x04\x31\x32\x33\x00\x0D", 9));
}

// The length byte ends at 255. SetText with 250 characters needs 1 command + 250 + 1 zero + 4 =
// 256 and returns 5 with nothing written; 249 gives exactly 255. SetAMRdigits has no closing zero,
// so its limit is one character higher.
TEST_F(IdentityTest, TextLimitIsTheFrameLimit) {
    Interface& obj = MakeOpen();
    Script({ReplyFrame(1, "")});
    EXPECT_EQ(obj.SetText(std::string(250, 't')), 5);
    EXPECT_EQ(obj.SetMeterID(std::string(250, 'm')), 5);
    EXPECT_EQ(obj.SetAMRdigits(std::string(251, '1')), 5);
    EXPECT_EQ(rig_.Writes(), 0u);
    EXPECT_EQ(obj.SetText(std::string(249, 't')), 1);
    EXPECT_EQ(static_cast<unsigned char>(obj.lastInput()[2]), 0xFF);
    EXPECT_EQ(obj.SetAMRdigits(std::string(250, '1')), 1);
}

TEST_F(IdentityTest, GetFactoryIDRemovesZeroBytesOnlyOnSuccess) {
    Interface& obj = MakeOpen();
    const std::string padded("12345\x00\x00\x00", 8);
    Script({ReplyFrame(1, padded)});
    std::string data;
    EXPECT_EQ(obj.GetFactoryID(data), 1);
    EXPECT_EQ(data, "12345");
    EXPECT_EQ(obj.GetMeterID(data), 1);
    EXPECT_EQ(data, padded);
    // Both requests are in the history in call order, 01 for the factory ID and 03 for the meter
    // ID.
    EXPECT_EQ(obj.lastInput(), Frame("\x01") + Frame("\x03"));
}

TEST_F(IdentityTest, GetFactoryIDRepeatsOnZeroWith500MsPauses) {
    Interface& obj = MakeOpen();
    // Four calls end with status 0 (six attempts each), the fifth succeeds at once.
    std::vector<std::string> replies(24, ReplyFrame(0, std::string("x\x00", 2)));
    replies.push_back(ReplyFrame(1, std::string("ID\x00", 3)));
    Script(replies);
    std::string data;
    const auto start = rig_.Now();
    EXPECT_EQ(obj.GetFactoryID(data), 1);
    EXPECT_EQ(data, "ID");
    EXPECT_EQ(rig_.Writes(), 25u);
    // In virtual milliseconds: 25 attempts of 400 plus a pause after each of the four failed
    // calls, 10000 + 2000 = 12000.
    EXPECT_EQ(rig_.Now() - start, 25u * 400u + 4u * 500u);
}

TEST_F(IdentityTest, GetFactoryIDGivesUpAfterFiveCallsAndThirtyFrames) {
    Interface& obj = MakeOpen();
    Script({ReplyFrame(0, std::string("x\x00", 2))});
    std::string data;
    const auto start = rig_.Now();
    EXPECT_EQ(obj.GetFactoryID(data), 0);
    EXPECT_EQ(rig_.Writes(), 30u);
    // The fifth failed call is followed by a pause too: 12000 + 2500 = 14500.
    EXPECT_EQ(rig_.Now() - start, 30u * 400u + 5u * 500u);
    // The zero byte is still there because stripping needs result 1.
    EXPECT_EQ(data, std::string("x\x00", 2));
}

// Repeating is tied to status 0. A time-out costs its 5000 ms once, and status 3 comes back after
// the first 400 ms look.
TEST_F(IdentityTest, GetFactoryIDStopsAtOnceOnAnyOtherResult) {
    const struct {
        std::vector<std::string> replies;
        Long result;
        std::uint32_t elapsed;
    } cases[] = {
        {{""}, 98, 5000},
        {{ReplyFrame(3, "")}, 3, 400},
    };
    for (const auto& c : cases) {
        Interface& obj = MakeOpen();
        calls_ = 0;
        rig_.line.ClearEvents();
        Script(c.replies);
        std::string data = "kept";
        const auto start = rig_.Now();
        EXPECT_EQ(obj.GetFactoryID(data), c.result);
        EXPECT_EQ(rig_.Writes(), 1u);
        EXPECT_EQ(rig_.Now() - start, c.elapsed);
        obj_.reset();
    }
}

TEST_F(IdentityTest, OutputParametersFollowTheirMembersRules) {
    // Without an accepted frame GetMeterID, GetAMRdigits and GetFactoryID keep the caller's
    // value and GetText empties it; with any accepted frame all of them take its payload.
    using Get = Long (*)(Interface&, std::string&);
    const struct {
        const char* name;
        Get get;
        bool alwaysWrites;
    } members[] = {
        {"GetMeterID", [](Interface& o, std::string& d) { return o.GetMeterID(d); }, false},
        {"GetAMRdigits", [](Interface& o, std::string& d) { return o.GetAMRdigits(d); }, false},
        {"GetFactoryID", [](Interface& o, std::string& d) { return o.GetFactoryID(d); }, false},
        {"GetText", [](Interface& o, std::string& d) { return o.GetText(d); }, true},
    };
    for (const auto& m : members) {
        // Port not open: 99.
        Make();
        std::string data = "caller";
        EXPECT_EQ(m.get(*obj_, data), 99) << m.name;
        EXPECT_EQ(data, m.alwaysWrites ? "" : "caller") << m.name;
        // Time-out: 98.
        MakeOpen();
        Script({""});
        data = "caller";
        EXPECT_EQ(m.get(*obj_, data), 98) << m.name;
        EXPECT_EQ(data, m.alwaysWrites ? "" : "caller") << m.name;
        // A frame with status 2: its payload, unchanged.
        Script({ReplyFrame(2, std::string("p\x00", 2))});
        data = "caller";
        EXPECT_EQ(m.get(*obj_, data), 2) << m.name;
        // This holds for GetFactoryID as well: status 2 delivers the payload but does not strip
        // its zero byte.
        EXPECT_EQ(data, std::string("p\x00", 2)) << m.name;
        obj_.reset();
    }
}

}  // namespace
