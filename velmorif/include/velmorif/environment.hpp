#pragma once

// The seams of an Interface object, shared by both editions. Only their names are public: the
// project's tests supply fakes from its internal headers; hosts leave every member null.

namespace platform {
class Clock;
class EventPump;
class SerialDeviceFactory;
}  // namespace platform

namespace velmorif {

/// Where an Interface object finds its serial devices, its tick counter and its event pump.
/// Null members mean the real ones: termios devices (and network ports), the monotonic clock
/// and the calling thread's event pump. Tests inject a fake line, a virtual clock and a virtual
/// pump.
struct Environment {
    platform::SerialDeviceFactory* devices = nullptr;
    platform::Clock* clock = nullptr;
    platform::EventPump* pump = nullptr;
};

}  // namespace velmorif
