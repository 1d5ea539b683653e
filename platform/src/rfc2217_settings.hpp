#pragma once

// The settings exchange of the telnet COM port control option (RFC 2217): which requests bring
// the server's port to a settings record, and which answer each request waits for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_device.hpp"
#include "telnet_codec.hpp"

namespace platform::network::rfc2217 {

/// What a setting waits for: one slot per kind of answer the server gives.
enum class Slot : std::uint8_t { Baud, DataSize, Parity, StopSize, Dtr, Rts, Break, Purge, Count };
constexpr std::size_t kSlots = static_cast<std::size_t>(Slot::Count);

/// The slot a server's answer fills; SET-CONTROL answers are told apart by their value.
std::optional<Slot> SlotOf(const telnet::ComPortReply& r);

/// Modem lines, break and purging: a server without such lines may leave them unanswered.
bool Optional(Slot slot);

/// One request and the value the server's answer carries when it takes the request.
struct Ask {
    Slot slot;
    telnet::Bytes request;
    telnet::Bytes value;
};

/// The requests that bring the server's port from `was` to s; every setting when `was` is
/// unknown.
std::vector<Ask> SettingsAsks(const LineSettings& s, const std::optional<LineSettings>& was);

/// A control request (break, purging) with the value of its answer.
Ask ControlAsk(Slot slot, telnet::ComPortCommand command, std::uint8_t value);

/// "2400 baud", "7 data bits", ... for messages.
std::string Describe(Slot slot, const LineSettings& s);

}  // namespace platform::network::rfc2217
