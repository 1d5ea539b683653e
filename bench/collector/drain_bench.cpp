// Store and forward: how long a real broker on 127.0.0.1 takes to take a backlog of queued
// readings from the forwarder (every message acknowledged with QoS 1 and seen by a consumer).
// Usage: collector_drain_bench [COUNT [WINDOW]]   (100000 readings, 100 in flight by default)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mqtt_forwarder.hpp"
#include "test_support/mqtt_broker.hpp"
#ifdef VELMOR_DRAIN_WITH_STORE
#include "store.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmor::collector::MqttForwarder;
using velmor::collector::MqttSettings;
using velmor::collector::Outbox;
using velmor::collector::OutboxMessage;

// Measures how fast an MqttForwarder empties an outbox into a local broker while a subscriber
// counts what arrives. main reads the count and window, starts one broker and passes Drain an
// outbox in memory; a build with VELMOR_DRAIN_WITH_STORE adds a second run from a store filled
// beforehand. Drain subscribes first, starts the forwarder, polls the outbox until it is empty and
// then waits for the consumer. Either run failing makes the exit code nonzero.
double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User and system time of all threads together: 1 s and 500000 us of user time plus 250000 us
    // of system time give 1.75.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A reading's message as the store writes it, about the size of a heat meter's.
std::string Payload(int i) {
    return R"({"id":"c1-)" + std::to_string(i) +
           R"(","collector":"c1","bus":"boiler-room","meter":"heat-1","time":"2026-12-17T05:20:00.000Z",)"
           R"("reading":{"records":[{"quantity":"energy","value":123456.7,"unit":"kWh","storage":0},)"
           R"({"quantity":"volume","value":4321.09,"unit":"m^3","storage":0},)"
           R"({"quantity":"flow temperature","value":71.3,"unit":"°C","storage":0}]}})";
}

// The outbox in memory: the forwarder and the broker alone, without the database.
class MemoryOutbox final : public Outbox {
  public:
    explicit MemoryOutbox(int count) {
        // Sequences start at 1, so message i sits at index i - 1 and the vector is in sequence
        // order.
        for (int i = 1; i <= count; ++i) {
            messages_.push_back(
                {i, "c1-" + std::to_string(i), "velmor/boiler-room/heat-1", Payload(i)});
        }
    }
    // Hands out the oldest unacknowledged messages without removing them; the same ones come back
    // until Delivered is called for them.
    std::vector<OutboxMessage> Peek(std::size_t max) override {
        std::lock_guard lock(mutex_);
        std::vector<OutboxMessage> out;
        for (std::size_t i = first_; i < messages_.size() && out.size() < max; ++i) {
            // Messages acknowledged ahead of an older one are still in the vector and must not be
            // handed out again.
            if (!done_.contains(messages_[i].sequence)) out.push_back(messages_[i]);
        }
        return out;
    }
    // Acknowledgements may come out of order. With first_ at 0, sequence 2 only enters done_; when
    // 1 follows, the loop erases both and moves first_ to 2. This keeps done_ small and lets Peek
    // start past the finished part.
    void Delivered(std::int64_t sequence) override {
        std::lock_guard lock(mutex_);
        done_.insert(sequence);
        while (first_ < messages_.size() && done_.contains(messages_[first_].sequence)) {
            done_.erase(messages_[first_].sequence);
            ++first_;
        }
    }
    std::size_t Size() override {
        std::lock_guard lock(mutex_);
        // Messages before first_ are finished, and done_ holds those finished further on: of 5
        // messages with first_ at 2 and sequence 4 in done_, 2 are left.
        return messages_.size() - first_ - done_.size();
    }
    // The callback is dropped because the constructor queues every message and none is added
    // later.
    void SetAddedCallback(std::function<void()>) override {}

  private:
    std::mutex mutex_;
    std::vector<OutboxMessage> messages_;
    std::size_t first_ = 0;
    std::set<std::int64_t> done_;
};

std::size_t g_window = 100;

