#pragma once

// The port layer the protocol code uses, in place of the system's serial calls. It works on the
// state's port and settings record; with no port open every operation fails and no descriptor
// is touched. Waits sleep to their deadline on the injected clock instead of spinning.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/serial_device.hpp"

namespace kolvex::port {

/// A one-byte read ends when no byte arrives within this time (100 ms per byte + 1000 ms).
constexpr std::uint32_t kReadByteTimeoutMs = 1100;
/// A write of n bytes may take 100 ms per byte plus 1000 ms.
constexpr std::uint32_t WriteTimeoutMs(std::size_t n) {
    return static_cast<std::uint32_t>(100 * n + 1000);
}

/// The devices ports are opened from, and the millisecond tick (both replaceable for tests).
platform::SerialDeviceFactory& Devices();
platform::Clock& ActiveClock();

/// Keeps text as the reason of the last failed port operation (cut to fit).
void NoteFailure(std::string_view text);
/// The kept reason, empty when nothing failed since the last successful open.
std::string_view LastFailure();

/// Opens port n as the state's port; false (and no port) when it cannot be opened.
/// Port numbers of 0 or less open nothing. Every failed device operation keeps its reason.
bool Open(int portNumber);
/// Closes the state's port; false when none was open.
bool Close();
bool IsOpen();
/// The open port's descriptor (a fake device may have none: -1); 0 when no port is open.
int Handle();

/// Reads the port's current settings into out (GetCommState); out is unchanged on failure.
bool ReadSettings(platform::LineSettings& out);
/// Applies a whole record to the port (SetCommState).
bool Apply(const platform::LineSettings& settings);
/// The same on the state's settings record.
bool ReadSettings();
bool ApplySettings();

/// Discards the receive and transmit buffers (PurgeComm).
void Discard();
/// One write of n bytes under the write time-out: 0 when all went out, otherwise the errno
/// (or -1 where none applies). Callers only test for zero.
std::int32_t WriteBlock(const void* bytes, std::size_t n);
/// Waits up to kReadByteTimeoutMs for one byte; false when none came or no port is open.
/// Takes whatever waits in one read of the device and hands it out byte by byte; bytes read
/// past a reply's end stay for the next reception unless a Discard drops them.
bool ReadByte(std::uint8_t& b);
/// Sets or releases break.
bool SetBreak(bool on);
/// Reads the settings into the state's record, sets its baud rate and applies it.
bool SetRegUartBaudrate(std::uint32_t baud);

/// Line states of the read-out head; only the DTR and RTS entries change.
void SetHeadOnLines(platform::LineSettings& s);   // DTR on, RTS off
void SetHeadOffLines(platform::LineSettings& s);  // DTR off, RTS on
/// 300 baud, 7 data bits, even parity, one stop bit: the read-out head's sign-off settings.
void Set300_7E1(platform::LineSettings& s);

/// The millisecond tick.
std::uint32_t Now();
/// Sleeps until more than ms milliseconds have passed since start (wrap-safe); returns the
/// milliseconds passed, as a busy loop on the tick would.
std::uint32_t WaitMoreThan(std::uint32_t start, std::uint32_t ms);
/// delaytime: waits more than ms from now; returns the milliseconds waited (> ms).
std::uint32_t Delay(std::uint32_t ms);

}  // namespace kolvex::port
