#include "value_key.hpp"

#include <map>

namespace velmor::collector {

namespace {

// Appends `text` in lower case, each run of other characters as one "_" between words.
void AppendWord(std::string& key, const std::string& text) {
    bool gap = !key.empty();
    bool any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char out = 0;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out = static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            out = static_cast<char>(c - 'A' + 'a');
        } else if (c == 0xC2 && i + 1 < text.size()) {
            // UTF-8 "³" and "²" are digits here; "°" is dropped.
            const unsigned char next = static_cast<unsigned char>(text[i + 1]);
            if (next == 0xB3 || next == 0xB2 || next == 0xB0) {
                ++i;
                if (next == 0xB0) continue;
                out = next == 0xB3 ? '3' : '2';
            }
        } else if (c == '/' || c == '%') {
            continue;
        }
        if (out == 0) {
            gap = any || gap;
            continue;
        }
        if (gap && !key.empty() && key.back() != '_') key += '_';
        gap = false;
        any = true;
        key += out;
    }
}

}  // namespace

std::string ValueKey(const RecordRow& r) {
    std::string key;
    AppendWord(key, r.quantity.empty() ? r.address : r.quantity);
    if (key.empty()) key = "value";
    AppendWord(key, r.unit);
    if (r.function == "maximum") {
        key += "_max";
    } else if (r.function == "minimum") {
        key += "_min";
    } else if (r.function == "value during error state") {
        key += "_error";
    }
    if (r.tariff != 0) key += "_tariff" + std::to_string(r.tariff);
    if (r.storage != 0) key += "_storage" + std::to_string(r.storage);
    if (r.subunit != 0) key += "_subunit" + std::to_string(r.subunit);
    return key;
}

std::vector<MeterValue> MeterValues(const std::vector<RecordRow>& records) {
    std::vector<MeterValue> out;
    std::map<std::string, int> seen;
    for (const RecordRow& r : records) {
        if (!r.value) continue;
        std::string key = ValueKey(r);
        const int n = ++seen[key];
        if (n > 1) key += "_" + std::to_string(n);
        out.push_back({std::move(key), r.unit, *r.value});
    }
    return out;
}

}  // namespace velmor::collector
