/*
 * Moves queued readings to the database on one background thread. Run loops over Pass, which takes
 * a batch from the queue, posts it and acts on the verdict; Run then goes straight on, waits for
 * new readings or backs off. Start and Stop steer that thread through the atomics stopping_ and
 * drainUntilNs_ and a shared Wake, whose flag keeps a signal raised before the thread sleeps. The
 * constructor checks the settings, so a bad URL or a missing database name fails there and not in
 * the thread.
 */
#include "influx_forwarder.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <vector>

#include "password_file.hpp"

namespace velmor::collector {

namespace {

using Steady = std::chrono::steady_clock;

// Steady time, so a change of the wall clock cannot lengthen or cut a drain; a plain integer, so
// the deadline fits in an atomic.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
        .count();
}

std::string QueryValue(const std::string& text) {
    std::string out;
    // Taken byte by byte as unsigned: isalnum is undefined for negative values, and a byte above
    // 7F must print as two hex digits. A blank becomes %20.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

// The database's own words, on one line and short enough for a log.
std::string Brief(std::string text) {
    for (char& ch : text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

}  // namespace

WriteVerdict VerdictOf(int status) {
    if (status >= 200 && status < 300) return WriteVerdict::delivered;
    if (status == 400 || status == 413) return WriteVerdict::rejected;
    return WriteVerdict::retry;
}

DatabaseAddress DatabaseAddress::Parse(const std::string& url) {
    // Throws on each call; the return type only lets a check be written as a return.
    const auto fail = [&](const std::string& why) -> DatabaseAddress {
        throw CollectorError(url + ": " + why);
    };
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return fail("expected http://host[:port]");
    std::string rest = url.substr(scheme.size());
    // One closing slash is forgiven; a second one is caught below as a path.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#@ ") != std::string::npos)
        return fail("expected http://host[:port] without a path, query or user");
    DatabaseAddress a;
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the port's: [::1]:8087 gives host ::1
    // and port 8087.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close == 1) return fail("an unclosed IPv6 address");
        a.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after[0] != ':') return fail("expected :port after the address");
        if (!after.empty()) port = after.substr(1);
        if (after == ":") return fail("an empty port");
    } else {
        // The first colon splits, so a bare IPv6 address such as fe80::1 leaves ":1" as the port
        // and fails the digit check.
        const auto colon = rest.find(':');
        a.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return fail("an empty port");
        }
    }
    if (a.host.empty()) return fail("no host");
    a.port = 8086;
    if (!port.empty()) {
        // At most five digits, so stoi cannot overflow; 99999 passes here and is refused by the
        // range check.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return fail("port \"" + port + "\" is not a number");
        a.port = std::stoi(port);
        if (a.port < 1 || a.port > 65535) return fail("port " + port + " is not in 1..65535");
    }
    return a;
}

InfluxForwarder::InfluxForwarder(Outbox& queue, const InfluxSettings& settings, Options options)
    : queue_(queue),
      settings_(settings),
      address_(DatabaseAddress::Parse(settings.url)),
      options_(std::move(options)) {
    if (settings_.database.empty()) throw CollectorError(settings_.url + ": no database named");
    if (!settings_.passwordFile.empty()) {
        if (settings_.username.empty())
            throw CollectorError(settings_.passwordFile + ": a password without a username");
        password_ = ReadSecret(settings_.passwordFile);
    }
    if (options_.batch == 0) options_.batch = 1;
    // The precision must match the nanosecond times LinePoints writes. A database named "my db"
    // gives /write?db=my%20db&precision=ns.
    path_ = "/write?db=" + QueryValue(settings_.database) + "&precision=ns";
}

InfluxForwarder::~InfluxForwarder() {
    // Stops without a drain; destroying a std::thread that is still joinable would end the
    // process.
    Stop();
}

void InfluxForwarder::Start() {
    if (thread_.joinable()) return;
    wake_ = std::make_shared<Wake>();
    stopping_ = false;
    // The callback holds its own share of the Wake and not this object, so a call still under way
    // when Stop resets wake_ finds it alive.
    queue_.SetAddedCallback([wake = wake_] {
        {
            std::lock_guard lock(wake->mutex);
            wake->raised = true;
        }
        wake->cv.notify_all();
    });
    thread_ = std::thread([this] { Run(); });
}

void InfluxForwarder::Stop(std::chrono::milliseconds drain) {
    if (!thread_.joinable()) return;
    // The deadline goes in before the flag: a thread that saw stopping_ first would compare with
    // an old deadline and could quit without draining.
    drainUntilNs_ = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(drain).count();
    stopping_ = true;
    {
        // Sleep checks its conditions under this mutex, so it either sees the stop or is already
        // waiting when the notify comes.
        std::lock_guard lock(wake_->mutex);
        wake_->raised = true;
    }
    wake_->cv.notify_all();
    // The thread looks at the deadline between passes, so the join also waits for the pass under
    // way and its requests.
    thread_.join();
    queue_.SetAddedCallback({});
    wake_.reset();
}

