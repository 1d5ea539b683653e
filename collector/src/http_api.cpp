#include "http_api.hpp"

#include <charconv>
#include <cmath>

#include "value_key.hpp"

namespace velmor::collector {

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

std::string JsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string JsonTime(double secondsSinceEpoch) {
    if (secondsSinceEpoch <= 0) return "null";
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(secondsSinceEpoch)));
    return JsonString(IsoTime(t));
}

// As `export --since` takes it, and also with the fraction of a second the API writes
// ("2026-12-17T05:20:00.123Z"), so a time read from an answer can be given back.
std::optional<std::chrono::system_clock::time_point> ParseInstant(const std::string& text) {
    const auto dot = text.find('.');
    if (dot == std::string::npos || text.find('T') == std::string::npos) return ParseSince(text);
    std::size_t end = dot + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t digits = end - dot - 1;
    if (digits == 0 || digits > 9) return std::nullopt;
    auto whole = ParseSince(text.substr(0, dot) + text.substr(end));
    if (!whole) return std::nullopt;
    long long ns = std::stoll(text.substr(dot + 1, digits));
    for (std::size_t i = digits; i < 9; ++i) ns *= 10;
    return *whole + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::nanoseconds(ns));
}

HttpReply BadRequest(const std::string& why) {
    return {400, kJson, "{\"error\": " + JsonString(why) + "}\n"};
}

}  // namespace

HttpApi::HttpApi(Metrics& metrics, Store* store, std::string collectorName)
    : metrics_(metrics), store_(store), collector_(std::move(collectorName)) {}

std::optional<HttpReply> HttpApi::Handle(const HttpRequest& r) {
    if (r.path == "/") return HttpReply{200, "text/html; charset=utf-8", kStatusPageHtml};
    if (r.path == "/status.js")
        return HttpReply{200, "text/javascript; charset=utf-8", kStatusPageScript};
    if (r.path == "/metrics")
        return HttpReply{200, "text/plain; version=0.0.4; charset=utf-8", metrics_.Render()};
    if (r.path == "/api/meters") return MetersJson();
    static const std::string kPrefix = "/api/meters/";
    static const std::string kSuffix = "/readings";
    if (r.path.size() > kPrefix.size() + kSuffix.size() && r.path.rfind(kPrefix, 0) == 0 &&
        r.path.compare(r.path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
        const std::string meter =
            r.path.substr(kPrefix.size(), r.path.size() - kPrefix.size() - kSuffix.size());
        if (meter.find('/') != std::string::npos || store_ == nullptr) return std::nullopt;
        return Readings(meter, r);
    }
    return std::nullopt;
}

HttpReply HttpApi::MetersJson() {
    const auto meters = metrics_.Meters();
    const auto buses = metrics_.Buses();
    std::string out = "{\"collector\": " + JsonString(collector_) +
                      ", \"time\": " + JsonString(IsoTime(std::chrono::system_clock::now())) +
                      ",\n\"buses\": [";
    for (std::size_t i = 0; i < buses.size(); ++i) {
        out += (i ? ",\n  " : "\n  ");
        out += "{\"name\": " + JsonString(buses[i].bus) +
               ", \"busy\": " + JsonNumber(buses[i].busyShare) +
               ", \"cycles\": " + std::to_string(buses[i].cycles) + "}";
    }
    out += "],\n\"meters\": [";
    out.reserve(out.size() + meters.size() * 400);
    for (std::size_t i = 0; i < meters.size(); ++i) {
        const Metrics::MeterView& m = meters[i];
        out += (i ? ",\n  " : "\n  ");
        out += "{\"name\": " + JsonString(m.meter) + ", \"bus\": " + JsonString(m.bus) +
               ", \"identification\": " + JsonString(m.identification) +
               ", \"state\": " + JsonString(m.state) + ", \"since\": " + JsonTime(m.since) +
               ", \"last_reading\": " + JsonTime(m.lastReading) +
               ", \"stale\": " + (m.state == "stale" ? "true" : "false") +
               ", \"readings\": " + std::to_string(m.readings) +
               ", \"failures\": " + std::to_string(m.failures) + ", \"values\": {";
        for (std::size_t j = 0; j < m.values.size(); ++j)
            out += (j ? ", " : "") + JsonString(m.values[j].key) + ": " +
                   JsonNumber(m.values[j].value);
        out += "}, \"units\": {";
        for (std::size_t j = 0; j < m.values.size(); ++j)
            out +=
                (j ? ", " : "") + JsonString(m.values[j].key) + ": " + JsonString(m.values[j].unit);
        out += "}}";
    }
    out += meters.empty() ? "]}\n" : "\n]}\n";
    return {200, kJson, std::move(out)};
}

HttpReply HttpApi::Readings(const std::string& meter, const HttpRequest& r) {
    const auto parameter = [&r](const char* name, const char* otherwise) {
        const auto it = r.query.find(name);
        return it != r.query.end() ? it->second : std::string(otherwise);
    };
    const auto since = ParseInstant(parameter("since", "24h"));
    if (!since) return BadRequest("since: expected a date, a UTC date-time or a duration (24h)");
    std::optional<std::chrono::system_clock::time_point> until =
        std::chrono::system_clock::time_point::max();
    if (r.query.count("until")) until = ParseInstant(parameter("until", ""));
    if (!until) return BadRequest("until: expected a date, a UTC date-time or a duration (1h)");
    const std::string key = parameter("key", "");
    bool more = false;
    std::vector<StoredValues> readings;
    try {
        readings = store_->ReadingValues(meter, *since, *until, kMaxReadings, &more);
    } catch (const StoreError& e) {
        return {500, kJson, "{\"error\": " + JsonString(e.what()) + "}\n"};
    }
    std::string out = "{\"meter\": " + JsonString(meter) + ", \"readings\": [";
    for (std::size_t i = 0; i < readings.size(); ++i) {
        out += (i ? ",\n  " : "\n  ");
        out += "{\"time\": " + JsonString(IsoTime(readings[i].time)) + ", \"values\": {";
        bool first = true;
        for (const MeterValue& v : MeterValues(readings[i].records)) {
            if (!key.empty() && v.key != key) continue;
            out += (first ? "" : ", ") + JsonString(v.key) + ": " + JsonNumber(v.value);
            first = false;
        }
        out += "}}";
    }
    out += readings.empty() ? "]" : "\n]";
    out += std::string(", \"more\": ") + (more ? "true" : "false") + "}\n";
    return {200, kJson, std::move(out)};
}

}  // namespace velmor::collector
