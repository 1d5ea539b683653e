#pragma once

// A time-series database for the collector's database tests and benchmark: Debian's
// VictoriaMetrics on 127.0.0.1 with a temporary data folder, taking the line protocol on /write.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class VictoriaMetrics {
  public:
    /// Starts it on `port` (0: a free one) and waits until it answers; Ok() tells whether it
    /// did, Why() says why not.
    explicit VictoriaMetrics(int port = 0);
    ~VictoriaMetrics();
    VictoriaMetrics(const VictoriaMetrics&) = delete;
    VictoriaMetrics& operator=(const VictoriaMetrics&) = delete;

    bool Ok() const { return pid_ > 0; }
    const std::string& Why() const { return why_; }
    int Port() const { return port_; }
    /// Starts it again on the same port and data after Stop.
    void Start();
    /// Ends it in order (it writes what it holds in memory first).
    void Stop();

    /// Each series of `metric` ("meter_value": measurement "meter", field "value"): its tags,
    /// and its samples as (milliseconds since the epoch, value), oldest first.
    struct Series {
        std::map<std::string, std::string> tags;
        std::vector<std::pair<std::int64_t, double>> samples;
    };
    std::vector<Series> Export(const std::string& metric);

  private:
    int port_;
    pid_t pid_ = -1;
    std::string dir_;
    std::string why_;
};

/// The samples of all the series together.
std::size_t SampleCount(const std::vector<VictoriaMetrics::Series>& series);

}  // namespace test_support