int Drain(const char* what, Outbox& outbox, const test_support::MosquittoBroker& broker,
          std::size_t count) {
    // Subscribed before the forwarder starts, since messages published earlier could miss the
    // consumer.
    test_support::MqttSubscriber consumer(broker.Port(), "velmor/#");
    if (!consumer.WaitSubscribed(5s)) {
        std::fprintf(stderr, "the consumer could not subscribe\n");
        return 1;
    }
    MqttSettings settings;
    settings.url = broker.Url();
    settings.clientId = "drain-bench";
    MqttForwarder::Options options;
    options.log = [](const std::string&) {};
    options.maxInFlight = g_window;
    MqttForwarder forwarder(outbox, settings, options);
    // Both clocks start before Start(), so the forwarder's start-up counts in the results.
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    forwarder.Start();
    while (outbox.Size() > 0 && Clock::now() - t0 < 600s) std::this_thread::sleep_for(2ms);
    // The poll above makes this up to about 2 ms late. After the 600 s limit it is merely the time
    // waited, and the outbox is not empty.
    const auto acknowledged = Clock::now() - t0;
    const bool all = consumer.WaitForCount(count, 120s);
    const auto seen = Clock::now() - t0;
    // Taken before Stop(), which keeps the shutdown out of the figure.
    const double cpu = CpuSeconds() - cpu0;
    forwarder.Stop();
    const double s = std::chrono::duration<double>(acknowledged).count();
    std::printf(
        "%-22s %zu messages: all acknowledged in %.2f s (%.0f/s), all at the consumer in %.2f s%s; "
        "this process's CPU %.2f s (forwarder, store and consumer)\n",
        what, count, s, static_cast<double>(count) / s, std::chrono::duration<double>(seen).count(),
        all ? "" : " (NOT ALL ARRIVED)", cpu);
    // Success needs both ends: each message seen by the consumer and none left unacknowledged.
    return all && outbox.Size() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (argc > 2) g_window = static_cast<std::size_t>(std::atoi(argv[2]));
    // atoi gives 0 for text that is not a number, so such an argument ends in the usage message.
    if (count <= 0 || g_window == 0) {
        std::fprintf(stderr, "usage: %s [COUNT [WINDOW]]\n", argv[0]);
        return 2;
    }
    // One broker serves both runs and outlives the forwarders and consumers that Drain creates.
    test_support::MosquittoBroker broker;
    if (!broker.Ok()) {
        std::fprintf(stderr, "no broker: %s\n", broker.Why().c_str());
        return 1;
    }
    int failed = 0;
    {
        MemoryOutbox outbox(count);
        // Or-ing the result keeps a failure of this run while still letting the next one go ahead.
        failed |= Drain("outbox in memory:", outbox, broker, static_cast<std::size_t>(count));
    }
#ifdef VELMOR_DRAIN_WITH_STORE
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/velmor-drain-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return 1;
        const std::string dir = tmpl;
        velmor::collector::Store store(dir + "/readings.db", "c1",
                                       std::string("velmor/{bus}/{meter}"));
        // Filling is timed and printed by itself; Drain starts its own clock afterwards.
        const auto t0 = Clock::now();
        velmor::collector::Reading reading;
        reading.bus = "boiler-room";
        reading.meter = "heat-1";
        reading.kind = "mbus";
        reading.raw = std::string(2 * 60, 'A');
        reading.decodedJson =
            R"({"records":[{"quantity":"energy","value":123456.7,"unit":"kWh","storage":0},)"
            R"({"quantity":"volume","value":4321.09,"unit":"m^3","storage":0},)"
            R"({"quantity":"flow temperature","value":71.3,"unit":"°C","storage":0}]})";
        reading.records = {{"", "energy", 123456.7, "", "kWh", 0, 0, 0, "instantaneous"},
                           {"", "volume", 4321.09, "", "m^3", 0, 0, 0, "instantaneous"},
                           {"", "flow temperature", 71.3, "", "°C", 0, 0, 0, "instantaneous"}};
        for (int i = 0; i < count; ++i) {
            reading.time = std::chrono::system_clock::now();
            store.AddReading(reading);
        }
        std::printf("store filled with %d readings in %.2f s\n", count,
                    std::chrono::duration<double>(Clock::now() - t0).count());
        failed |= Drain("outbox in the store:", store, broker, static_cast<std::size_t>(count));
        // The store is still in scope here; POSIX lets open files be unlinked and frees their
        // space once they are closed.
        std::filesystem::remove_all(dir);
    }
#endif
    return failed;
}
