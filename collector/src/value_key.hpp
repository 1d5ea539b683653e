// The values of a stored reading under the keys the state message gives them (one rule, in
// home_assistant.hpp), for the metrics, the HTTP API and the status page.
#pragma once

#include <string>
#include <vector>

#include "home_assistant.hpp"
#include "observer.hpp"
#include "store.hpp"

namespace velmor::collector {

/// A stored record's key before duplicates are told apart: ValueKey of its quantity (a
/// read-out's address when it has none), unit in Home Assistant's spelling, function, storage,
/// tariff and subunit ("energy_kwh", "volume_m3", "flow_temperature_c", "energy_kwh_s1_t2").
std::string ValueKey(const RecordRow& record);

/// The numeric values of a reading under their keys, in the reading's order, as the state
/// message names them: identifying quantities left out, Wh given in kWh, a key met again
/// "_2", "_3", then `names` renames.
std::vector<MeterValue> MeterValues(const std::vector<RecordRow>& records,
                                    const ValueNames& names = {});

}  // namespace velmor::collector
