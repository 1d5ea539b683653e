// Drains a sink's queue of line-protocol points into a time-series database over HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "error.hpp"
#include "influx_settings.hpp"
#include "outbox.hpp"

namespace httplib {
class Client;
}

namespace velmor::collector {

/// What a write's answer means for the points it carried.
enum class WriteVerdict {
    delivered,  // stored: they leave the queue
    rejected,   // the database refuses them as they are: a try again would fail the same way
    retry,      // the database is not there or not ready: kept, sent again after a back-off
};

/// The verdict of an HTTP status (0: no answer at all). 2xx delivers; 400 (a point the database
/// cannot parse or store) and 413 (too large) reject; everything else, including a wrong user
/// or an absent database (a configuration the user will mend), is tried again.
WriteVerdict VerdictOf(int status);

/// Where the database's URL points: http://host[:port] (8086), no path. Throws CollectorError
/// with the URL and the reason.
struct DatabaseAddress {
    std::string host;
    int port = 0;
    static DatabaseAddress Parse(const std::string& url);
};

/// One thread that writes the queue's messages (each a reading's points) to the database's
/// write endpoint in sequence order, a batch per request. A batch leaves the queue only when
/// the database stored it, so a database that is down or refuses gets every reading later,
/// in order, each once. While it fails the thread sleeps with a doubling back-off. A batch the
/// database rejects is sent again reading by reading, and a reading it rejects alone is logged
/// and dropped.
/// Thread safety: Start, Stop and the destructor from one thread; the status members from any.
class InfluxForwarder {
  public:
    struct Options {
        std::size_t batch = 500;  // readings per request
        std::chrono::milliseconds minBackoff{500};
        std::chrono::milliseconds maxBackoff{30000};
        std::function<void(const std::string&)> log;  // one line per event; empty: standard error
    };

    /// Checks the settings and reads the password (throws CollectorError with a message for
    /// the user); connects only on Start.
    InfluxForwarder(Outbox& queue, const InfluxSettings& settings, Options options);
    ~InfluxForwarder();
    InfluxForwarder(const InfluxForwarder&) = delete;
    InfluxForwarder& operator=(const InfluxForwarder&) = delete;

    /// Starts the thread and hooks the queue's added-callback.
    void Start();
    /// Stops the thread. With a drain time it first keeps writing until the queue is empty or
    /// the time is up; what is left stays queued for next time.
    void Stop(std::chrono::milliseconds drain = std::chrono::milliseconds{0});

    /// Write requests so far, answered or not.
    std::uint64_t Requests() const { return requests_.load(); }
    std::uint64_t Delivered() const { return delivered_.load(); }
    std::uint64_t Dropped() const { return dropped_.load(); }
    /// Why the last request failed; empty while all is well.
    std::string LastError() const;

  private:
    struct Wake {
        std::mutex mutex;
        std::condition_variable cv;
        bool raised = false;
    };
    struct Answer {
        int status = 0;  // 0: none
        std::string text;
    };
    enum class PassResult { idle, wrote, failed };
    void Run();
    // One pass: a batch written, or split and written reading by reading.
    PassResult Pass();
    Answer Write(const std::string& body);
    // Waits up to `timeout`; with `wakeOnAdd`, new readings end the wait early.
    void Sleep(std::chrono::milliseconds timeout, bool wakeOnAdd);
    bool Draining() const;
    void Log(const std::string& line);
    void SetError(const std::string& error);

    Outbox& queue_;
    InfluxSettings settings_;
    DatabaseAddress address_;
    std::string password_;
    Options options_;
    std::string path_;                   // the write endpoint with its query
    httplib::Client* client_ = nullptr;  // the thread's, while it runs

    std::thread thread_;
    std::shared_ptr<Wake> wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> drainUntilNs_{0};
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> dropped_{0};
    mutable std::mutex errorMutex_;
    std::string lastError_;
};

}  // namespace velmor::collector
