// One name per value of a reading, for the metrics, the HTTP API and the status page.
#pragma once

#include <string>
#include <vector>

#include "observer.hpp"
#include "store.hpp"

namespace velmor::collector {

/// The value's key: its quantity (a read-out's address when it has none) and its unit, then its
/// function, tariff, storage and subunit where they are not the plain ones, in lower case with
/// every other character run as one "_": "energy_kwh", "volume_m3", "flow_temperature_c",
/// "power_w_max", "energy_kwh_tariff1_storage1". "³" is written "3", "°" and "%" are dropped,
/// and "/" is dropped ("m³/h": "m3h").
std::string ValueKey(const RecordRow& record);

/// The numeric values of a reading under their keys, in the reading's order; a key met again
/// gets "_2", "_3", ... so each stays one value.
std::vector<MeterValue> MeterValues(const std::vector<RecordRow>& records);

}  // namespace velmor::collector
