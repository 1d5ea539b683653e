// What the collector's HTTP server serves besides /metrics: the meters and their readings as
// JSON, and the status page that shows them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "metrics.hpp"
#include "store.hpp"

namespace velmor::collector {

/// GET /                               the status page (its script at /status.js)
/// GET /metrics                        the metrics
/// GET /api/meters                     every bus and meter: state, identification, last values
/// GET /api/meters/NAME/readings       the meter's stored readings: since= and until= (as
///     `export --since` takes them; since defaults to 24h), key= for one value alone; at most
///     kMaxReadings, "more": true when there were others after them
/// Thread safety: as Metrics and Store.
class HttpApi {
  public:
    static constexpr std::size_t kMaxReadings = 5000;

    /// `store` is opened only to read; null: no readings to serve (404).
    HttpApi(Metrics& metrics, Store* store, std::string collectorName);

    std::optional<HttpReply> Handle(const HttpRequest& request);

  private:
    HttpReply MetersJson();
    HttpReply Readings(const std::string& meter, const HttpRequest& request);

    Metrics& metrics_;
    Store* store_;
    std::string collector_;
};

/// The status page and its script: they use nothing from elsewhere.
extern const char* const kStatusPageHtml;
extern const char* const kStatusPageScript;

}  // namespace velmor::collector
