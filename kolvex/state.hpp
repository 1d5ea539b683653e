#pragma once

// The one process-wide state of the link library. Every export reads and changes it; hosts call
// from one thread at a time, so nothing here is locked. It is constant-initialised (no code runs
// at load) and holds only fixed-size members, so no call allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "platform/clock.hpp"
#include "platform/serial_device.hpp"

namespace kolvex {

/// The version number GetDLLVersion returns and the trace header prints.
constexpr std::int32_t kVersion = 6;

/// Room for the longest trace block: the SendData block with 1024 bytes sent and 600 received as
/// hex text (2048 + 1200 characters) and its fixed lines. Appends cut at the end all the same.
constexpr std::size_t kTraceBufferSize = 4096;

/// Room for one formatted debug output (parameter blocks, progress lines); longer texts are cut.
constexpr std::size_t kScratchSize = 4096;

/// Room for the reason of the last failed port operation (cut at its end).
constexpr std::size_t kLastErrorSize = 256;

/// Description texts of InitSchicht2: at most 52 characters and a terminator each.
constexpr std::size_t kDescTextSize = 53;

/// Index of each description text, in the order the InitSchicht2 trace prints them.
enum DescText : std::size_t {
    kDescBit0 = 0,  // bits 0 to 7 at kDescBit0 + n
    kDescSendMode = 8,
    kDescRepetitions = 9,
    kDescTimeout = 10,
    kDescCount = 11,
};

/// Bytes one read of the port may take; a long frame arrives in a few reads, not one per byte.
constexpr std::size_t kReadAheadSize = 256;

/// Bytes read from the port and not yet handed to a reception. They stand where the driver's
/// receive buffer would keep them: discarding the port's buffers and closing it drops them.
struct ReadAhead {
    std::array<std::uint8_t, kReadAheadSize> bytes{};
    std::size_t next = 0;  ///< the next byte to hand out
    std::size_t end = 0;   ///< one past the last byte read
};

/// Settings record as the library starts with it: all fields zero (no rate, no lines).
constexpr platform::LineSettings kZeroSettings{
    0, 0, platform::Parity::None, platform::StopBits::One, false, false};

struct LibraryState {
    // --- Port and line control ---
    /// The open port, or none.
    std::unique_ptr<platform::SerialDevice> port;
    /// Received bytes read ahead from the port.
    ReadAhead readAhead;
    /// The library's copy of the port's settings: read before each change, applied whole.
    platform::LineSettings settings = kZeroSettings;
    /// Read-out head mode in use: CloseCom signs off with "/", InitCom opens head-off.
    bool auslesekopf = false;
    /// The first transmission waits until more than warmupMs passed since warmupStart.
    bool warmupArmed = false;
    std::uint32_t warmupMs = 0;
    std::uint32_t warmupStart = 0;  ///< tick of the successful SetKopfOn
    bool optoOn = false;            ///< SwitchOpto on: SetKopfOn/SetKopfOff refuse with -1
    bool optoHeader = false;        ///< each TC 176 exchange starts with the opto header
    /// Why the last port operation failed: device and system reason (Kolvex_LastErrorText).
    std::array<char, kLastErrorSize> lastError{};

    // --- Link configuration (InitSchicht2) ---
    std::uint8_t aFeld = 0;     ///< slave address; 255 send only, 254 any address accepted
    std::uint8_t lastMode = 0;  ///< Mode last decoded; decoding happens only on a change
    bool quelmo = false;        ///< bit 0: C-field always A3
    bool iecOrder = false;      ///< bit 1: C-field before A-field (else Temex order)
    bool zvei = false;          ///< bit 2: ZVEI text protocol (else TC 176 frames)
    bool transparent = false;   ///< bit 3: Transparentmode
    bool delayOn = false;       ///< bit 4: Delayzeit switch
    std::uint32_t delayMs = 0;  ///< Delayzeit: quiet time between a reception and a send
    bool traceOn = true;        ///< bit 5: trace blocks are written
    bool fcbAuto = false;       ///< bit 6
    bool fcbSet = false;        ///< bit 7; the FCB is sent as 1 only when !fcbAuto && fcbSet
    std::int32_t timeout = 55;  ///< last InitPara.Timeout; only zero or not matters
    bool sendOnly = false;      ///< no reception after a transmission
    std::uint32_t wiederholungsrate = 2;  ///< repetitions after a failed first attempt
    std::array<std::array<char, kDescTextSize>, kDescCount> descTexts{};

    // --- Framed link services ---
    std::uint32_t lastReceptionTick = 0;  ///< set after each exchange SendData makes

    // --- Trace ---
    std::array<char, kTraceBufferSize> traceBuffer{};  ///< always zero-terminated
    std::size_t traceLength = 0;
    std::array<char, kScratchSize> scratch{};  ///< formatting room for single debug outputs
};

/// The library state.
LibraryState& State();

/// The local date and time (for the trace header).
std::tm LocalTimeNow();

/// The frame-count bit as sent: 1 only when bit 6 is clear and bit 7 set.
inline bool FcbBit() {
    return !State().fcbAuto && State().fcbSet;
}

/// Milliseconds that bitTimes bits take at baud (integer division: 33 bits are 13 ms at 2400).
/// A rate of 0 counts as 300 baud, the slowest the library sets, so the guard never shortens a
/// quiet time.
constexpr std::uint32_t BitTimesMs(std::uint32_t bitTimes, std::uint32_t baud) {
    return bitTimes * 1000 / (baud != 0 ? baud : 300);
}

/// Runs an export's body; anything thrown becomes onError, so no exception leaves the library.
template <class R, class F>
R Boundary(R onError, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return onError;
    }
}

/// For exports without a result.
template <class F>
void Boundary(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

namespace testing {

/// Routes the port layer to other devices and another clock (null: the real ones again).
void UseDevices(platform::SerialDeviceFactory* devices, platform::Clock* clock);
/// Fixes the local date and time the trace header prints (null: the real local time).
void UseLocalTime(const std::tm* fixed);
/// Closes any open port (without line changes) and puts every field back to its initial value.
void ResetState();

}  // namespace testing

}  // namespace kolvex
