#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/event_pump.hpp"
#include "platform/serial_device.hpp"

namespace platform {

/// Event codes reported by SerialControl::CommEvent().
namespace comevent {
constexpr std::int16_t Send = 1;
constexpr std::int16_t Receive = 2;
constexpr std::int16_t CTS = 3;
constexpr std::int16_t DSR = 4;
constexpr std::int16_t CD = 5;
constexpr std::int16_t Ring = 6;
constexpr std::int16_t EOF_ = 7;
constexpr std::int16_t Break = 1001;
constexpr std::int16_t Frame = 1004;
constexpr std::int16_t Overrun = 1006;
constexpr std::int16_t RxOver = 1008;
constexpr std::int16_t RxParity = 1009;
constexpr std::int16_t TxFull = 1010;
constexpr std::int16_t DCB = 1011;
}  // namespace comevent

/// The serial communications control that the meter interface drives: a port number, line
/// settings, open state, receive threshold, output, input and the OnComm event. Failures are
/// RaisedError with the numbers in platform::errnum and a description that names the device.
/// Events are raised only on the owning thread, while it lets events run (EventPump).
class SerialControl : public EventSource {
  public:
    SerialControl(SerialDeviceFactory& devices, EventPump& pump);
    ~SerialControl() override;
    SerialControl(const SerialControl&) = delete;
    SerialControl& operator=(const SerialControl&) = delete;

    /// Settings text ("2400,n,8,1", the grammar kControlSettings of settings_text.hpp); a text
    /// it cannot take raises 380 "Invalid property value". While open, the new settings are
    /// applied at once (a device that cannot take them raises 8015).
    void SetSettings(const std::string& text);
    std::string Settings() const;

    /// Port number for the next open. 0 is accepted (used while closing); a change while the
    /// port is open raises 8005; a negative number raises 8002.
    void SetCommPort(std::int16_t port);
    std::int16_t CommPort() const;

    /// Device name for the next open (a path, rfc2217://host:port or tcp://host:port) in place
    /// of the port number's device; empty (as the control starts) opens by number. A change
    /// while the port is open raises 8005.
    void SetPortName(const std::string& name);
    const std::string& PortName() const;

    /// Receive threshold: with 1 or more a receive event is raised as soon as a byte waits.
    void SetRThreshold(std::int16_t threshold);
    std::int16_t RThreshold() const;

    /// Opens (true) or closes (false) the port. Opening raises 8002 for a port number of 0 or a
    /// missing device, 8005 when already open, 8010 when busy or denied, 8015 when the device
    /// cannot take the settings. Closing a closed port does nothing.
    void SetPortOpen(bool open);
    bool PortOpen() const;

    /// Queues the whole text for sending, one byte per character; does not wait for the line.
    /// Raises 8018 when the port is closed.
    void Output(const std::string& bytes);
    /// Takes every waiting byte; the empty text when none waits or the port is closed. Outside
    /// an OnComm handler it reads what the device has received since the last pass; inside one
    /// it hands over what that pass read, without reading the device again.
    std::string Input();

    /// Code of the event being reported (comevent); valid inside OnComm.
    std::int16_t CommEvent() const;
    /// Raised for each event, on the owning thread, while it lets events run.
    std::function<void()> OnComm;

    int PollFd() const override;
    void Dispatch() override;
    /// While the open device keeps line counters, a pass every 100 ms notices modem-line
    /// changes and line errors that come without data.
    int CheckIntervalMs() const override;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace platform
