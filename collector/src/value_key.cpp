#include "value_key.hpp"

namespace velmor::collector {

namespace {

ValueSource SourceOf(const RecordRow& r) {
    ValueSource s;
    s.quantity = r.quantity;
    s.address = r.address;
    s.unit = HomeAssistantUnit(r.unit).unit;
    if (!r.function.empty()) s.function = r.function;
    s.storage = r.storage;
    s.tariff = r.tariff;
    s.subunit = r.subunit;
    return s;
}

}  // namespace

std::string ValueKey(const RecordRow& r) {
    return ValueKey(SourceOf(r));
}

std::vector<MeterValue> MeterValues(const std::vector<RecordRow>& records,
                                    const ValueNames& names) {
    std::vector<FoundValue> found;
    for (const RecordRow& r : records) {
        if (!r.value || (!r.quantity.empty() && IdentifyingQuantity(r.quantity))) continue;
        found.push_back({SourceOf(r), *r.value * HomeAssistantUnit(r.unit).factor});
    }
    std::vector<MeterValue> out;
    for (HaValue& v : NameValues(found, names, {}))
        out.push_back({std::move(v.key), std::move(v.unit), v.value});
    return out;
}

}  // namespace velmor::collector
