#include "influx_line.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

namespace velmor::collector {

namespace {

// Line ends cannot be escaped in the protocol: a control character becomes a blank. A
// backslash is doubled so that one at the end of a text never escapes the separator after it.
std::string Escape(const std::string& text, const char* special) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        const char c = u < 0x20 || u == 0x7F ? ' ' : ch;
        if (c == '\\' || std::strchr(special, c)) out += '\\';
        out += c;
    }
    return out;
}

void AddTag(std::string& line, const char* key, const std::string& value) {
    if (value.empty()) return;
    line += ',';
    line += key;
    line += '=';
    line += LineKey(value);
}

}  // namespace

std::string LineMeasurement(const std::string& name) {
    return Escape(name, ", ");
}

std::string LineKey(const std::string& text) {
    return Escape(text, ",= ");
}

std::string LineString(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') out += '\\';
        out += u < 0x20 || u == 0x7F ? ' ' : ch;
    }
    return out + "\"";
}

std::string LinePoints(const std::string& measurement, const std::string& collector,
                       const Reading& r) {
    const std::string time = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(r.time.time_since_epoch()).count());
    std::string head = LineMeasurement(measurement);
    AddTag(head, "collector", collector);
    AddTag(head, "bus", r.bus);
    AddTag(head, "meter", r.meter);
    AddTag(head, "identification", r.identification);
    std::string out;
    std::map<std::string, int> seen;  // the tags of the points so far: how many had them
    for (const RecordRow& rec : r.records) {
        std::string field;
        if (rec.value) {
            if (!std::isfinite(*rec.value)) continue;
            char buf[64];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *rec.value);
            if (ec != std::errc()) continue;
            field = "value=" + std::string(buf, end);
        } else if (!rec.text.empty()) {
            field = "text=" + LineString(rec.text);
        } else {
            continue;
        }
        std::string line = head;
        AddTag(line, "address", rec.address);
        AddTag(line, "quantity", rec.quantity);
        AddTag(line, "unit", rec.unit);
        AddTag(line, "function", rec.function);
        AddTag(line, "storage", std::to_string(rec.storage));
        AddTag(line, "tariff", std::to_string(rec.tariff));
        if (rec.subunit != 0) AddTag(line, "subunit", std::to_string(rec.subunit));
        // Records the decoder tells apart by nothing it keeps would be one series, a later
        // value hiding an earlier one: the second gets index=1, the third index=2.
        if (const int n = seen[line]++; n > 0) AddTag(line, "index", std::to_string(n));
        line += ' ';
        line += field;
        line += ' ';
        line += time;
        line += '\n';
        out += line;
    }
    return out;
}

}  // namespace velmor::collector
