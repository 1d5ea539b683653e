#include "scheduler.hpp"

#include <algorithm>
#include <deque>

#include "meter_link.hpp"

namespace velmor::collector {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kPortBackoffMax{300};
// Readings that could not be committed (a full disk) wait in memory, at most this many a bus.
constexpr std::size_t kPendingMax = 10000;

struct MeterState {
    const MeterConfig* config = nullptr;
    Clock::time_point due;
    int failures = 0;  // tries in a row that failed past their retries
    bool stale = false;
    // Who answered last; taken from the store before the first reading compares with it.
    std::string identification;
    bool identificationKnown = false;
};

}  // namespace

Clock::time_point DueAfter(Clock::time_point from, std::chrono::seconds wait) {
    const auto room = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max() - from);
    return wait >= room ? Clock::time_point::max() : from + wait;
}

struct Scheduler::Bus {
    const BusConfig* config = nullptr;
    int portNumber = 0;
    std::vector<MeterState> meters;
    BusSummary summary;
    std::deque<Reading> pending;
    std::thread thread;
};

namespace {

// Equal but for where they stand in the file.
template <typename Settings>
bool SameSettings(Settings a, Settings b) {
    a.line = b.line = 0;
    return a == b;
}

}  // namespace

Scheduler::Scheduler(const Config& config, std::map<std::string, int> portNumbers, Store& store,
                     ExchangeObserver* observer, Log& log, const SchedulePlan* carried)
    : config_(config), store_(store), observer_(observer), log_(log) {
    const Clock::time_point now = Clock::now();
    for (const BusConfig& b : config_.buses) {
        auto bus = std::make_unique<Bus>();
        bus->config = &b;
        bus->portNumber = portNumbers.at(b.name);
        bus->summary.bus = b.name;
        for (const MeterConfig& m : config_.meters) {
            if (m.bus != b.name) continue;
            MeterState state{&m, now, 0, false, {}, false};
            if (carried) {
                const auto it = carried->find(m.name);
                if (it != carried->end() && SameSettings(it->second.bus, b) &&
                    SameSettings(it->second.meter, m)) {
                    state.due = it->second.due;
                    state.failures = it->second.failures;
                    state.stale = it->second.stale;
                }
            }
            bus->meters.push_back(state);
        }
        if (!bus->meters.empty()) buses_.push_back(std::move(bus));
    }
}

SchedulePlan Scheduler::Plan() const {
    SchedulePlan plan;
    for (const auto& bus : buses_)
        for (const MeterState& m : bus->meters)
            plan[m.config->name] = {*bus->config, *m.config, m.due, m.failures, m.stale};
    return plan;
}

Scheduler::~Scheduler() {
    Stop();
}

void Scheduler::Start() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    for (auto& bus : buses_)
        bus->thread = std::thread([this, b = bus.get()] { RunBus(*b, false); });
}

void Scheduler::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& bus : buses_)
        if (bus->thread.joinable()) bus->thread.join();
}

std::vector<BusSummary> Scheduler::RunOnce() {
    for (auto& bus : buses_) bus->thread = std::thread([this, b = bus.get()] { RunBus(*b, true); });
    std::vector<BusSummary> out;
    for (auto& bus : buses_) {
        bus->thread.join();
        out.push_back(bus->summary);
    }
    return out;
}

