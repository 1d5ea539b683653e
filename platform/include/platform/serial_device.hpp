#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };
enum class StopBits : std::uint8_t { One, OneAndHalf, Two };

/// Settings record of an open port (termios line settings plus the DTR and RTS lines): read
/// whole, changed, applied whole.
struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    bool dtr = true;  ///< DTR asserted while the port is open
    bool rts = true;  ///< RTS asserted while the port is open
    bool operator==(const LineSettings&) const = default;
};

/// Line-error and modem-line counters of a device (TIOCGICOUNT); they only ever grow.
struct LineCounters {
    std::uint32_t cts = 0, dsr = 0, ring = 0, dcd = 0;
    std::uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
    bool operator==(const LineCounters&) const = default;
};

/// Why a device operation failed: the errno (0 when none applies) and a text that names the device.
struct DeviceError {
    int errnum = 0;
    std::string message;
};

/// One open serial port. Not thread-safe; used by the thread that opened it.
class SerialDevice {
  public:
    virtual ~SerialDevice() = default;
    /// The device path, for messages.
    virtual const std::string& Path() const = 0;
    /// Descriptor that becomes readable when input waits, or -1 (fakes: dispatched on every pass).
    virtual int PollFd() const = 0;
    /// Reads the device's current settings.
    virtual bool GetSettings(LineSettings& out, DeviceError& err) = 0;
    /// Applies a whole settings record; fails where the device cannot take it (e.g. 1.5 stop bits
    /// with other than 5 data bits). Devices without modem-control lines take DTR/RTS as done.
    virtual bool Apply(const LineSettings& settings, DeviceError& err) = 0;
    /// Number of received bytes waiting.
    virtual std::size_t Available() = 0;
    /// Takes up to max waiting bytes without blocking; returns how many.
    virtual std::size_t ReadAvailable(std::uint8_t* buf, std::size_t max) = 0;
    /// Waits at most timeout_ms for one byte; false when none came. A line whose far end hung
    /// up reads as a silent one: the wait sleeps to its end.
    virtual bool ReadByte(std::uint8_t& b, std::uint32_t timeout_ms) = 0;
    /// Waits at most timeout_ms for input, then takes up to max waiting bytes (at least one);
    /// 0 when none came. Same waits as ReadByte, fewer calls when bytes come together.
    virtual std::size_t ReadSome(std::uint8_t* buf, std::size_t max, std::uint32_t timeout_ms) {
        if (max == 0 || !ReadByte(buf[0], timeout_ms)) return 0;
        return 1 + ReadAvailable(buf + 1, max - 1);
    }
    /// For a caller that knows the next `want` bytes complete what it is reading (the rest of
    /// a frame whose length it has read): waits until want bytes wait, gap_ms pass without a
    /// new byte, or limit_ms pass in all, then takes up to max waiting bytes. quiet tells that
    /// the wait ended without them: the line fell silent (or the limit passed) after the bytes
    /// returned, so the caller's next read would time out at once. A device that cannot let the
    /// driver gather waits as ReadSome does, which hands bytes out as they come.
    virtual std::size_t ReadGathered(std::uint8_t* buf, std::size_t max, std::size_t want,
                                     std::uint32_t gap_ms, std::uint32_t limit_ms, bool& quiet) {
        (void)want;
        const std::size_t n = ReadSome(buf, max, gap_ms < limit_ms ? gap_ms : limit_ms);
        quiet = n == 0;
        return n;
    }
    /// Writes all n bytes, giving the line at most timeout_ms to take them. With drain, also
    /// waits (within the same limit) until they have left the output queue.
    virtual bool Write(const std::uint8_t* data, std::size_t n, std::uint32_t timeout_ms,
                       bool drain, DeviceError& err) = 0;
    /// Waits at most timeout_ms until every byte written has left the device (the transmitter,
    /// not only the queue), so that a following Discard cuts none of them. Devices whose bytes
    /// are gone once written have nothing to wait for.
    virtual bool Drain(std::uint32_t timeout_ms, DeviceError& err) {
        (void)timeout_ms;
        (void)err;
        return true;
    }
    /// Discards waiting input and/or queued output.
    virtual void Discard(bool input, bool output) = 0;
    /// Sets or releases the break condition.
    virtual bool SetBreak(bool on, DeviceError& err) = 0;
    /// Line-error and modem-line counters; false where the device keeps none.
    virtual bool Counters(LineCounters& out) = 0;
};

/// Opens serial devices by name.
class SerialDeviceFactory {
  public:
    virtual ~SerialDeviceFactory() = default;
    /// Opens the device named name exclusively, or returns null with the reason (errno ENOENT for
    /// a missing device or an empty name, EBUSY for one held elsewhere, EACCES, ...; message
    /// names the device).
    virtual std::unique_ptr<SerialDevice> Open(std::string_view name, DeviceError& err) = 0;
};

/// Device path of port n, for the entry points that name ports by number: the name NamePort
/// gave it in this process, else the environment variable COMn when set (COM3=/dev/ttyUSB0, or a
/// network port COM3=rfc2217://host:port or tcp://host:port), else /dev/ttyS(n-1). Empty for n of 0
/// or less.
std::string DevicePathForPort(int portNumber);

/// Names port n for this process only (thread-safe, the environment untouched), for hosts
/// that must reach a number-based entry point with a device path or address; an empty name
/// removes it.
void NamePort(int portNumber, std::string_view name);

/// The machine's ports by name: the name picks the device. A device path opens a local device
/// over termios (raw, exclusive, any baud rate); a name of the form rfc2217://host:port or
/// tcp://host:port (IPv6 literals in brackets) connects to a serial device server instead: the
/// same operations over the telnet COM port control option, or a raw byte stream whose line
/// settings are fixed at the server (settings, modem lines and break are then taken as done).
SerialDeviceFactory& SystemDevices();

}  // namespace platform
