#pragma once

// The process-wide default link behind the exports of Kolvex.h, and the seams through which
// tests and benchmarks put it on a fake line.

#include <ctime>
#include <memory>

#include "link.hpp"

struct KolvexLink;

namespace kolvex::core {

/// The link the plain exports use: the system's devices and clock, no trace label.
Link& DefaultLink();

}  // namespace kolvex::core

namespace kolvex::testing {

/// Routes the default link to other devices and another clock (null: the real ones again).
void UseDevices(platform::SerialDeviceFactory* devices, platform::Clock* clock);
/// Fixes the local date and time the default link's trace header prints (null: the real time).
void UseLocalTime(const std::tm* fixed);
/// Closes the default link's port (without line changes) and puts every field back to its
/// initial value.
void ResetState();

/// Hands a link built on any devices to the handle API, as KolvexLink_Create hands out one on
/// the system's devices (the trace label is left as the link has it); KolvexLink_Destroy
/// releases it.
KolvexLink* AdoptLink(std::unique_ptr<core::Link> link);

}  // namespace kolvex::testing