void Scheduler::RunBus(Bus& bus, bool once) {
    const BusConfig& bc = *bus.config;
    MeterLink link(bc, bus.portNumber);
    auto portBackoff = std::chrono::duration_cast<Clock::duration>(config_.portRetryBackoff);
    Clock::time_point portRetryAt{};
    std::string lastPortError;
    Clock::time_point cycleStart{}, lastEnd{};
    Clock::duration busy{0};
    bool inCycle = false;

    auto stopping = [&] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    auto waitUntil = [&](Clock::time_point t) {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, t, [&] { return stopping_; });
    };
    // Commits a reading; one that cannot be committed waits for the next chance.
    auto commit = [&](Reading reading) {
        bus.pending.push_back(std::move(reading));
        while (!bus.pending.empty()) {
            try {
                store_.AddReading(bus.pending.front());
            } catch (const StoreError& e) {
                log_.Write(Level::error,
                           "reading not stored yet (" + std::to_string(bus.pending.size()) +
                               " waiting): " + e.what(),
                           bc.name, bus.pending.back().meter);
                if (bus.pending.size() > kPendingMax) {
                    log_.Write(Level::error, "dropped the oldest waiting reading", bc.name,
                               bus.pending.front().meter);
                    bus.pending.pop_front();
                }
                return false;
            }
            bus.pending.pop_front();
        }
        return true;
    };
    auto recordFailure = [&](const std::string& meter, const std::string& what,
                             const std::string& raw) {
        try {
            store_.AddFailure(bc.name, meter, std::chrono::system_clock::now(), what, raw);
        } catch (const StoreError& e) {
            log_.Write(Level::error, std::string("failure not stored: ") + e.what(), bc.name,
                       meter);
        }
    };

    // A meter that answers with another identification than the last time (a swapped meter,
    // or another one at its address) is logged, and its reading marked.
    auto noteIdentification = [&](MeterState& m, Reading& reading) {
        if (reading.identification.empty()) return;
        if (!m.identificationKnown) {
            try {
                m.identification = store_.LastIdentification(bc.name, m.config->name);
                m.identificationKnown = true;
            } catch (const StoreError& e) {
                log_.Write(Level::error, std::string("identification not looked up: ") + e.what(),
                           bc.name, m.config->name);
            }
        }
        if (!m.identification.empty() && m.identification != reading.identification) {
            log_.Write(Level::warning,
                       "answered as " + reading.identification + ", the last time as " +
                           m.identification + ": another meter (reading marked)",
                       bc.name, m.config->name);
            reading.marks +=
                std::string(reading.marks.empty() ? "" : " ") + "identification-changed";
        }
        m.identification = reading.identification;
    };

    std::size_t onceNext = 0;
    while (!stopping()) {
        if (!link.IsOpen()) {
            if (!once && Clock::now() < portRetryAt) {
                waitUntil(portRetryAt);
                continue;
            }
            std::string why;
            if (!link.Open(why)) {
                if (why != lastPortError) log_.Write(Level::error, why + "; retrying", bc.name);
                lastPortError = why;
                if (once) {
                    for (; onceNext < bus.meters.size(); ++onceNext) {
                        recordFailure(bus.meters[onceNext].config->name, why, "");
                        ++bus.summary.failed;
                    }
                    break;
                }
                portRetryAt = Clock::now() + portBackoff;
                portBackoff = std::min<Clock::duration>(portBackoff * 2, kPortBackoffMax);
                continue;
            }
            if (!lastPortError.empty()) log_.Write(Level::notice, "port open again", bc.name);
            lastPortError.clear();
            portBackoff = std::chrono::duration_cast<Clock::duration>(config_.portRetryBackoff);
        }

        // The meter due first; in --once mode each in turn.
        MeterState* next = nullptr;
        if (once) {
            if (onceNext >= bus.meters.size()) break;
            next = &bus.meters[onceNext];
        } else {
            next = &*std::min_element(
                bus.meters.begin(), bus.meters.end(),
                [](const MeterState& a, const MeterState& b) { return a.due < b.due; });
            if (next->due > Clock::now()) {
                if (inCycle) {
                    inCycle = false;
                    if (observer_) observer_->BusCycle(bc.name, busy, lastEnd - cycleStart);
                }
                waitUntil(next->due);
                continue;
            }
        }
        const MeterConfig& mc = *next->config;
        const Clock::time_point start = Clock::now();
        if (!inCycle) {
            inCycle = true;
            cycleStart = start;
            busy = Clock::duration{0};
        }
        ExchangeResult result;
        for (int attempt = 0; attempt <= mc.retries; ++attempt) {
            result = link.Read(mc);
            if (result.ok || result.portLost || stopping()) break;
        }
        lastEnd = Clock::now();
        busy += lastEnd - start;
        bus.summary.busy = busy;
        bus.summary.cycle = lastEnd - cycleStart;
        if (observer_)
            observer_->ExchangeDone(bc.name, mc.name, result.ok, lastEnd - start,
                                    std::chrono::system_clock::now());
        if (result.ok) {
            result.reading.bus = bc.name;
            result.reading.meter = mc.name;
            if (!result.reading.marks.empty())
                log_.Write(Level::warning,
                           "the meter's status flags " + result.reading.marks + " (reading marked)",
                           bc.name, mc.name);
            noteIdentification(*next, result.reading);
            if (result.reading.decodeErrors > 0)
                log_.Write(Level::warning,
                           "read with " + std::to_string(result.reading.decodeErrors) +
                               " decoding errors (kept in the store)",
                           bc.name, mc.name);
            log_.Write(Level::debug,
                       "read " + std::to_string(result.reading.records.size()) + " records in " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              lastEnd - start)
                                              .count()) +
                           " ms",
                       bc.name, mc.name);
            const bool stored = commit(std::move(result.reading));
            if (stored)
                ++bus.summary.read;
            else
                ++bus.summary.failed;
            if (next->stale) {
                log_.Write(Level::notice, "answers again", bc.name, mc.name);
                if (observer_) observer_->MeterStale(bc.name, mc.name, false);
            }
            next->stale = false;
            next->failures = 0;
            next->due = DueAfter(next->due, mc.interval);
            if (next->due < lastEnd) next->due = DueAfter(lastEnd, mc.interval);
        } else {
            ++bus.summary.failed;
            recordFailure(mc.name, result.what, result.raw);
            ++next->failures;
            if (!next->stale) {
                log_.Write(Level::warning, result.what + "; marked stale", bc.name, mc.name);
                if (observer_) observer_->MeterStale(bc.name, mc.name, true);
            }
            next->stale = true;
            // Back-off doubles from the configured start, never past the meter's interval.
            auto wait = std::chrono::duration_cast<Clock::duration>(config_.retryBackoff);
            for (int i = 1; i < next->failures && wait < mc.interval; ++i) wait *= 2;
            next->due = lastEnd + std::min<Clock::duration>(wait, mc.interval);
            if (result.portLost) {
                log_.Write(Level::error, "the port failed; reopening it", bc.name);
                link.Close();
            }
        }
        if (once) ++onceNext;
    }
    if (inCycle && observer_) observer_->BusCycle(bc.name, busy, lastEnd - cycleStart);
    if (!bus.pending.empty()) {
        // One last try for readings that wait; whatever still fails is reported.
        while (!bus.pending.empty()) {
            try {
                store_.AddReading(bus.pending.front());
                bus.pending.pop_front();
            } catch (const StoreError& e) {
                log_.Write(Level::error,
                           std::to_string(bus.pending.size()) + " readings lost: " + e.what(),
                           bc.name);
                bus.pending.clear();
            }
        }
    }
    link.Close();
}

}  // namespace velmor::collector