std::string InfluxForwarder::LastError() const {
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

void InfluxForwarder::SetError(const std::string& error) {
    {
        std::lock_guard lock(errorMutex_);
        if (lastError_ == error) return;  // said once per change, not once per request
        lastError_ = error;
    }
    // lastError_ starts empty, so "writing again" appears only after a failure and not at the
    // first success.
    Log(settings_.url + ": " + (error.empty() ? "writing again" : error));
}

void InfluxForwarder::Log(const std::string& line) {
    if (options_.log)
        options_.log(line);
    else
        std::cerr << line << "\n";
}

// False in normal running as well as after the deadline, so callers test it together with
// stopping_.
bool InfluxForwarder::Draining() const {
    return stopping_ && NowNs() < drainUntilNs_.load();
}

void InfluxForwarder::Sleep(std::chrono::milliseconds timeout, bool wakeOnAdd) {
    std::unique_lock lock(wake_->mutex);
    const auto end = Steady::now() + timeout;
    for (;;) {
        if (stopping_ && !Draining()) return;
        if (wakeOnAdd && (wake_->raised || stopping_)) break;
        // A stop during a long back-off cuts the wait to the drain deadline; the notify from Stop
        // brings the loop round to compute this anew.
        auto until = end;
        if (stopping_)
            until = std::min(until, Steady::time_point(std::chrono::nanoseconds(drainUntilNs_)));
        if (Steady::now() >= until) break;
        wake_->cv.wait_until(lock, until);
    }
    // Cleared only after the wait, so an add that fell between an empty Pass and this call ends
    // the wait at once. No reading is missed by clearing it, since Run looks at the queue again
    // before it next sleeps.
    wake_->raised = false;
}

void InfluxForwarder::Run() {
    httplib::Client client(address_.host, address_.port);
    // The client takes whole seconds and the microseconds beyond them: 2500 ms becomes 2 s and
    // 500000 us.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(settings_.timeout);
    const auto usecs =
        std::chrono::duration_cast<std::chrono::microseconds>(settings_.timeout - secs);
    client.set_connection_timeout(secs.count(), usecs.count());
    client.set_read_timeout(secs.count(), usecs.count());
    client.set_write_timeout(secs.count(), usecs.count());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // a small request waits for no acknowledgement
    if (!settings_.username.empty()) client.set_basic_auth(settings_.username, password_);
    client_ = &client;
    std::chrono::milliseconds backoff{0};
    while (!(stopping_ && !Draining())) {
        const PassResult r = Pass();
        if (r == PassResult::failed) {
            // With the default limits the waits run 500, 1000, 2000, 4000, 8000, 16000 and then
            // 30000 ms until a pass succeeds.
            backoff = backoff.count() == 0 ? options_.minBackoff
                                           : std::min(backoff * 2, options_.maxBackoff);
            Sleep(backoff, false);
            continue;
        }
        backoff = std::chrono::milliseconds{0};
        if (r == PassResult::idle) {
            // An empty queue ends a drain ahead of its deadline.
            if (stopping_) break;
            Sleep(std::chrono::minutes(1), true);
        }
    }
    client_ = nullptr;
}

InfluxForwarder::Answer InfluxForwarder::Write(const std::string& body) {
    ++requests_;
    auto res = client_->Post(path_.c_str(), body, "text/plain; charset=utf-8");
    // VerdictOf turns status 0 into retry, so a lost connection or a timeout keeps the batch
    // queued.
    if (!res) return {0, httplib::to_string(res.error())};
    return {res->status, Brief(res->body)};
}

InfluxForwarder::PassResult InfluxForwarder::Pass() {
    std::vector<OutboxMessage> batch;
    try {
        batch = queue_.Peek(options_.batch);
    } catch (const std::exception& e) {
        SetError(std::string("cannot read the queue: ") + e.what());
        return PassResult::failed;
    }
    if (batch.empty()) return PassResult::idle;
    const auto describe = [](const Answer& a) {
        return a.status == 0 ? "no answer: " + a.text
                             : "HTTP " + std::to_string(a.status) +
                                   (a.text.empty() ? std::string() : ": " + a.text);
    };
    try {
        std::string body;
        std::vector<std::int64_t> sequences;
        for (const OutboxMessage& m : batch) {
            body += m.payload;
            sequences.push_back(m.sequence);
        }
        // LinePoints gives no text for a reading without usable values. A batch of nothing but
        // such readings counts as stored without a request, so that it leaves the queue.
        const Answer a = body.empty() ? Answer{204, {}} : Write(body);
        switch (VerdictOf(a.status)) {
            case WriteVerdict::delivered:
                // The queue is updated before the counter, so a throw here leaves delivered_ as it
                // was.
                queue_.DeliveredAll(sequences);
                delivered_ += sequences.size();
                SetError({});
                return PassResult::wrote;
            case WriteVerdict::retry:
                SetError(describe(a));
                return PassResult::failed;
            case WriteVerdict::rejected:
                break;
        }
        // Something in the batch is refused: each reading alone finds which, in order.
        for (const OutboxMessage& m : batch) {
            // A batch of one has its answer already; sending it again would only repeat the
            // refusal.
            const Answer one = batch.size() == 1 ? a : Write(m.payload);
            switch (VerdictOf(one.status)) {
                case WriteVerdict::delivered:
                    ++delivered_;
                    break;
                case WriteVerdict::rejected:
                    Log(settings_.url + ": dropped reading " + m.readingId +
                        ", refused as it is (" + describe(one) + ")");
                    ++dropped_;
                    break;
                case WriteVerdict::retry:
                    // Stopping here keeps the order: if the third of five readings gets no answer,
                    // the first two are already off the queue and the next pass starts with the
                    // third.
                    SetError(describe(one));
                    return PassResult::failed;
            }
            // Reached by stored and by dropped readings alike: a refused one must leave too, or it
            // would hold up the readings behind it.
            queue_.Delivered(m.sequence);
        }
        SetError({});
        return PassResult::wrote;
    } catch (const std::exception& e) {
        SetError(std::string("cannot update the queue: ") + e.what());
        return PassResult::failed;
    }
}

}  // namespace velmor::collector
