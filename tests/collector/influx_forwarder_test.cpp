// The database forwarder: what each answer means, against a scripted HTTP server for the
// answers a real database rarely gives, and against VictoriaMetrics (Debian's) on 127.0.0.1.
#include "influx_forwarder.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "influx_line.hpp"
#include "memory_outbox.hpp"
#include "test_support/net_servers.hpp"
#include "test_support/time_series_db.hpp"

namespace velmor::collector {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Polls `done` every 10 ms. The condition is tested before the deadline, so it runs at least once
// even with a zero timeout, and a condition that came true during the last sleep still counts. The
// steady clock keeps the wait right when the system time is set.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    while (!done()) {
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The forwarder logs while the test may be reading, so both sides take the mutex. All() hands out
// a joined copy, which stays valid while further lines are added.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::string All() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

// A batch of four and back-offs of 50 to 400 ms are what the request counts in the tests below are
// worked out from; change them together. The log callback holds a reference, so `log` must be
// declared before the forwarder and outlive it.
InfluxForwarder::Options Quick(Lines& log) {
    InfluxForwarder::Options o;
    o.batch = 4;
    o.minBackoff = 50ms;
    o.maxBackoff = 400ms;
    o.log = [&log](const std::string& line) { log.Add(line); };
    return o;
}

InfluxSettings SettingsFor(int port) {
    InfluxSettings s;
    // The port is spelled out because an address without one is parsed as port 8086.
    s.url = "http://127.0.0.1:" + std::to_string(port);
    s.database = "velmor";
    s.timeout = 2s;
    return s;
}

// The result depends on `meter` and `n` alone, so a test can build the same reading again later
// and compare it with what was stored. `n` is both the value and the seconds added to the base
// time.
Reading Sample(const std::string& meter, int n) {
    Reading r;
    r.bus = "bus 1";
    r.meter = meter;
    r.time = std::chrono::system_clock::from_time_t(1'700'000'000 + n);
    // The last character of the meter's name becomes the eighth digit: "m1" gives "12345671 KAM v1
    // medium 04". An empty name would make substr throw.
    r.identification = "1234567" + meter.substr(meter.size() - 1) + " KAM v1 medium 04";
    r.records.push_back(
        {"", "Energy", static_cast<double>(n), "", "kWh", 0, 0, 0, "instantaneous"});
    return r;
}

// Queues `count` readings spread over three meters, the value of each its number.
void Queue(testing::MemoryOutbox& outbox, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        // The meter follows from the reading's number, not from its place in this call, so
        // successive calls carry the pattern on: numbers 0 to 6 go to m0, m1, m2, m0, m1, m2, m0
        // however they are split.
        const std::string meter = "m" + std::to_string(i % 3);
        outbox.Add(meter, LinePoints("meter", "c1", Sample(meter, i)),
                   "reading-" + std::to_string(i));
    }
}

TEST(InfluxForwarder, EachAnswerKeepsDropsOrRetries) {
    struct Case {
        int status;
        WriteVerdict verdict;
    };
    // Dropping a reading loses it for good, so of the failures here just 400 and 413, which
    // concern the body sent, reject it. A refused login, a missing path, a redirect, a server
    // error or the non-HTTP status 0 leave the reading queued.
    for (const Case c : {Case{204, WriteVerdict::delivered}, Case{200, WriteVerdict::delivered},
                         Case{400, WriteVerdict::rejected}, Case{413, WriteVerdict::rejected},
                         Case{0, WriteVerdict::retry}, Case{401, WriteVerdict::retry},
                         Case{403, WriteVerdict::retry}, Case{404, WriteVerdict::retry},
                         Case{429, WriteVerdict::retry}, Case{500, WriteVerdict::retry},
                         Case{503, WriteVerdict::retry}, Case{301, WriteVerdict::retry}})
        EXPECT_EQ(VerdictOf(c.status), c.verdict) << c.status;
}

TEST(InfluxForwarder, TakesOnlyAServersRoot) {
    struct Case {
        const char* url;
        const char* host;
        int port;
    };
    // A missing port becomes 8086, one slash at the end is allowed, and the brackets of an IPv6
    // address are taken off the host.
    for (const Case c : {Case{"http://127.0.0.1", "127.0.0.1", 8086},
                         Case{"http://db:8428/", "db", 8428}, Case{"http://[::1]:9", "::1", 9}}) {
        const DatabaseAddress a = DatabaseAddress::Parse(c.url);
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
    }
    // One fault apiece: the wrong scheme, no scheme, no host, an empty port, a port of zero, one
    // above 65535, a letter within the number, a path, a user name and an unclosed bracket.
    for (const char* bad :
         {"https://db", "db:8086", "http://", "http://db:", "http://db:0", "http://db:70000",
          "http://db:8o86", "http://db/write", "http://u@db", "http://[::1"}) {
        try {
            DatabaseAddress::Parse(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const CollectorError& e) {
            // rfind with position 0 can match at the very start alone, so the message has to begin
            // with the address as it was given, followed by a colon.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(bad) + ": ", 0), 0u) << e.what();
        }
    }
}

// An HTTP server on 127.0.0.1 that answers each write as `answer` says and keeps the bodies.
class ScriptedDatabase {
  public:
    // The port is bound before the thread starts, so Port() is valid as soon as the constructor
    // returns. `answer` runs on the server's threads, so whatever it captures must bear being read
    // there while the test changes it.
    explicit ScriptedDatabase(std::function<int(const std::string& body)> answer)
        : answer_(std::move(answer)) {
        server_.Post("/write", [this](const httplib::Request& req, httplib::Response& res) {
            // The answer is worked out before the lock is taken, so a slow `answer` does not block
            // the accessors.
            const int status = answer_(req.body);
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(req.body);
                // Refused bodies are counted but not stored: Requests() tells how often the
                // forwarder tried, Stored() what a database would hold afterwards.
                if (status / 100 == 2) stored_ += req.body;
                query_ = req.get_param_value("db") + " " + req.get_param_value("precision");
            }
            res.status = status;
            if (status == 400)
                res.set_content("{\"error\":\"unable to parse\"}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ScriptedDatabase() {
        // stop() makes listen_after_bind return, which lets the join finish. The thread uses the
        // members, so it has to end before they are destroyed, and destroying a joinable
        // std::thread would terminate the program.
        server_.stop();
        thread_.join();
    }
    int Port() const { return port_; }
    std::size_t Requests() {
        std::lock_guard lock(mutex_);
        return bodies_.size();
    }
    std::string Stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    std::string Query() {
        std::lock_guard lock(mutex_);
        return query_;
    }

  private:
    std::function<int(const std::string&)> answer_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Guards the three members below, which the handler writes and the test reads.
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::string stored_;
    // Holds the last request's parameters, as "velmor ns"; each write replaces it.
    std::string query_;
};

TEST(InfluxForwarder, AReadingTheDatabaseRefusesIsLoggedAndDroppedTheRestWrittenInOrder) {
    ScriptedDatabase db(
        [](const std::string& body) { return body.find("bad") != std::string::npos ? 400 : 204; });
    testing::MemoryOutbox outbox;
    Queue(outbox, 0, 3);
    // Lands in fourth place, the end of the first batch of four, so three good readings share its
    // refused request and must be saved by sending them singly.
    outbox.Add("m0", "bad line\n", "reading-bad");
    Queue(outbox, 3, 4);
    Lines log;
    InfluxForwarder f(outbox, SettingsFor(db.Port()), Quick(log));
    f.Start();
    ASSERT_TRUE(WaitUntil([&] { return outbox.Size() == 0; }, 10s)) << log.All();
    f.Stop();
    std::string expected;
    // Numbers 0 to 6 rendered again from scratch. Comparing the whole text catches a lost,
    // repeated or reordered reading as well as a changed byte.
    for (int i = 0; i < 7; ++i) {
        const std::string meter = "m" + std::to_string(i % 3);
        expected += LinePoints("meter", "c1", Sample(meter, i));
    }
    EXPECT_EQ(db.Stored(), expected);
    EXPECT_EQ(f.Delivered(), 7u);
    EXPECT_EQ(f.Dropped(), 1u);
    EXPECT_NE(log.All().find("dropped reading reading-bad"), std::string::npos) << log.All();
    EXPECT_NE(log.All().find("HTTP 400"), std::string::npos) << log.All();
    // The first batch once whole, then each of its four alone, then the second batch.
    EXPECT_EQ(db.Requests(), 6u);
    EXPECT_EQ(db.Query(), "velmor ns");
}

TEST(InfluxForwarder, ADatabaseThatFailsOrIsAbsentIsTriedWithADoublingBackOff) {
    // Atomic because the server's thread reads it while the test's thread clears it.
    std::atomic<bool> down{true};
    ScriptedDatabase db([&](const std::string&) { return down ? 503 : 204; });
    const int absent = test_support::UnusedTcpPort();
    // Both passes expect the same behaviour from an error answer and from no answer at all. The
    // outbox, log and forwarder are new for each port, so the counts start from zero.
    for (const int port : {db.Port(), absent}) {
        testing::MemoryOutbox outbox;
        Queue(outbox, 0, 5);
        Lines log;
        InfluxForwarder f(outbox, SettingsFor(port), Quick(log));
        f.Start();
        // 50, 100, 200, 400, 400 ms: about six tries in 1.5 s, never a burst.
        std::this_thread::sleep_for(1500ms);
        // The bounds leave a slow machine room on both sides of six. Retrying at a fixed 50 ms
        // would make about thirty requests and fail the upper one.
        EXPECT_GE(f.Requests(), 3u) << port;
        EXPECT_LE(f.Requests(), 9u) << port;
        EXPECT_EQ(outbox.Size(), 5u) << port;
        EXPECT_NE(f.LastError(), "") << port;
        if (port == db.Port()) {
            EXPECT_NE(log.All().find("HTTP 503"), std::string::npos) << log.All();
            // The next try comes once the current back-off of at most 400 ms has run out, well
            // within the 5 s. Success must also clear the last error.
            down = false;
            ASSERT_TRUE(WaitUntil([&] { return outbox.Size() == 0; }, 5s)) << log.All();
            EXPECT_EQ(f.LastError(), "");
        }
        f.Stop();
    }
}

using test_support::VictoriaMetrics;
// Lets a wait condition assign and count in one expression, `Samples(series = ...)`, so that the
// export which met the condition is still in `series` afterwards.
std::size_t Samples(const std::vector<VictoriaMetrics::Series>& series) {
    return test_support::SampleCount(series);
}

TEST(InfluxForwarderWithDatabase, ReadingsArriveWithTheirTagsAndValues) {
    VictoriaMetrics vm;
    SKIP_WITHOUT_SERVER(vm);
    testing::MemoryOutbox outbox;
    Reading r = Sample("m1", 0);
    // Storage 1, tariff 2 and "maximum" differ from the first record's values, so tags swapped
    // between the records or with each other would show.
    r.records.push_back({"", "Volume", 561.08, "", "m^3", 1, 2, 0, "maximum"});
    outbox.Add("m1", LinePoints("meter", "c1", r), "reading-0");
    Lines log;
    InfluxForwarder f(outbox, SettingsFor(vm.Port()), Quick(log));
    f.Start();
    ASSERT_TRUE(WaitUntil([&] { return outbox.Size() == 0; }, 10s)) << log.All();
    std::vector<VictoriaMetrics::Series> series;
    // An empty outbox means the write was accepted, but VictoriaMetrics makes new samples visible
    // to queries a little later, hence the second wait. It joins measurement and field into the
    // name `meter_value`.
    ASSERT_TRUE(WaitUntil([&] { return Samples(series = vm.Export("meter_value")) == 2; }, 10s));
    f.Stop();
    std::map<std::string, VictoriaMetrics::Series> byQuantity;
    for (auto& s : series) byQuantity[s.tags["quantity"]] = s;
    const auto& volume = byQuantity["Volume"];
    EXPECT_EQ(volume.tags.at("collector"), "c1");
    EXPECT_EQ(volume.tags.at("bus"), "bus 1");
    EXPECT_EQ(volume.tags.at("meter"), "m1");
    EXPECT_EQ(volume.tags.at("identification"), "12345671 KAM v1 medium 04");
    EXPECT_EQ(volume.tags.at("unit"), "m^3");
    EXPECT_EQ(volume.tags.at("function"), "maximum");
    EXPECT_EQ(volume.tags.at("storage"), "1");
    EXPECT_EQ(volume.tags.at("tariff"), "2");
    ASSERT_EQ(volume.samples.size(), 1u);
    // The line carries nanoseconds while the export gives milliseconds: 1'700'000'000 s comes back
    // as 1'700'000'000'000.
    EXPECT_EQ(volume.samples[0], (std::pair<std::int64_t, double>{1'700'000'000'000, 561.08}));
    ASSERT_EQ(byQuantity["Energy"].samples.size(), 1u);
    EXPECT_EQ(byQuantity["Energy"].tags.at("unit"), "kWh");
}

TEST(InfluxForwarderWithDatabase, ADatabaseDownForAWhileGetsEveryReadingLaterOnceInOrder) {
    VictoriaMetrics vm;
    SKIP_WITHOUT_SERVER(vm);
    testing::MemoryOutbox outbox;
    // Twelve readings are three full batches of four, delivered before the server stops.
    Queue(outbox, 0, 12);
    Lines log;
    InfluxForwarder f(outbox, SettingsFor(vm.Port()), Quick(log));
    f.Start();
    ASSERT_TRUE(WaitUntil([&] { return outbox.Size() == 0; }, 10s)) << log.All();
    vm.Stop();
    Queue(outbox, 12, 18);  // while it is down
    // Waiting for an error makes sure that a try has failed before the counts below are taken.
    ASSERT_TRUE(WaitUntil([&] { return f.LastError() != ""; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(outbox.Size(), 18u);
    const std::uint64_t whileDown = f.Requests();
    // Back-offs of 50, 100 and 200 ms allow about four tries in the half second, so some seven in
    // all against a limit of twelve.
    EXPECT_LE(whileDown, 4u + 8u) << "tries while down";  // 3 batches before; a few after
    vm.Start();
    ASSERT_TRUE(vm.Ok()) << vm.Why();
    ASSERT_TRUE(WaitUntil([&] { return outbox.Size() == 0; }, 10s)) << log.All();
    std::vector<VictoriaMetrics::Series> series;
    // Waits for at least 30 so that a surplus ends the wait too and is then reported by the exact
    // comparison below, not as a timeout.
    ASSERT_TRUE(WaitUntil([&] { return Samples(series = vm.Export("meter_value")) >= 30; }, 10s));
    f.Stop();
    EXPECT_EQ(Samples(series), 30u);
    EXPECT_EQ(f.Delivered(), 30u);
    ASSERT_EQ(series.size(), 3u);
    for (const auto& s : series) {
        const int meter = s.tags.at("meter").back() - '0';
        ASSERT_EQ(s.samples.size(), 10u) << s.tags.at("meter");
        for (std::size_t i = 0; i < s.samples.size(); ++i) {
            // Every third number belongs to the same meter: for m1, the sample at index 4 is
            // reading 4 * 3 + 1 = 13, with value 13 and time 1'700'000'013'000 ms.
            const int n = static_cast<int>(i) * 3 + meter;
            EXPECT_EQ(s.samples[i].first, (1'700'000'000LL + n) * 1000);
            EXPECT_EQ(s.samples[i].second, n);
        }
    }
}

TEST(InfluxForwarderWithDatabase, AMalformedPointDoesNotHoldUpTheRest) {
    VictoriaMetrics vm;
    SKIP_WITHOUT_SERVER(vm);
    testing::MemoryOutbox outbox;
    Queue(outbox, 0, 2);
    // A field without a value, placed third in the first batch: 0, 1, this one, 2. Reading 3
    // follows in a batch of its own.
    outbox.Add("m0", "meter,meter=m0 value=\n", "reading-bad");
    Queue(outbox, 2, 2);
    Lines log;
    InfluxForwarder f(outbox, SettingsFor(vm.Port()), Quick(log));
    f.Start();
    ASSERT_TRUE(WaitUntil([&] { return outbox.Size() == 0; }, 10s)) << log.All();
    std::vector<VictoriaMetrics::Series> series;
    ASSERT_TRUE(WaitUntil([&] { return Samples(series = vm.Export("meter_value")) >= 4; }, 10s));
    f.Stop();
    // The test asks for the four good samples and an empty queue, and leaves open whether the
    // server refuses the whole batch or skips the bad line.
    EXPECT_EQ(Samples(series), 4u);
}

}  // namespace
}  // namespace velmor::collector
