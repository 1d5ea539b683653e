#pragma once

// Telnet framing and the COM port control option (RFC 854, RFC 2217) as pure functions over
// bytes: what a network serial port sends, and a decoder for what a server sends back. The
// decoder takes untrusted input in pieces of any size and never grows without bound.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::telnet {

using Bytes = std::vector<std::uint8_t>;

// Telnet commands (RFC 854).
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;

// Options this side speaks.
constexpr std::uint8_t kOptBinary = 0;
constexpr std::uint8_t kOptSuppressGoAhead = 3;
constexpr std::uint8_t kOptComPort = 44;

/// COM port control commands as the client sends them; the server answers with the same
/// command plus kServerOffset.
enum class ComPortCommand : std::uint8_t {
    Signature = 0,
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
};
constexpr std::uint8_t kServerOffset = 100;

// Values of the COM port commands.
namespace value {
constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4,
                       kParitySpace = 5;
constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
constexpr std::uint8_t kBreakOn = 5, kBreakOff = 6;
constexpr std::uint8_t kDtrOn = 8, kDtrOff = 9;
constexpr std::uint8_t kRtsOn = 11, kRtsOff = 12;
constexpr std::uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;
// Line-state bits (NOTIFY-LINESTATE).
constexpr std::uint8_t kLineOverrun = 0x02, kLineParity = 0x04, kLineFraming = 0x08,
                       kLineBreak = 0x10;
// Modem-state delta bits (NOTIFY-MODEMSTATE).
constexpr std::uint8_t kDeltaCts = 0x01, kDeltaDsr = 0x02, kTrailingRing = 0x04, kDeltaDcd = 0x08;
}  // namespace value

/// Appends data bytes to out with every 0xFF doubled.
void AppendEscaped(std::span<const std::uint8_t> data, Bytes& out);

/// IAC verb option, e.g. IAC WILL 44.
Bytes Negotiation(std::uint8_t verb, std::uint8_t option);

/// IAC SB 44 command value... IAC SE, with 0xFF in the value doubled.
Bytes ComPortRequest(ComPortCommand command, std::span<const std::uint8_t> value);

/// The four big-endian bytes of a SET-BAUDRATE value.
Bytes BaudValue(std::uint32_t baud);

/// What the decoder found besides data.
struct Event {
    enum class Kind : std::uint8_t { Negotiation, Subnegotiation };
    Kind kind = Kind::Negotiation;
    std::uint8_t verb = 0;  ///< WILL, WONT, DO, DONT (negotiations only)
    std::uint8_t option = 0;
    Bytes payload;  ///< subnegotiation bytes after the option, unescaped
    bool operator==(const Event&) const = default;
};

/// A server's answer to a COM port command.
struct ComPortReply {
    ComPortCommand command;  ///< the client's command it answers (offset removed)
    Bytes value;
};

/// Reads a subnegotiation event as a COM port answer; nothing when it is not one.
std::optional<ComPortReply> AsComPortReply(const Event& event);

/// Splits a server's byte stream into data and telnet events. Keeps state between calls, so
/// a sequence may arrive split at any byte. A subnegotiation longer than kMaxSubnegotiation
/// bytes, or one broken by IAC and a byte other than SE or IAC, is dropped and what follows is
/// read afresh as data or commands, so no input can stall the stream or make the decoder grow.
class Decoder {
  public:
    static constexpr std::size_t kMaxSubnegotiation = 64;

    /// Appends the data bytes of in to data and the events to events.
    void Feed(std::span<const std::uint8_t> in, Bytes& data, std::vector<Event>& events);
    /// Subnegotiations dropped as malformed or too long so far.
    std::size_t Dropped() const { return dropped_; }

  private:
    enum class State : std::uint8_t { Data, Iac, Verb, SbOption, SbData, SbIac };
    void Command(std::uint8_t b);
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    Event sb_{};
    std::size_t dropped_ = 0;
};

}  // namespace platform::telnet
