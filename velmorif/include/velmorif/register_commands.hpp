#pragma once

// Command bytes and text commands of the meter register, as the meter interface sends them and
// the simulated register answers them. Stands on its own (standard headers only).

#include <cstdint>
#include <string_view>

namespace velmorif::command {

// The plain set: the command byte is the first payload byte.
inline constexpr std::uint8_t kGetFactoryID = 0x01;
inline constexpr std::uint8_t kSetFactoryID = 0x02;  ///< identifier, 00
inline constexpr std::uint8_t kGetMeterID = 0x03;
inline constexpr std::uint8_t kSetMeterID = 0x04;  ///< identifier, 00
inline constexpr std::uint8_t kGetText = 0x07;
inline constexpr std::uint8_t kSetText = 0x08;  ///< text, 00
inline constexpr std::uint8_t kGetAMRdigits = 0x09;
inline constexpr std::uint8_t kSetAMRdigits = 0x0A;  ///< digits, no closing 00
inline constexpr std::uint8_t kGetIndexUnit = 0x0B;
inline constexpr std::uint8_t kSetIndexUnit = 0x0C;  ///< unit byte

/// First payload byte of the prefixed set; the command byte follows it.
inline constexpr std::uint8_t kPrefix = 0xFD;

// The prefixed set: the byte after FD.
inline constexpr std::uint8_t kGetSealStatus = 0x00;
inline constexpr std::uint8_t kSealClose = 0x01;  ///< argument kSealCloseArgument
inline constexpr std::uint8_t kGetMetersizeVPRin = 0x02;
inline constexpr std::uint8_t kSetMetersizeVPRin = 0x03;     ///< 4 VPR bytes, meter size, 00
inline constexpr std::uint8_t kGetFactoryCorrection = 0x08;  ///< caller's value as decimal text
inline constexpr std::uint8_t kSetFactoryCorrection = 0x09;  ///< correction byte
inline constexpr std::uint8_t kGetFieldcorrection = 0x0A;    ///< caller's value as decimal text
inline constexpr std::uint8_t kSetFieldcorrection = 0x0B;    ///< correction byte
inline constexpr std::uint8_t kGetPulseOutput = 0x0E;
inline constexpr std::uint8_t kSetPulseOutput = 0x0F;  ///< pulse-output byte
inline constexpr std::uint8_t kGetDateTime = 0x10;     ///< argument kGetDateTimeArgument
inline constexpr std::uint8_t kSetDateTime = 0x11;     ///< 14 clock digits, 00
inline constexpr std::uint8_t kGetAngle = 0x12;        ///< argument kDisplayAngle
inline constexpr std::uint8_t kGetDisplayMode = 0x14;
inline constexpr std::uint8_t kSetDisplayMode = 0x15;  ///< display mode byte
inline constexpr std::uint8_t kReadTestRecord = 0x1A;
inline constexpr std::uint8_t kTestMode = 0x1B;  ///< kTestModeStart or kTestModeStop

// Argument bytes.
inline constexpr std::uint8_t kSealCloseArgument = 0x01;
/// The clock read carries a CR of its own, before the frame's closing CR.
inline constexpr std::uint8_t kGetDateTimeArgument = 0x0D;
inline constexpr std::uint8_t kTestModeStart = 0x01;
inline constexpr std::uint8_t kTestModeStop = 0x00;
/// Display modes: the billing display, and the angle display the angle read echoes.
inline constexpr std::uint8_t kDisplayBilling = 0x01;
inline constexpr std::uint8_t kDisplayAngle = 0x06;

// Text commands, sent with a closing CR and answered by text up to a CR.
inline constexpr std::string_view kVersion = "SW?vers";
inline constexpr std::string_view kSealOpen = "SW!seal";
inline constexpr std::string_view kOperatingMode = "SW?imod";

}  // namespace velmorif::command
