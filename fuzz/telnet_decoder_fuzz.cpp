// The telnet / COM port control decoder over a server's byte stream, which is untrusted: any
// stream, cut into pieces anywhere, decodes as it does in one piece, holds no more than its
// limit, and never yields more data than came in. What this side encodes decodes back exactly.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "telnet_codec.hpp"

namespace {

namespace telnet = platform::telnet;
using telnet::Bytes;
using telnet::Decoder;
using telnet::Event;

constexpr std::uint8_t kNop = 241;
constexpr auto kLastCommand = static_cast<std::uint8_t>(telnet::ComPortCommand::PurgeData);

Bytes ToBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

void CheckEvents(const std::vector<Event>& events) {
    for (const Event& e : events) {
        FUZZ_CHECK(e.payload.size() <= Decoder::kMaxSubnegotiation);
        if (e.kind == Event::Kind::Negotiation) {
            FUZZ_CHECK(e.verb >= telnet::kWill && e.verb <= telnet::kDont && e.payload.empty());
        }
        if (const auto reply = telnet::AsComPortReply(e)) {
            FUZZ_CHECK(e.option == telnet::kOptComPort);
            FUZZ_CHECK(reply->value.size() + 1 == e.payload.size());
        }
    }
}

// A server's stream, fed whole and in pieces whose sizes the input chooses.
void Stream(fuzz::Input& in) {
    std::vector<std::size_t> pieces(in.Byte() % 8);
    for (std::size_t& p : pieces) p = in.Byte();  // 0: all that is left
    const Bytes stream = ToBytes(in.Rest());

    Decoder whole;
    Bytes wholeData;
    std::vector<Event> wholeEvents;
    whole.Feed(stream, wholeData, wholeEvents);
    FUZZ_CHECK(wholeData.size() <= stream.size());
    // Every event takes at least three bytes of the stream (IAC verb option).
    FUZZ_CHECK(wholeEvents.size() * 3 <= stream.size());
    CheckEvents(wholeEvents);

    Decoder cut;
    Bytes cutData;
    std::vector<Event> cutEvents;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        std::size_t n = stream.size() - at;
        if (!pieces.empty() && pieces[i % pieces.size()] != 0) {
            n = std::min(n, pieces[i % pieces.size()]);
        }
        cut.Feed(std::span(stream).subspan(at, n), cutData, cutEvents);
        at += n;
    }
    FUZZ_CHECK(cutData == wholeData);
    FUZZ_CHECK(cutEvents == wholeEvents);
    FUZZ_CHECK(cut.Dropped() == whole.Dropped());

    // Whatever came before, a well-formed answer that follows is read: no state sticks.
    const Bytes sync{telnet::kIac, kNop, telnet::kIac, telnet::kSe};
    const std::uint8_t value = 3;
    const Bytes answer = telnet::ComPortRequest(
        static_cast<telnet::ComPortCommand>(telnet::kServerOffset + kLastCommand), {&value, 1});
    std::vector<Event> after;
    whole.Feed(sync, wholeData, after);
    after.clear();
    whole.Feed(answer, wholeData, after);
    FUZZ_CHECK(after.size() == 1 && telnet::AsComPortReply(after.front()));
}

// What this side sends, as a server would echo it: data with 0xFF, a negotiation and a COM port
// request decode back to the same data and events.
void RoundTrip(fuzz::Input& in) {
    const std::uint8_t verb = static_cast<std::uint8_t>(telnet::kWill + in.Byte() % 4);
    const std::uint8_t option = in.Byte();
    // A request of this side, or the answer a server gives to one.
    const bool answer = in.Flag();
    const auto command = static_cast<std::uint8_t>(in.Byte() % (kLastCommand + 1) +
                                                   (answer ? telnet::kServerOffset : 0));
    const Bytes value = ToBytes(in.Chunk8());
    const Bytes before = ToBytes(in.Chunk8());
    const Bytes after = ToBytes(in.Rest());

    Bytes wire;
    telnet::AppendEscaped(before, wire);
    const Bytes negotiation = telnet::Negotiation(verb, option);
    wire.insert(wire.end(), negotiation.begin(), negotiation.end());
    const Bytes request =
        telnet::ComPortRequest(static_cast<telnet::ComPortCommand>(command), value);
    wire.insert(wire.end(), request.begin(), request.end());
    telnet::AppendEscaped(after, wire);

    Decoder d;
    Bytes data;
    std::vector<Event> events;
    d.Feed(wire, data, events);
    CheckEvents(events);
    FUZZ_CHECK(!events.empty() &&
               events.front() == (Event{Event::Kind::Negotiation, verb, option, {}}));
    if (value.size() + 1 > Decoder::kMaxSubnegotiation) {
        FUZZ_CHECK(d.Dropped() == 1 && events.size() == 1);
        return;
    }
    Bytes payload{command};
    payload.insert(payload.end(), value.begin(), value.end());
    FUZZ_CHECK(d.Dropped() == 0 && events.size() == 2);
    FUZZ_CHECK(events[1] == (Event{Event::Kind::Subnegotiation, 0, telnet::kOptComPort, payload}));
    Bytes sent = before;
    sent.insert(sent.end(), after.begin(), after.end());
    FUZZ_CHECK(data == sent);
    const auto reply = telnet::AsComPortReply(events[1]);
    FUZZ_CHECK(reply.has_value() == answer);
    if (reply) FUZZ_CHECK(reply->value == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    if (in.Byte() % 2 == 0) {
        Stream(in);
    } else {
        RoundTrip(in);
    }
    return 0;
}
