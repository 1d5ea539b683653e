#include "port.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "state.hpp"

namespace kolvex::port {

namespace {

platform::SerialDevice* Device() {
    return State().port.get();
}

/// Keeps the reason of a failed device operation; false, for the caller to return.
bool Failed(const platform::DeviceError& err) {
    NoteFailure(err.message);
    return false;
}

/// Forgets the bytes read ahead, as a purge of the driver's buffer forgets them.
void DropReadAhead() {
    State().readAhead.next = 0;
    State().readAhead.end = 0;
}

}  // namespace

void NoteFailure(std::string_view text) {
    auto& kept = State().lastError;
    const std::size_t n = std::min(text.size(), kept.size() - 1);
    std::copy_n(text.begin(), n, kept.begin());
    kept[n] = '\0';
}

std::string_view LastFailure() {
    return State().lastError.data();
}

bool Open(int portNumber) {
    State().port.reset();
    DropReadAhead();
    NoteFailure({});
    if (portNumber <= 0) {
        NoteFailure("COM" + std::to_string(portNumber) + ": no such port");
        return false;
    }
    platform::DeviceError err;
    State().port = Devices().Open(portNumber, err);
    if (!State().port) NoteFailure(err.message);
    return State().port != nullptr;
}

bool Close() {
    if (!Device()) return false;
    State().port.reset();
    DropReadAhead();
    return true;
}

bool IsOpen() {
    return Device() != nullptr;
}

int Handle() {
    return Device() ? Device()->PollFd() : 0;
}

bool ReadSettings(platform::LineSettings& out) {
    if (!Device()) return false;
    platform::LineSettings read;
    platform::DeviceError err;
    if (!Device()->GetSettings(read, err)) return Failed(err);
    out = read;
    return true;
}

bool Apply(const platform::LineSettings& settings) {
    if (!Device()) return false;
    platform::DeviceError err;
    return Device()->Apply(settings, err) || Failed(err);
}

bool ReadSettings() {
    return ReadSettings(State().settings);
}

bool ApplySettings() {
    return Apply(State().settings);
}

void Discard() {
    if (!Device()) return;
    Device()->Discard(true, true);
    DropReadAhead();
}

std::int32_t WriteBlock(const void* bytes, std::size_t n) {
    if (!Device()) return -1;
    platform::DeviceError err;
    // No drain: the callers' own waits cover the time the bytes take on the line.
    if (Device()->Write(static_cast<const std::uint8_t*>(bytes), n, WriteTimeoutMs(n), false, err))
        return 0;
    Failed(err);
    return err.errnum != 0 ? err.errnum : -1;
}

bool ReadByte(std::uint8_t& b) {
    auto& ahead = State().readAhead;
    if (ahead.next == ahead.end) {
        if (!Device()) return false;
        // The time-out runs only when nothing waits, exactly as for a read of one byte.
        ahead.end = Device()->ReadSome(ahead.bytes.data(), ahead.bytes.size(), kReadByteTimeoutMs);
        ahead.next = 0;
        if (ahead.end == 0) return false;
    }
    b = ahead.bytes[ahead.next++];
    return true;
}

bool SetBreak(bool on) {
    if (!Device()) return false;
    platform::DeviceError err;
    return Device()->SetBreak(on, err) || Failed(err);
}

bool SetRegUartBaudrate(std::uint32_t baud) {
    ReadSettings();
    State().settings.baudRate = baud;
    return ApplySettings();
}

void SetHeadOnLines(platform::LineSettings& s) {
    s.dtr = true;
    s.rts = false;
}

void SetHeadOffLines(platform::LineSettings& s) {
    s.dtr = false;
    s.rts = true;
}

void Set300_7E1(platform::LineSettings& s) {
    s.baudRate = 300;
    s.dataBits = 7;
    s.parity = platform::Parity::Even;
    s.stopBits = platform::StopBits::One;
}

std::uint32_t Now() {
    return ActiveClock().NowMs();
}

std::uint32_t WaitMoreThan(std::uint32_t start, std::uint32_t ms) {
    for (;;) {
        const std::uint32_t passed = platform::ElapsedMs(start, Now());
        if (passed > ms) return passed;
        // 64-bit: for ms = 2^32 - 1 the deadline lies beyond the counter, as in a busy loop.
        const std::uint64_t left = std::uint64_t{ms} - passed + 1;
        ActiveClock().SleepMs(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(left, UINT32_MAX)));
    }
}

std::uint32_t Delay(std::uint32_t ms) {
    return WaitMoreThan(Now(), ms);
}

}  // namespace kolvex::port
