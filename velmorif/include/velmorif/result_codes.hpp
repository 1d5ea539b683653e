#pragma once

// Result codes of the meter interface and the texts GetErrorMessage gives for them. Stands on its
// own (standard headers only), so the simulated register, tests and fuzz targets include it
// without the rest of the library.

#include <cstdint>
#include <string_view>

namespace velmorif::results {

// Codes that come from the meter's status byte. A status may hold any value 0 to 255 and is
// returned unchanged, so a meter status 96 to 99 reads like the library's own codes.

/// No valid answer: the meter's status 0, or bytes that never became a frame.
inline constexpr std::int32_t kNoAnswer = 0;
/// Success (also the library's own).
inline constexpr std::int32_t kOk = 1;
/// The command is known but could not be executed (its arguments are not well formed).
inline constexpr std::int32_t kCannotExecute = 2;
/// The command bytes name no command.
inline constexpr std::int32_t kUnknownCommand = 3;
inline constexpr std::int32_t kUnknownControlPattern = 4;
inline constexpr std::int32_t kFrameReceived = 252;
inline constexpr std::int32_t kMessageCorrupted = 253;
inline constexpr std::int32_t kWaitStatus = 254;
inline constexpr std::int32_t kNotUnderstood = 255;

// Codes the library makes itself.

/// A value out of range; PortInit's result when it closed the port on request.
inline constexpr std::int32_t kOutOfRange = 96;
inline constexpr std::int32_t kPortClosedOnRequest = 96;
/// Send refused: a reply wait of the same object is running.
inline constexpr std::int32_t kStillWaiting = 97;
/// No answer in time.
inline constexpr std::int32_t kTimeout = 98;
/// The port is not open.
inline constexpr std::int32_t kPortNotOpen = 99;

// Texts. Meter codes read "ERR" and three digits, the library's own "Err" and two.

/// Code 0: this, the receive buffer as hex with a blank after each byte, then ")".
inline constexpr std::string_view kNoAnswerTextStart = "ERR 000: No Answer from meter (Status=0 / ";
inline constexpr std::string_view kNoAnswerTextEnd = ")";
/// Codes outside the table: this, the code in decimal, ": " and the last error description.
inline constexpr std::string_view kUnknownTextStart = "Unknown Error: ";
/// The legacy edition's texts for 0 and 98 (no hex dump, no time-out figure).
inline constexpr std::string_view kLegacyNoAnswerText = "ERR 000: No Answer from meter!";
inline constexpr std::string_view kLegacyTimeoutText = "Err 98: no answer from Tamblo";

/// A code of the table and its text.
struct CodeText {
    std::int32_t code;
    std::string_view text;
};

/// The codes with a fixed text: 1 (the empty text), 2 to 4, 96 to 99 and 252 to 255. Code 0 and
/// every other code have texts built from the object's state (see above).
inline constexpr CodeText kFixedTexts[] = {
    {kOk, ""},
    {kCannotExecute, "ERR 002: Unable to execute!"},
    {kUnknownCommand, "ERR 003: Unknown command!"},
    {kUnknownControlPattern, "ERR 004: Unknown control Pattern!"},
    {kOutOfRange, "Err 96: Data out of range"},
    {kStillWaiting, "Err 97: still waiting for answer"},
    // Always the current edition's answer time-out, whichever wait timed out.
    {kTimeout, "Err 98: No Answer from Tamblo! (Timeout 5000 ms)"},
    {kPortNotOpen, "Err 99: Port not open"},
    {kFrameReceived, "ERR 252: Frame received! "},
    {kMessageCorrupted, "ERR 253: Message corrupted!"},
    {kWaitStatus, "ERR 254: Wait status!"},
    {kNotUnderstood, "ERR 255: Tamblo doesn't understand!"},
};

}  // namespace velmorif::results
