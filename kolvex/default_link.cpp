#include "state.hpp"

namespace kolvex::core {

Link& DefaultLink() {
    // Made on first use, so loading the library runs no code.
    static Link link(platform::SystemDevices(), platform::SystemClock());
    return link;
}

}  // namespace kolvex::core

namespace kolvex::testing {

void UseDevices(platform::SerialDeviceFactory* devices, platform::Clock* clock) {
    core::DefaultLink().port.Use(devices ? *devices : platform::SystemDevices(),
                                 clock ? *clock : platform::SystemClock());
}

void UseLocalTime(const std::tm* fixed) {
    core::DefaultLink().FixLocalTime(fixed);
}

void ResetState() {
    core::DefaultLink().Reset();
}

}  // namespace kolvex::testing
