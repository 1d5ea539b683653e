// The telnet / COM port control codec: what goes to a server, and what a server's bytes decode
// to, whole and split at every byte, well-formed and malformed.

#include "telnet_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::telnet::Bytes;
using platform::telnet::ComPortCommand;
using platform::telnet::Decoder;
using platform::telnet::Event;
using Kind = Event::Kind;

// The command bytes are written out as numbers here, so the expected sequences do not depend on
// the codec's own constants.
constexpr std::uint8_t IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250, SE = 240,
                       NOP = 241, GA = 249;

Event Neg(std::uint8_t verb, std::uint8_t option) {
    return Event{Kind::Negotiation, verb, option, {}};
}
// The payload is what stands between the option byte and the closing IAC SE, with doubled FF bytes
// already reduced to one. It starts with the command byte, where there is one.
Event Sub(std::uint8_t option, Bytes payload) {
    return Event{Kind::Subnegotiation, 0, option, std::move(payload)};
}

TEST(TelnetEncode, RequestsAndEscapes) {
    struct Case {
        const char* name;
        Bytes got;
        Bytes want;
    };
    // AppendEscaped adds to its output, so each case starts from an empty buffer to see its own
    // bytes alone.
    const auto escaped = [](Bytes in) {
        Bytes out;
        platform::telnet::AppendEscaped(in, out);
        return out;
    };
    const auto request = [](ComPortCommand c, Bytes v) {
        return platform::telnet::ComPortRequest(c, v);
    };
    // Rates go out as four bytes, highest first: 2400 is 0x0960, giving 0, 0, 0x09, 0x60. The rate
    // 255 ends in FF, which is doubled, so three IAC bytes stand in a row: two make up the data
    // byte and the third belongs to the closing IAC SE. Without the doubling, a receiver would
    // take the value's last byte for the start of a command.
    const Case cases[] = {
        {"plain data", escaped({0x10, 0x5B, 0x01}), {0x10, 0x5B, 0x01}},
        {"FF doubled", escaped({0xFF, 0x00, 0xFF, 0xFF}), {IAC, IAC, 0x00, IAC, IAC, IAC, IAC}},
        {"nothing", escaped({}), {}},
        {"will com port", platform::telnet::Negotiation(WILL, 44), {IAC, WILL, 44}},
        {"do binary", platform::telnet::Negotiation(DO, 0), {IAC, DO, 0}},
        {"2400 baud",
         request(ComPortCommand::SetBaudRate, platform::telnet::BaudValue(2400)),
         {IAC, SB, 44, 1, 0, 0, 0x09, 0x60, IAC, SE}},
        {"14400 baud",
         request(ComPortCommand::SetBaudRate, platform::telnet::BaudValue(14400)),
         {IAC, SB, 44, 1, 0, 0, 0x38, 0x40, IAC, SE}},
        {"255 baud: FF in the value doubled",
         request(ComPortCommand::SetBaudRate, platform::telnet::BaudValue(255)),
         {IAC, SB, 44, 1, 0, 0, 0, IAC, IAC, IAC, SE}},
        {"7 data bits", request(ComPortCommand::SetDataSize, {7}), {IAC, SB, 44, 2, 7, IAC, SE}},
        {"even parity", request(ComPortCommand::SetParity, {3}), {IAC, SB, 44, 3, 3, IAC, SE}},
        {"1.5 stop bits", request(ComPortCommand::SetStopSize, {3}), {IAC, SB, 44, 4, 3, IAC, SE}},
        {"DTR off", request(ComPortCommand::SetControl, {9}), {IAC, SB, 44, 5, 9, IAC, SE}},
        {"break on", request(ComPortCommand::SetControl, {5}), {IAC, SB, 44, 5, 5, IAC, SE}},
        {"purge both", request(ComPortCommand::PurgeData, {3}), {IAC, SB, 44, 12, 3, IAC, SE}},
        {"line-state mask",
         request(ComPortCommand::SetLineStateMask, {0x1E}),
         {IAC, SB, 44, 10, 0x1E, IAC, SE}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The dropped count covers subnegotiations that were given up because they were broken off or too
// long. One that merely has not ended yet is not counted, as the row truncated at the end shows.
struct DecodeCase {
    const char* name;
    Bytes in;
    Bytes data;
    std::vector<Event> events;
    std::size_t dropped = 0;
};

class TelnetDecode : public ::testing::TestWithParam<DecodeCase> {};

// The same result whether the bytes come whole, one by one, or cut in two at any point.
TEST_P(TelnetDecode, WholeSplitAndByteByByte) {
    const DecodeCase& c = GetParam();
    // Entry 0 stays empty and means one whole feed, entry 1 collects each inner position for the
    // byte-by-byte run, and the entries added after them hold a single cut each. Three input bytes
    // give {}, {1, 2}, {1} and {2}.
    std::vector<std::vector<std::size_t>> cuts{{}, {}};
    for (std::size_t i = 1; i < c.in.size(); ++i) {
        cuts[1].push_back(i);
        cuts.push_back({i});
    }
    for (const auto& at : cuts) {
        // The decoder keeps its place in a sequence and its dropped count between feeds, so each
        // way of cutting needs a new one.
        Decoder d;
        Bytes data;
        std::vector<Event> events;
        std::size_t from = 0;
        for (const std::size_t cut : at) {
            d.Feed(std::span(c.in).subspan(from, cut - from), data, events);
            from = cut;
        }
        // Feeds what follows the last cut, or the whole input when there are no cuts. The results
        // of the pieces gather in the same two containers, so they can be compared with the result
        // of the whole.
        d.Feed(std::span(c.in).subspan(from), data, events);
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(at.size()) + " cuts from " +
                     (at.empty() ? std::string("-") : std::to_string(at.front())));
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(d.Dropped(), c.dropped);
    }
}

// One byte more than a payload may hold. The first kMaxSubnegotiation bytes fit and the last one
// breaks the limit.
const Bytes kLong(Decoder::kMaxSubnegotiation + 1, 0x41);

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// When a subnegotiation breaks off, its collected bytes are lost but decoding goes on at once.
// With kLong the byte past the limit comes out as data, the IAC SE behind it is then a command
// without meaning, and 0x7E is data again, which gives {0x41, 0x7E}. In the row at the limit, the
// doubled FF is the byte too many and comes out as a single 0xFF. A WILL inside a subnegotiation
// ends it and is still reported as a negotiation, while an IAC followed by 0x30 ends it and both
// bytes vanish.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TelnetDecode,
    ::testing::Values(
        DecodeCase{"plain data", {0x68, 0x03, 0x03, 0x68}, {0x68, 0x03, 0x03, 0x68}, {}},
        DecodeCase{"doubled FF is one data byte", {0x01, IAC, IAC, 0x02}, {0x01, 0xFF, 0x02}, {}},
        DecodeCase{"server greeting of a serial server",
                   {IAC, WILL, 3,  IAC, DO,  3,    IAC, WILL, 1,  IAC, DONT,
                    1,   IAC,  DO, 0,   IAC, WILL, 0,   IAC,  DO, 44},
                   {},
                   {Neg(WILL, 3), Neg(DO, 3), Neg(WILL, 1), Neg(DONT, 1), Neg(DO, 0), Neg(WILL, 0),
                    Neg(DO, 44)}},
        DecodeCase{"refusals", {IAC, WONT, 0, IAC, DONT, 44}, {}, {Neg(WONT, 0), Neg(DONT, 44)}},
        DecodeCase{"baud answer between data",
                   {0x41, IAC, SB, 44, 101, 0, 0, 0x38, 0x40, IAC, SE, 0x42},
                   {0x41, 0x42},
                   {Sub(44, {101, 0, 0, 0x38, 0x40})}},
        DecodeCase{"FF inside an answer",
                   {IAC, SB, 44, 101, 0, 0, 0, IAC, IAC, IAC, SE},
                   {},
                   {Sub(44, {101, 0, 0, 0, 0xFF})}},
        DecodeCase{"line state and modem state",
                   {IAC, SB, 44, 106, 0x10, IAC, SE, IAC, SB, 44, 107, 0x11, IAC, SE},
                   {},
                   {Sub(44, {106, 0x10}), Sub(44, {107, 0x11})}},
        DecodeCase{"commands without meaning vanish",
                   {0x01, IAC, NOP, 0x02, IAC, GA, IAC, SE},
                   {0x01, 0x02},
                   {}},
        DecodeCase{"empty subnegotiation", {IAC, SB, 44, IAC, SE}, {}, {Sub(44, {})}},
        DecodeCase{"subnegotiation cut by a command",
                   {IAC, SB, 44, 101, 0, IAC, WILL, 1, 0x55},
                   {0x55},
                   {Neg(WILL, 1)},
                   1},
        DecodeCase{"subnegotiation cut by data after IAC",
                   {IAC, SB, 44, 101, IAC, 0x30, 0x55},
                   {0x55},
                   {},
                   1},
        DecodeCase{"overlong subnegotiation: the rest is data",
                   Concat({{IAC, SB, 44}, kLong, {IAC, SE, 0x7E}}),
                   {0x41, 0x7E},
                   {},
                   1},
        DecodeCase{
            "overlong with doubled FF at the limit",
            Concat({{IAC, SB, 44}, Bytes(Decoder::kMaxSubnegotiation, 0x41), {IAC, IAC, 0x7E}}),
            {0xFF, 0x7E},
            {},
            1},
        DecodeCase{"truncated at the end: nothing yet", {0x01, IAC, SB, 44, 101, 0}, {0x01}, {}},
        DecodeCase{"lone IAC at the end", {0x01, IAC}, {0x01}, {}},
        DecodeCase{"verb at the end", {IAC, DO}, {}, {}}),
    [](const ::testing::TestParamInfo<DecodeCase>& param) {
        // GoogleTest wants test names of letters, digits and underscores that are unique within
        // the suite, so "lone IAC at the end" becomes "lone_IAC_at_the_end". Two names that differ
        // just in punctuation would collide.
        std::string n = param.param.name;
        for (char& ch : n) {
            // The cast matters because isalnum is undefined for negative values other than EOF,
            // which a signed char can hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

TEST(TelnetDecode, TruncatedSequenceFinishesWithTheNextPiece) {
    Decoder d;
    Bytes data;
    std::vector<Event> events;
    // The piece ends right after the command byte, in the middle of a subnegotiation, so nothing
    // may be reported until the value and the IAC SE arrive.
    d.Feed(Bytes{IAC, SB, 44, 105}, data, events);
    EXPECT_TRUE(events.empty());
    d.Feed(Bytes{8, IAC, SE, 0x33}, data, events);
    EXPECT_EQ(events, std::vector<Event>{Sub(44, {105, 8})});
    EXPECT_EQ(data, Bytes{0x33});
    const auto reply = platform::telnet::AsComPortReply(events.front());
    ASSERT_TRUE(reply);
    // A server answers with the request's code plus 100, so 105 is the answer to SetControl, which
    // goes out as 5.
    EXPECT_EQ(reply->command, ComPortCommand::SetControl);
    EXPECT_EQ(reply->value, Bytes{8});
}

// Each refusal breaks one condition: the code is a request's and not an answer's, the option is
// not 44, the command byte is absent, the code is too high, or the event is a negotiation. The
// upper limit is tested from both sides, as 112 is accepted as PurgeData (12 + 100) and 113 is
// not.
TEST(TelnetDecode, OnlyServerAnswersOfTheComPortOptionAreReplies) {
    EXPECT_FALSE(platform::telnet::AsComPortReply(Sub(44, {1, 0, 0, 9, 0x60})));  // a request
    EXPECT_FALSE(platform::telnet::AsComPortReply(Sub(24, {100})));               // other option
    EXPECT_FALSE(platform::telnet::AsComPortReply(Sub(44, {})));
    EXPECT_FALSE(platform::telnet::AsComPortReply(Sub(44, {113})));  // beyond the last command
    EXPECT_FALSE(platform::telnet::AsComPortReply(Neg(DO, 44)));
    const auto purge = platform::telnet::AsComPortReply(Sub(44, {112, 3}));
    ASSERT_TRUE(purge);
    EXPECT_EQ(purge->command, ComPortCommand::PurgeData);
}

}  // namespace
