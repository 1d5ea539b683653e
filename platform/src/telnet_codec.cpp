/*
 * Builds the telnet sequences a client sends and takes a received byte stream apart again. The
 * builders keep no state; the decoder is a state machine that moves one byte at a time, and its
 * state, pending verb and half-read subnegotiation last from one Feed call to the next. Plain
 * bytes and finished events go to separate vectors, so their order relative to each other is not
 * kept. AsComPortReply then picks the COM port answers out of those events.
 */
#include "telnet_codec.hpp"

namespace platform::telnet {

void AppendEscaped(std::span<const std::uint8_t> data, Bytes& out) {
    for (const std::uint8_t b : data) {
        out.push_back(b);
        // A single 0xFF would be read as the start of a command.
        if (b == kIac) out.push_back(kIac);
    }
}

Bytes Negotiation(std::uint8_t verb, std::uint8_t option) {
    return {kIac, verb, option};
}

Bytes ComPortRequest(ComPortCommand command, std::span<const std::uint8_t> value) {
    // Only the value is escaped; the IAC bytes that frame it must stay single. SetBaudRate with
    // 9600 gives FF FA 2C 01 00 00 25 80 FF F0.
    Bytes out{kIac, kSb, kOptComPort, static_cast<std::uint8_t>(command)};
    AppendEscaped(value, out);
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

Bytes BaudValue(std::uint32_t baud) {
    // Each cast keeps the low 8 bits: 115200 is 0x0001C200 and gives 00 01 C2 00.
    return {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
            static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
}

std::optional<ComPortReply> AsComPortReply(const Event& event) {
    if (event.kind != Event::Kind::Subnegotiation || event.option != kOptComPort ||
        event.payload.empty()) {
        return std::nullopt;
    }
    const std::uint8_t code = event.payload.front();
    const auto last = static_cast<std::uint8_t>(ComPortCommand::PurgeData);
    // Accepts 100 to 112. The subtraction is done in int, so without the first test a code of 5
    // would become -95 and pass the second.
    if (code < kServerOffset || code - kServerOffset > last) return std::nullopt;
    return ComPortReply{static_cast<ComPortCommand>(code - kServerOffset),
                        Bytes(event.payload.begin() + 1, event.payload.end())};
}

// Sets the next state for the byte after an IAC, both in plain data and inside a broken
// subnegotiation. Both callers deal with a second IAC themselves, so b is never 255 here.
void Decoder::Command(std::uint8_t b) {
    // Relies on the four verbs being consecutive, 251 to 254.
    if (b >= kWill && b <= kDont) {
        verb_ = b;
        state_ = State::Verb;
    } else if (b == kSb) {
        state_ = State::SbOption;
    } else {
        // NOP, GA, AYT, a stray SE and the rest carry nothing for a serial line.
        state_ = State::Data;
    }
}

void Decoder::Feed(std::span<const std::uint8_t> in, Bytes& data, std::vector<Event>& events) {
    for (const std::uint8_t b : in) {
        switch (state_) {
            case State::Data:
                if (b == kIac) {
                    state_ = State::Iac;
                } else {
                    data.push_back(b);
                }
                break;
            case State::Iac:
                if (b == kIac) {
                    data.push_back(b);
                    state_ = State::Data;
                } else {
                    Command(b);
                }
                break;
            case State::Verb:
                events.push_back(Event{Event::Kind::Negotiation, verb_, b, {}});
                state_ = State::Data;
                break;
            case State::SbOption:
                // Replaces the whole event, which also clears the payload left behind by a
                // subnegotiation that grew too long.
                sb_ = Event{Event::Kind::Subnegotiation, 0, b, {}};
                state_ = State::SbData;
                break;
            case State::SbData:
                if (b == kIac) {
                    state_ = State::SbIac;
                } else if (sb_.payload.size() < kMaxSubnegotiation) {
                    sb_.payload.push_back(b);
                } else {
                    // The 65th payload byte ends up here: the 64 held bytes are never reported,
                    // and this one becomes data.
                    ++dropped_;
                    data.push_back(b);  // not a sequence we can hold: read on as data
                    state_ = State::Data;
                }
                break;
            case State::SbIac:
                if (b == kSe) {
                    events.push_back(std::move(sb_));
                    // A moved-from payload has no guaranteed content, so the event is reset.
                    sb_ = {};
                    state_ = State::Data;
                } else if (b == kIac && sb_.payload.size() < kMaxSubnegotiation) {
                    sb_.payload.push_back(b);
                    state_ = State::SbData;
                } else {
                    // IAC and a command inside a subnegotiation: the sequence was cut short.
                    ++dropped_;
                    sb_ = {};
                    // True only when the payload is already full, since the branch above takes an
                    // escaped 0xFF while there is room.
                    if (b == kIac) {
                        data.push_back(b);
                        state_ = State::Data;
                    } else {
                        // The byte still counts as a command: after IAC SB 44 101, IAC WILL 1
                        // drops the subnegotiation but reports the negotiation.
                        Command(b);
                    }
                }
                break;
        }
    }
}

}  // namespace platform::telnet
