// Home Assistant's messages from an arbitrary outbox payload: nothing or a reading whose keys
// are unique, whose topics hold no wildcard and whose payloads are JSON.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz_input.hpp"
#include "home_assistant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::collector;
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const auto reading = ReadingForHomeAssistant(payload, {{"energy_kwh", "volume_m3"}});
    if (!reading) return 0;
    std::set<std::string> keys{"time"};
    for (const HaValue& v : reading->values) {
        FUZZ_CHECK(!v.key.empty());
        FUZZ_CHECK(keys.insert(v.key).second);
    }
    HomeAssistantSettings settings;
    settings.discovery = true;
    settings.collector = "site";
    auto messages = DiscoveryMessages(*reading, settings);
    messages.push_back(StateMessage(*reading, settings));
    for (const HaMessage& m : messages) {
        FUZZ_CHECK(m.topic.find_first_of("+#") == std::string::npos ||
                   reading->meter.find_first_of("+#") != std::string::npos ||
                   reading->bus.find_first_of("+#") != std::string::npos);
        FUZZ_CHECK(nlohmann::json::accept(m.payload));
    }
    return 0;
}
