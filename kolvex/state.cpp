/*
 * Keeps the process-wide library state and the replaceable sources of devices, clock and local
 * time. Each accessor falls back to the system's own source while its pointer is null.
 */
#include "state.hpp"

#include "port.hpp"

namespace kolvex {

namespace {

// Constant-initialised: nothing runs when the library is loaded.
constinit LibraryState g_state{};

platform::SerialDeviceFactory* g_devices = nullptr;
platform::Clock* g_clock = nullptr;
const std::tm* g_localTime = nullptr;

}  // namespace

LibraryState& State() {
    return g_state;
}

namespace port {

platform::SerialDeviceFactory& Devices() {
    return g_devices ? *g_devices : platform::TermiosDevices();
}

platform::Clock& ActiveClock() {
    return g_clock ? *g_clock : platform::SystemClock();
}

}  // namespace port

std::tm LocalTimeNow() {
    if (g_localTime) return *g_localTime;
    std::tm out{};
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &out);
    return out;
}

namespace testing {

// The pointers are borrowed, so both objects must outlive their use here.
void UseDevices(platform::SerialDeviceFactory* devices, platform::Clock* clock) {
    g_devices = devices;
    g_clock = clock;
}

void UseLocalTime(const std::tm* fixed) {
    g_localTime = fixed;
}

void ResetState() {
    // The port is released before the other fields are overwritten. Replaced devices, clock and
    // time stay in place.
    g_state.port.reset();
    g_state = LibraryState{};
}

}  // namespace testing

}  // namespace kolvex
