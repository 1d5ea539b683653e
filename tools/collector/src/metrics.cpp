#include "metrics.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace velmor::collector {

namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
// Scrapes are rare and small: two workers are plenty.
constexpr std::size_t kServerThreads = 2;

std::string Number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // The shortest text that reads back as the same double.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string Bound(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

std::string MeterLabels(const std::pair<std::string, std::string>& key) {
    return "bus=\"" + EscapeLabelValue(key.first) + "\",meter=\"" + EscapeLabelValue(key.second) +
           "\"";
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

Metrics::Metrics(Outbox* outbox) : outbox_(outbox) {}

void Metrics::SetOutbox(Outbox* outbox) {
    std::lock_guard lock(mutex_);
    outbox_ = outbox;
}

void Metrics::ExchangeDone(const std::string& bus, const std::string& meter, bool ok,
                           std::chrono::nanoseconds duration,
                           std::chrono::system_clock::time_point when) {
    const double seconds = std::chrono::duration<double>(duration).count();
    std::lock_guard lock(mutex_);
    MeterState& m = meters_[{bus, meter}];
    if (ok) {
        ++m.readings;
        m.lastSuccess = std::chrono::duration<double>(when.time_since_epoch()).count();
    } else {
        ++m.failures;
    }
    ++m.count;
    m.sumSeconds += seconds;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) {
            ++m.buckets[i];
            break;
        }
    }
}

void Metrics::MeterStale(const std::string& bus, const std::string& meter, bool stale) {
    std::lock_guard lock(mutex_);
    meters_[{bus, meter}].stale = stale;
}

void Metrics::BusCycle(const std::string& bus, std::chrono::nanoseconds busy,
                       std::chrono::nanoseconds cycle) {
    std::lock_guard lock(mutex_);
    BusState& b = buses_[bus];
    ++b.cycles;
    b.busyShare = cycle.count() > 0 ? std::chrono::duration<double>(busy) / cycle : 0.0;
}

std::string Metrics::Render() {
    // The outbox is asked outside the lock: its own lock may be held by a committing thread
    // that is about to report an exchange here.
    Outbox* outbox = nullptr;
    {
        std::lock_guard lock(mutex_);
        outbox = outbox_;
    }
    const long long outboxSize = outbox != nullptr ? static_cast<long long>(outbox->Size()) : -1;

    std::lock_guard lock(mutex_);
    std::string out;
    Header(out, "velmor_readings_total", "counter", "Readings taken, per bus and meter.");
    for (const auto& [key, m] : meters_)
        out +=
            "velmor_readings_total{" + MeterLabels(key) + "} " + std::to_string(m.readings) + "\n";
    Header(out, "velmor_failures_total", "counter",
           "Exchanges that gave no reading, per bus and meter.");
    for (const auto& [key, m] : meters_)
        out +=
            "velmor_failures_total{" + MeterLabels(key) + "} " + std::to_string(m.failures) + "\n";
    Header(out, "velmor_exchange_duration_seconds", "histogram",
           "How long each exchange with a meter took.");
    for (const auto& [key, m] : meters_) {
        const std::string labels = MeterLabels(key);
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            cumulative += m.buckets[i];
            out += "velmor_exchange_duration_seconds_bucket{" + labels + ",le=\"" +
                   Bound(kBuckets[i]) + "\"} " + std::to_string(cumulative) + "\n";
        }
        out += "velmor_exchange_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} " +
               std::to_string(m.count) + "\n";
        out +=
            "velmor_exchange_duration_seconds_sum{" + labels + "} " + Number(m.sumSeconds) + "\n";
        out += "velmor_exchange_duration_seconds_count{" + labels + "} " + std::to_string(m.count) +
               "\n";
    }
    Header(out, "velmor_last_success_timestamp_seconds", "gauge",
           "When the meter last gave a reading (seconds since the epoch; 0: never).");
    for (const auto& [key, m] : meters_)
        out += "velmor_last_success_timestamp_seconds{" + MeterLabels(key) + "} " +
               Number(m.lastSuccess) + "\n";
    Header(out, "velmor_meter_stale", "gauge", "1 while the meter fails past its retries.");
    for (const auto& [key, m] : meters_)
        out += "velmor_meter_stale{" + MeterLabels(key) + "} " + (m.stale ? "1" : "0") + "\n";
    Header(out, "velmor_bus_busy_ratio", "gauge",
           "Share of the bus's last cycle spent in exchanges.");
    for (const auto& [bus, b] : buses_)
        out += "velmor_bus_busy_ratio{bus=\"" + EscapeLabelValue(bus) + "\"} " +
               Number(b.busyShare) + "\n";
    Header(out, "velmor_bus_cycles_total", "counter", "Cycles the bus completed.");
    for (const auto& [bus, b] : buses_)
        out += "velmor_bus_cycles_total{bus=\"" + EscapeLabelValue(bus) + "\"} " +
               std::to_string(b.cycles) + "\n";
    if (outboxSize >= 0) {
        Header(out, "velmor_outbox_messages", "gauge",
               "Messages stored and not yet acknowledged by the broker.");
        out += "velmor_outbox_messages " + std::to_string(outboxSize) + "\n";
    }
    return out;
}

struct MetricsServer::Impl {
    httplib::Server server;
};

MetricsServer::MetricsServer(Metrics& metrics, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
    std::string host;
    std::string port;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find("]:");
        if (close == std::string::npos)
            throw std::runtime_error(address + ": expected [ADDRESS]:PORT");
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string::npos)
            throw std::runtime_error(address + ": expected ADDRESS:PORT, e.g. 127.0.0.1:9464");
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos;
    if (host.empty() || !digits || std::stoi(port) > 65535) {
        throw std::runtime_error(address + ": expected ADDRESS:PORT with a port from 0 to 65535");
    }
    // The library's default also sets SO_REUSEPORT, which would let a second collector share
    // the port silently instead of failing.
    impl_->server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    impl_->server.Get("/metrics", [&metrics](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics.Render(), kContentType);
    });
    const int wanted = std::stoi(port);
    if (wanted == 0) {
        port_ = impl_->server.bind_to_any_port(host);
    } else {
        port_ = impl_->server.bind_to_port(host, wanted) ? wanted : -1;
    }
    if (port_ < 0) {
        throw std::runtime_error(
            address + ": cannot listen for metrics there (address in use, or not this machine's)");
    }
    thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
}

MetricsServer::~MetricsServer() {
    Stop();
}

void MetricsServer::Stop() {
    if (!thread_.joinable()) return;
    // A stop before the listening loop has begun would be lost, and the join would wait forever.
    for (int i = 0; i < 2000 && !impl_->server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->server.stop();
    thread_.join();
}

}  // namespace velmor::collector
