// Drains the outbox to an MQTT broker, oldest message first, with QoS 1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "error.hpp"
#include "home_assistant.hpp"
#include "mqtt_settings.hpp"
#include "outbox.hpp"

namespace velmor::collector {

/// Where a broker URL points: mqtt://host[:port] (1883) or mqtts://host[:port] (8883); an IPv6
/// literal goes in brackets. Throws CollectorError with the URL and the reason.
struct BrokerAddress {
    std::string host;
    int port = 0;
    bool tls = false;
    static BrokerAddress Parse(const std::string& url);
};

/// One thread that keeps a connection to the broker and publishes the outbox's messages in
/// sequence order. A message leaves the outbox only when the broker acknowledged it (PUBACK); a
/// lost connection sends the unacknowledged ones again after the reconnect, so a consumer sees
/// every message at least once and drops a repeat by its reading identifier. While the broker
/// cannot be reached the thread sleeps between attempts with a doubling back-off. A broker that
/// does not answer the connection in time, leaves a message unacknowledged past its deadline or
/// sends what it may not send a client that subscribes to nothing is left and tried again; an
/// outbox that cannot be read (the store failing) is tried again after a back-off.
/// Thread safety: Start, Stop and the destructor from one thread; the status members from any.
class MqttForwarder {
  public:
    struct Options {
        std::size_t maxInFlight = 100;  // published and not yet acknowledged
        std::chrono::milliseconds minBackoff{500};
        std::chrono::milliseconds maxBackoff{30000};
        // How long the broker has for its CONNACK, and for each PUBACK; 0: the keep-alive.
        std::chrono::milliseconds connackTimeout{0};
        std::chrono::milliseconds ackTimeout{0};
        std::function<void(const std::string&)> log;  // one line per event; empty: standard error
        // Set: each reading's flat state message and, with discovery, its config messages go
        // out (retained) just before the reading's own message; availability "online" at
        // connect, "offline" as the last will and at an orderly stop.
        std::optional<HomeAssistantSettings> homeAssistant;
    };

    /// Checks the settings and reads the password (throws CollectorError with a
    /// message for the user); connects only on Start.
    MqttForwarder(Outbox& outbox, const MqttSettings& settings, Options options);
    MqttForwarder(Outbox& outbox, const MqttSettings& settings);
    ~MqttForwarder();
    MqttForwarder(const MqttForwarder&) = delete;
    MqttForwarder& operator=(const MqttForwarder&) = delete;

    /// Starts the thread and hooks the outbox's added-callback.
    void Start();
    /// Stops the thread. With a drain time it first keeps delivering until the outbox is empty
    /// or the time is up; messages still unacknowledged then stay in the outbox for next time.
    void Stop(std::chrono::milliseconds drain = std::chrono::milliseconds{0});

    bool Connected() const { return connected_.load(); }
    /// Connection attempts so far (each one after a back-off).
    std::uint64_t Attempts() const { return attempts_.load(); }
    std::uint64_t Delivered() const { return delivered_.load(); }
    /// Why the last attempt or connection failed; empty while all is well.
    std::string LastError() const;

    /// The configured meters with their value names (Home Assistant). A meter announced before
    /// and missing now has its discovery withdrawn (empty retained configs), sent until the
    /// broker acknowledges it; its readings still in the outbox announce nothing. From the thread
    /// of Start and Stop.
    void SetMeters(std::map<std::string, ValueNames> meters);

  private:
    struct Session;
    class WakeSignal;
    // The broker's time-outs: for its CONNACK after the connect, and for each PUBACK.
    struct Deadlines {
        std::chrono::milliseconds connack{0};
        std::chrono::milliseconds ack{0};
        // What the broker let pass by `now`; empty while it is in time.
        std::string Missed(const Session& session, std::chrono::steady_clock::time_point now) const;
        // The nearest deadline, or `next` when that comes first.
        std::chrono::steady_clock::time_point Next(
            const Session& session, std::chrono::steady_clock::time_point next) const;
    };
    void Run();
    // One connection: set up, connect, pump. True when it worked (acknowledged, and the broker
    // kept to the protocol).
    bool RunSession(Session& session);
    // A fresh client with its options, callbacks, user and TLS; false when it cannot be made.
    bool SetUp(Session& session);
    static void InstallCallbacks(Session& session);
    // The TCP connect; false (the error set) when it fails.
    bool Connect(Session& session);
    // The pump, one pass each: what the broker answered, the deadlines and the stop (true: the
    // connection ends, `lost` says why or is empty for a stop), the outbox into the window
    // (false: failed), one poll and the library's reads, writes and pings (false: failed).
    bool Watch(Session& session, std::string& lost);
    bool Refill(Session& session, std::string& lost);
    bool Turn(Session& session, std::string& lost);
    void RemoveAcknowledged(Session& session);
    // Home Assistant's messages that go before this outbox message; empty when off.
    // `announced`: the meter whose configs they carry, else left empty.
    std::vector<HaMessage> HomeAssistantFor(Session& session, const OutboxMessage& message,
                                            std::string& announced);
    // At connect: "online", the last configs and states again, and the withdrawals due.
    void Announce(Session& session);
    void PublishWithdrawals(Session& session);
    // A retained message outside the outbox (QoS 1, not waited for); false when it failed.
    bool PublishRetained(Session& session, const std::string& topic, const std::string& payload,
                         int* mid = nullptr);
    // The store failed under the outbox: logged, and the outbox left alone for a back-off.
    void OutboxFailed(const std::exception& e);
    // Sleeps up to `timeout` or until woken; true when woken by Stop.
    bool Sleep(std::chrono::milliseconds timeout);
    void Log(const std::string& line);
    void SetError(const std::string& error);

    Outbox& outbox_;
    MqttSettings settings_;
    BrokerAddress address_;
    std::string password_;
    Options options_;
    std::string clientId_;
    Deadlines deadlines_;
    // The outbox failed: not read again before this (steady clock), the wait doubling.
    std::chrono::steady_clock::time_point outboxRetryAt_{};
    std::chrono::milliseconds outboxBackoff_{0};

    std::thread thread_;
    // Shared with the outbox's callback, which a committing thread may still be running after
    // Stop has reset it.
    std::shared_ptr<WakeSignal> wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> drainUntilNs_{0};  // steady clock; 0: stop at once
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> attempts_{0};
    std::atomic<std::uint64_t> delivered_{0};
    mutable std::mutex errorMutex_;
    std::string lastError_;

    // Home Assistant: what each meter announced last (for the reconnect and the withdrawal).
    std::string availabilityTopic_;
    std::mutex haMutex_;
    bool metersSet_ = false;
    std::map<std::string, ValueNames> meters_;
    std::map<std::string, std::vector<HaMessage>> configs_;
    std::map<std::string, HaMessage> states_;
    std::map<std::string, std::string> withdrawals_;  // config topic to empty → its meter
    std::atomic<bool> withdrawalsDue_{false};
};

}  // namespace velmor::collector
