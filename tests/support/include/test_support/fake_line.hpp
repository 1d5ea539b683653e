#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_device.hpp"
#include "test_support/virtual_time.hpp"

namespace test_support {

/// What happened on a fake line, with the virtual tick it happened at.
struct LineEvent {
    enum class Kind { Open, Close, Write, Apply, Break, Discard, Drain };
    Kind kind;
    std::uint32_t at;
    std::string bytes;                ///< Write: the bytes written
    platform::LineSettings settings;  ///< Apply: the record applied
    bool on = false;                  ///< Break: set or released; Discard: input discarded
    bool output = false;              ///< Discard: output discarded
};

/// The far end of a fake serial port, in virtual time: scripted bytes arrive at given ticks, a
/// responder may answer each write, and every open, close, write, settings change, break and
/// discard (and every drain of the output) is recorded. One FakeLine serves every port number its
/// factory opens, one device at a time (a second open while one is open fails with EBUSY, as an
/// exclusive port does). Its devices (path "/dev/fake<n>") have PollFd -1, take no time to write,
/// keep counters, and must not outlive the line. Failed writes and applies are not recorded.
class FakeLine : public platform::SerialDeviceFactory {
  public:
    explicit FakeLine(VirtualClock& clock) : clock_(clock) {}
    ~FakeLine() override;
    FakeLine(const FakeLine&) = delete;
    FakeLine& operator=(const FakeLine&) = delete;

    /// Bytes that arrive at the port after_ms from now (with 0 at once; a waiting pump wakes).
    void Arrive(const std::string& bytes, std::uint32_t after_ms = 0);
    /// Called with the bytes of every write; what it returns (if not empty) arrives
    /// reply_delay_ms later.
    void OnWrite(std::function<std::string(const std::string& written)> responder,
                 std::uint32_t reply_delay_ms = 0);
    /// The next opens fail with this errno (0: opens succeed again).
    void FailOpen(int errnum) { failOpen_ = errnum; }
    /// Applies fail while set (as a device that cannot take a record).
    void FailApply(bool fail) { failApply_ = fail; }
    /// Writes fail while set.
    void FailWrite(bool fail) { failWrite_ = fail; }
    /// Raises the line counters (line errors, modem lines) the device reports.
    void Bump(const platform::LineCounters& delta);

    /// Everything written since creation, concatenated.
    std::string Written() const;
    const std::vector<LineEvent>& Events() const { return events_; }
    void ClearEvents() { events_.clear(); }
    /// Bytes that have arrived and not been read yet.
    std::size_t Waiting() const { return rx_.size(); }
    bool IsOpen() const { return open_; }
    int OpenedPort() const { return port_; }
    /// The settings currently applied.
    const platform::LineSettings& Current() const { return current_; }

    /// Opens port n by the name /dev/fake<n>, or by /dev/ttyS(n-1), the name the link library
    /// gives port n when no COMn names it; any other name is a missing device (ENOENT).
    std::unique_ptr<platform::SerialDevice> Open(std::string_view name,
                                                 platform::DeviceError& err) override;

  private:
    friend class FakeDevice;
    VirtualClock& clock_;
    std::string rx_;
    std::function<std::string(const std::string&)> responder_;
    std::uint32_t replyDelay_ = 0;
    int failOpen_ = 0;
    bool failApply_ = false;
    bool failWrite_ = false;
    bool open_ = false;
    int port_ = 0;
    platform::LineSettings current_{};
    platform::LineCounters counters_{};
    std::vector<LineEvent> events_;
    std::string written_;
    // Scheduled arrivals check this, so a line destroyed before its clock is never touched.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace test_support
