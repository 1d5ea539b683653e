// A reading of arbitrary texts and numbers as line-protocol points: every line reads back as one
// point (measurement, tags, one field, a time), with no text breaking out of its place, and the
// meter's tag reads back as the meter's name.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_input.hpp"
#include "influx_line.hpp"

namespace {

// The text up to the first unescaped stop character, unescaped; `at` moves onto the stop.
std::string Token(const std::string& line, std::size_t& at, const char* stops) {
    std::string out;
    while (at < line.size() && !std::strchr(stops, line[at])) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        out += line[at++];
    }
    return out;
}

std::string Clean(std::string text) {
    for (char& ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
    return text;
}

void CheckLine(const std::string& line, const std::string& meter) {
    for (char ch : line) FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F);
    std::size_t at = 0;
    FUZZ_CHECK(!Token(line, at, ", ").empty());
    std::map<std::string, std::string> tags;
    while (at < line.size() && line[at] == ',') {
        ++at;
        const std::string key = Token(line, at, "=, ");
        FUZZ_CHECK(at < line.size() && line[at] == '=');
        ++at;
        const std::string value = Token(line, at, ", ");
        FUZZ_CHECK(!key.empty() && !value.empty());
        FUZZ_CHECK(tags.emplace(key, value).second);
    }
    if (!meter.empty()) FUZZ_CHECK(tags["meter"] == Clean(meter));
    FUZZ_CHECK(at < line.size() && line[at] == ' ');
    ++at;
    const std::string field = Token(line, at, "= ");
    FUZZ_CHECK(field == "value" || field == "text");
    FUZZ_CHECK(at < line.size() && line[at] == '=');
    ++at;
    if (field == "text") {
        FUZZ_CHECK(at < line.size() && line[at] == '"');
        ++at;
        Token(line, at, "\"");
        FUZZ_CHECK(at < line.size() && line[at] == '"');
        ++at;
    } else {
        const std::string number = Token(line, at, " ");
        char* end = nullptr;
        const double v = std::strtod(number.c_str(), &end);
        FUZZ_CHECK(!number.empty() && *end == '\0' && std::isfinite(v));
    }
    FUZZ_CHECK(at < line.size() && line[at] == ' ');
    ++at;
    const std::string time = line.substr(at);
    FUZZ_CHECK(!time.empty());
    for (std::size_t i = 0; i < time.size(); ++i)
        FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(time[i])) || (i == 0 && time[i] == '-'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::string measurement(in.Chunk8());
    if (measurement.empty()) measurement = "meter";  // the configuration takes no empty one
    const std::string collector(in.Chunk8());
    velmor::collector::Reading r;
    r.bus = in.Chunk8();
    r.meter = in.Chunk8();
    r.identification = in.Chunk8();
    r.time =
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(in.Take<std::int64_t>()));
    const int count = in.Byte() % 9;
    for (int i = 0; i < count; ++i) {
        velmor::collector::RecordRow rec;
        rec.address = in.Chunk8();
        rec.quantity = in.Chunk8();
        rec.unit = in.Chunk8();
        rec.function = in.Chunk8();
        rec.text = in.Chunk8();
        if (in.Flag()) rec.value = in.Double();
        rec.storage = in.Take<std::uint64_t>();
        rec.tariff = in.Take<std::uint32_t>();
        rec.subunit = in.Take<std::uint32_t>();
        r.records.push_back(rec);
    }
    const std::string points = velmor::collector::LinePoints(measurement, collector, r);
    FUZZ_CHECK(points.empty() || points.back() == '\n');
    std::size_t start = 0, lines = 0;
    while (start < points.size()) {
        const std::size_t end = points.find('\n', start);
        CheckLine(points.substr(start, end - start), r.meter);
        start = end + 1;
        ++lines;
    }
    FUZZ_CHECK(lines <= r.records.size());
    return 0;
}
