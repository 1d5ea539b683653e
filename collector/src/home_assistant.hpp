// Home Assistant's MQTT discovery and a flat state message, made from a reading's records: every
// numeric value gets a stable key, Home Assistant's spelling of its unit, a device class only
// where Home Assistant accepts that unit for it, and a state class.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::collector {

/// The names a meter's configuration gives some of its values: generated key → name.
using ValueNames = std::map<std::string, std::string>;

/// How the messages are addressed; the topics may hold {collector}, {bus} and {meter}.
struct HomeAssistantSettings {
    bool discovery = false;  // the config messages; the state messages are sent either way
    std::string discoveryPrefix = "homeassistant";
    std::string stateTopic = "velmor/{bus}/{meter}/state";
    std::string availabilityTopic = "velmor/{collector}/status";
    std::string collector;
};

/// A decoder unit in Home Assistant's spelling, and the factor from the decoder's value to it.
struct HaUnit {
    std::string unit;
    double factor = 1;
};
HaUnit HomeAssistantUnit(std::string_view decoderUnit);

/// The device class Home Assistant accepts for this quantity in this unit (Home Assistant's
/// spelling), or empty. `medium`: the meter's medium from its header ("water", "gas", ...).
std::string DeviceClass(std::string_view quantity, std::string_view haUnit,
                        std::string_view medium);

/// "total_increasing" for a counter's present value, "total" for a counter's stored or
/// extreme value, "measurement" for everything else.
std::string StateClass(std::string_view quantity, std::string_view function, std::uint64_t storage);

/// What the key is made from: one record of the decoder's document.
struct ValueSource {
    std::string quantity;  // M-Bus; empty for a read-out value
    std::string address;   // read-out: the data set's address (OBIS)
    std::string unit;      // Home Assistant's spelling
    std::string function = "instantaneous";
    std::vector<std::string> modifiers;
    std::uint64_t storage = 0;
    std::uint32_t tariff = 0;
    std::uint32_t subunit = 0;
};

/// The key before duplicates are told apart: quantity (or address), modifiers, unit, function
/// other than instantaneous (max, min, error), then s<storage>, t<tariff>, u<subunit> where not
/// 0, each in lower case with every run of other characters one '_' ("flow temperature", "°C"
/// → flow_temperature_c; energy in MWh at storage 1, tariff 2 → energy_mwh_s1_t2).
std::string ValueKey(const ValueSource& source);

/// Lower-case letters, digits and single '_' ("m³/h" → "m3_h", "°C" → "c", "%" → "pct").
std::string Slug(std::string_view text);

/// One numeric value of a reading, named.
struct HaValue {
    std::string key;    // in the state message and the unique_id
    std::string label;  // the entity's name
    double value = 0;
    std::string unit;
    std::string deviceClass;
    std::string stateClass;
};

/// One numeric value of a reading before it is named.
struct FoundValue {
    ValueSource source;
    double value = 0;  // in source.unit (Home Assistant's spelling)
};

/// Whether a quantity says who the meter is rather than what it measures (fabrication number,
/// versions, addresses, access codes): such values get no key.
bool IdentifyingQuantity(std::string_view quantity);

/// Names the values of one reading by the one rule (ValueKey; duplicates _2, _3 in record order;
/// then `names` renames, a name already taken getting the next free suffix), with their device
/// and state classes. The state message, the metrics and the HTTP API all name values so.
std::vector<HaValue> NameValues(const std::vector<FoundValue>& found, const ValueNames& names,
                                std::string_view medium);

/// A reading as the outbox carries it, with what Home Assistant needs of it.
struct HaReading {
    std::string bus;
    std::string meter;
    std::string time;
    std::string identification;  // stable across restarts: the meter's own identity, slugged
    std::string manufacturer;
    std::string model;
    std::vector<HaValue> values;
};

/// Reads the outbox's payload (the reading with the decoder's document); nullopt when it is not
/// one. Duplicate keys get _2, _3 in record order; `names` then renames (a name already taken
/// gets the next free suffix).
std::optional<HaReading> ReadingForHomeAssistant(const std::string& payload,
                                                 const ValueNames& names);

struct HaMessage {
    std::string topic;
    std::string payload;  // retained; empty withdraws a retained message
};

std::string ExpandTopic(const std::string& pattern, const HomeAssistantSettings& settings,
                        const std::string& bus, const std::string& meter);

/// The retained config message of each value.
std::vector<HaMessage> DiscoveryMessages(const HaReading& reading,
                                         const HomeAssistantSettings& settings);
/// The flat state: {"time": ..., key: value, ...}.
HaMessage StateMessage(const HaReading& reading, const HomeAssistantSettings& settings);

}  // namespace velmor::collector
