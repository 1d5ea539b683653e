#include "mqtt_forwarder.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "password_file.hpp"

namespace velmor::collector {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kQos = 1;
// The longest the loop sleeps with a connection: keep-alive pings are due in whole seconds.
constexpr int kMiscIntervalMs = 1000;
constexpr int kDefaultPort = 1883;
constexpr int kDefaultTlsPort = 8883;
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
        .count();
}

void InitLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string MosquittoError(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// What no broker would take: a topic with wildcards or bad UTF-8, an oversized message.
bool Unpublishable(int rc) {
    return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE ||
           rc == MOSQ_ERR_OVERSIZE_PACKET;
}

// "30 s", "250 ms".
std::string DurationText(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                                 : std::to_string(d.count()) + " ms";
}

// What a broker may never send this client: it subscribes to nothing, so no PUBLISH (nor the
// QoS 2 exchange after one), and publishes at QoS 1 only, so no PUBREC or PUBCOMP. The library
// tells of a packet before it handles it only in its debug log ("Client ID received PUBLISH
// (...)"), and under MQTT 3.1.1 it keeps every QoS 2 PUBLISH until its PUBREL without limit.
const char* ForbiddenPacket(const std::string& clientId, const char* text) {
    const std::string prefix = "Client " + clientId + " received ";
    if (std::strncmp(text, prefix.c_str(), prefix.size()) != 0) return nullptr;
    const char* packet = text + prefix.size();
    for (const char* name :
         {"PUBLISH", "PUBREC", "PUBREL", "PUBCOMP", "SUBACK", "UNSUBACK", "PINGREQ", "AUTH"}) {
        const std::size_t n = std::strlen(name);
        if (std::strncmp(packet, name, n) == 0 && (packet[n] == '\0' || packet[n] == ' '))
            return name;
    }
    return nullptr;
}

}  // namespace

BrokerAddress BrokerAddress::Parse(const std::string& url) {
    BrokerAddress address;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        address.tls = true;
    } else {
        throw CollectorError(url + ": a broker URL starts with mqtt:// or mqtts://");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            throw CollectorError(url + ": the IPv6 address lacks its ']'");
        address.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                throw CollectorError(url + ": expected ':port' after the address");
            port = after.substr(1);
        }
    } else {
        const auto colon = rest.rfind(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (address.host.empty()) throw CollectorError(url + ": the broker URL names no host");
    if (address.host.find_first_of("/@?# ") != std::string::npos) {
        throw CollectorError(
            url + ": the broker URL has a path, a user or a query; give mqtt[s]://host[:port]");
    }
    address.port = address.tls ? kDefaultTlsPort : kDefaultPort;
    if (!port.empty() || (!rest.empty() && rest.back() == ':')) {
        int value = 0;
        const bool digits =
            !port.empty() && port.size() <= 5 &&
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) value = std::stoi(port);
        if (!digits || value < 1 || value > 65535) {
            throw CollectorError(url + ": the port is not a number from 1 to 65535");
        }
        address.port = value;
    }
    return address;
}

// An eventfd: the outbox grew, or Stop was called.
class MqttForwarder::WakeSignal {
  public:
    WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw CollectorError(std::string("eventfd: ") + std::strerror(errno));
    }
    ~WakeSignal() { ::close(fd_); }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    int Fd() const { return fd_; }
    void Raise() {
        const std::uint64_t one = 1;
        // A full counter already means "wake up"; nothing else can fail here.
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    void Clear() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    }

  private:
    int fd_;
};

// One connection's client and what it has in flight; made anew for every attempt, so nothing the
// library queued for a dead connection is sent again behind the outbox's back.
struct MqttForwarder::Session {
    MqttForwarder* owner = nullptr;
    mosquitto* client = nullptr;
    struct Sent {
        std::int64_t sequence = 0;
        Steady::time_point at;
    };
    bool acknowledged = false;     // CONNACK with success
    bool refused = false;          // CONNACK with a failure
    std::map<int, Sent> inFlight;  // message id → what it carries, since when
    // Messages of each outbox entry still unacknowledged: it leaves the outbox at 0.
    std::map<std::int64_t, int> parts;
    std::map<int, std::string> withdrawing;  // message id → the config topic it empties
    std::set<std::string> announced;         // meters whose configs went out on this connection
    std::vector<std::int64_t> acked;         // acknowledged, still to leave the outbox
    std::int64_t lastSent = 0;               // highest sequence published on this connection
    std::string lastLog;                     // the library's last warning or error
    std::string breach;                      // what the broker sent that it may not send
    std::string where;                       // host:port, for the texts
    Steady::time_point connectedAt;          // the TCP connect's end: the CONNACK's deadline counts
    bool wasUp = false;                      // acknowledged at some point

    const Sent* OldestInFlight() const;

    ~Session() {
        if (client != nullptr) mosquitto_destroy(client);
    }
};

MqttForwarder::MqttForwarder(Outbox& outbox, const MqttSettings& settings)
    : MqttForwarder(outbox, settings, Options{}) {}

MqttForwarder::MqttForwarder(Outbox& outbox, const MqttSettings& settings, Options options)
    : outbox_(outbox),
      settings_(settings),
      address_(BrokerAddress::Parse(settings.url)),
      options_(std::move(options)) {
    if (options_.maxInFlight == 0) options_.maxInFlight = 1;
    if (options_.minBackoff <= 0ms) options_.minBackoff = 1ms;
    options_.maxBackoff = std::max(options_.maxBackoff, options_.minBackoff);
    if (!settings_.passwordFile.empty()) {
        if (settings_.username.empty()) {
            throw CollectorError(settings_.passwordFile + ": a password needs a user name");
        }
        password_ = ReadSecret(settings_.passwordFile);
    }
    if (!address_.tls && (!settings_.caFile.empty() || !settings_.certFile.empty())) {
        throw CollectorError(settings_.url + ": TLS files are given but the URL is not mqtts://");
    }
    if (settings_.certFile.empty() != settings_.keyFile.empty()) {
        throw CollectorError(settings_.url +
                             ": a client certificate needs its key, and a key its certificate");
    }
    for (const std::string* file : {&settings_.caFile, &settings_.certFile, &settings_.keyFile}) {
        if (!file->empty() && ::access(file->c_str(), R_OK) != 0) {
            throw CollectorError(*file + ": cannot read the TLS file: " + std::strerror(errno));
        }
    }
    const std::chrono::milliseconds keepalive = std::chrono::seconds(settings_.keepaliveSeconds);
    deadlines_.connack = options_.connackTimeout > 0ms ? options_.connackTimeout : keepalive;
    deadlines_.ack = options_.ackTimeout > 0ms ? options_.ackTimeout : keepalive;
    if (options_.homeAssistant)
        availabilityTopic_ =
            ExpandTopic(options_.homeAssistant->availabilityTopic, *options_.homeAssistant, {}, {});
    clientId_ = settings_.clientId;
    if (clientId_.empty()) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        clientId_ = std::string("velmor-collector-") + host + "-" + std::to_string(::getpid());
    }
    InitLibraryOnce();
}

MqttForwarder::~MqttForwarder() {
    Stop();
}

void MqttForwarder::Start() {
    if (thread_.joinable()) return;
    wake_ = std::make_shared<WakeSignal>();
    stopping_ = false;
    outbox_.SetAddedCallback([wake = wake_] { wake->Raise(); });
    thread_ = std::thread([this] { Run(); });
}

void MqttForwarder::Stop(std::chrono::milliseconds drain) {
    if (!thread_.joinable()) return;
    drainUntilNs_ = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(drain).count();
    stopping_ = true;
    wake_->Raise();
    thread_.join();
    outbox_.SetAddedCallback({});
    wake_.reset();
    connected_ = false;
}

std::string MqttForwarder::LastError() const {
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

void MqttForwarder::SetError(const std::string& error) {
    {
        std::lock_guard lock(errorMutex_);
        if (lastError_ == error) return;  // said once per change, not once per attempt
        lastError_ = error;
    }
    if (!error.empty()) Log(settings_.url + ": " + error);
}

void MqttForwarder::Log(const std::string& line) {
    if (options_.log) {
        options_.log(line);
    } else {
        std::cerr << "velmor-collector: " << line << "\n";
    }
}

bool MqttForwarder::Sleep(std::chrono::milliseconds timeout) {
    const auto until = Steady::now() + timeout;
    while (!stopping_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
        if (left <= 0ms) return false;
        pollfd p{wake_->Fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) wake_->Clear();
    }
    return true;
}

void MqttForwarder::Run() {
    auto backoff = options_.minBackoff;
    // A stop with drain time that comes before the first connection still gets one.
    while (!stopping_ || NowNs() < drainUntilNs_.load()) {
        Session session;
        session.owner = this;
        ++attempts_;
        bool wasUp = false;
        try {
            wasUp = RunSession(session);
        } catch (const std::exception& e) {
            // Nothing may end the thread: readings wait in the store for the next connection.
            Log(settings_.url + ": " + e.what() + "; connecting again");
        }
        connected_ = false;
        if (stopping_) break;
        // A connection that worked starts the back-off afresh; failing attempts double it.
        backoff = wasUp ? options_.minBackoff : std::min(backoff * 2, options_.maxBackoff);
        if (Sleep(wasUp ? options_.minBackoff : backoff)) break;
    }
}

bool MqttForwarder::RunSession(Session& s) {
    if (!SetUp(s) || !Connect(s)) return false;
    std::string lost;
    while (!Watch(s, lost) && Refill(s, lost) && Turn(s, lost)) {
    }
    if (stopping_ && lost.empty()) {
        if (s.acknowledged) {
            // A clean DISCONNECT drops the will: say it ourselves, written before it.
            if (!availabilityTopic_.empty()) PublishRetained(s, availabilityTopic_, "offline");
            mosquitto_disconnect(s.client);
            mosquitto_loop_write(s.client, 1);
        }
        return s.wasUp;
    }
    SetError((s.wasUp ? "connection lost: " : "cannot connect: ") + lost);
    // A broker that breaks the protocol is tried again with a growing back-off.
    return s.wasUp && s.breach.empty();
}

// The library's callbacks write into the session only; the loop acts on what they noted.
void MqttForwarder::InstallCallbacks(Session& s) {
    mosquitto_connect_callback_set(s.client, [](mosquitto*, void* user, int rc) {
        auto* session = static_cast<Session*>(user);
        if (rc == 0) {
            session->acknowledged = true;
        } else {
            session->refused = true;
            session->lastLog =
                std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        }
    });
    mosquitto_publish_callback_set(s.client, [](mosquitto*, void* user, int mid) {
        auto* session = static_cast<Session*>(user);
        if (const auto w = session->withdrawing.find(mid); w != session->withdrawing.end()) {
            std::lock_guard lock(session->owner->haMutex_);
            session->owner->withdrawals_.erase(w->second);
            session->withdrawing.erase(w);
            return;
        }
        const auto it = session->inFlight.find(mid);
        if (it == session->inFlight.end()) return;
        const std::int64_t sequence = it->second.sequence;
        session->inFlight.erase(it);
        // Its Home Assistant messages went out before it: all acknowledged, it leaves.
        if (const auto p = session->parts.find(sequence);
            p != session->parts.end() && --p->second > 0)
            return;
        session->parts.erase(sequence);
        // Removed from the outbox after this pass of reads, all in one go.
        session->acked.push_back(sequence);
        ++session->owner->delivered_;
    });
    mosquitto_message_callback_set(
        s.client, [](mosquitto*, void* user, const mosquitto_message* message) {
            auto* session = static_cast<Session*>(user);
            if (session->breach.empty())
                session->breach = std::string("the broker sent a message (topic \"") +
                                  (message->topic ? message->topic : "") +
                                  "\") though the collector subscribes to nothing";
        });
    mosquitto_log_callback_set(s.client, [](mosquitto*, void* user, int level, const char* text) {
        if (text == nullptr) return;
        auto* session = static_cast<Session*>(user);
        if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0) session->lastLog = text;
        if (!session->breach.empty() || (level & MOSQ_LOG_DEBUG) == 0) return;
        if (const char* packet = ForbiddenPacket(session->owner->clientId_, text))
            session->breach = std::string("the broker sent ") + packet +
                              ", which it may not send a client that subscribes to nothing and "
                              "publishes at QoS 1";
    });
}

bool MqttForwarder::SetUp(Session& s) {
    s.client = mosquitto_new(clientId_.c_str(), true, &s);
    if (s.client == nullptr) {
        SetError(std::string("cannot create the MQTT client: ") + std::strerror(errno));
        return false;
    }
    mosquitto_int_option(s.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(s.client, static_cast<unsigned>(options_.maxInFlight));
    // Small messages in a window: Nagle would hold each back for the previous one's ACK.
    mosquitto_int_option(s.client, MOSQ_OPT_TCP_NODELAY, 1);
    InstallCallbacks(s);
    if (!availabilityTopic_.empty()) {
        const std::string offline = "offline";
        mosquitto_will_set(s.client, availabilityTopic_.c_str(), static_cast<int>(offline.size()),
                           offline.data(), kQos, true);
    }
    if (!settings_.username.empty()) {
        mosquitto_username_pw_set(s.client, settings_.username.c_str(),
                                  password_.empty() ? nullptr : password_.c_str());
    }
    if (address_.tls) {
        // Without a CA file: the system's store (the library needs a file or a folder named).
        const char* caFile = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
        const char* caPath = caFile == nullptr ? kSystemCaPath : nullptr;
        if (caFile == nullptr) mosquitto_int_option(s.client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        const int rc = mosquitto_tls_set(
            s.client, caFile, caPath,
            settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
            settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            SetError("cannot set up TLS: " + MosquittoError(rc));
            return false;
        }
    }
    return true;
}

bool MqttForwarder::Connect(Session& s) {
    // Blocking: the name's lookup and the TCP connect (refused at once when nothing listens).
    const int rc = mosquitto_connect(s.client, address_.host.c_str(), address_.port,
                                     settings_.keepaliveSeconds);
    s.where =
        (address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host) +
        ":" + std::to_string(address_.port);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string why = s.lastLog.empty() ? MosquittoError(rc) : s.lastLog;
        SetError("cannot connect to " + address_.host + " port " + std::to_string(address_.port) +
                 ": " + why);
        return false;
    }
    s.connectedAt = Steady::now();
    return true;
}

// The oldest message still waiting for its PUBACK, if any.
const MqttForwarder::Session::Sent* MqttForwarder::Session::OldestInFlight() const {
    const Sent* oldest = nullptr;
    for (const auto& [mid, sent] : inFlight)
        if (oldest == nullptr || sent.at < oldest->at) oldest = &sent;
    return oldest;
}

std::string MqttForwarder::Deadlines::Missed(const Session& s, Steady::time_point now) const {
    if (!s.acknowledged && now - s.connectedAt >= connack)
        return "no CONNACK from " + s.where + " within " + DurationText(connack);
    if (const Session::Sent* oldest = s.OldestInFlight();
        oldest != nullptr && now - oldest->at >= ack)
        // The broker took the message and answers pings, but will not acknowledge it: on a new
        // connection everything unacknowledged goes out again, oldest first.
        return "no acknowledgement of message " + std::to_string(oldest->sequence) + " within " +
               DurationText(ack) + "; reconnecting to send again from the oldest unacknowledged";
    return {};
}

Steady::time_point MqttForwarder::Deadlines::Next(const Session& s, Steady::time_point next) const {
    if (!s.acknowledged) next = std::min(next, s.connectedAt + connack);
    if (const Session::Sent* oldest = s.OldestInFlight()) next = std::min(next, oldest->at + ack);
    return next;
}

bool MqttForwarder::Watch(Session& s, std::string& lost) {
    if (s.refused) {
        lost = s.lastLog;
        return true;
    }
    if (s.acknowledged && !s.wasUp) {
        s.wasUp = true;
        connected_ = true;
        SetError({});
        Log(settings_.url + ": connected");
        Announce(s);
    }
    if (s.acknowledged && withdrawalsDue_.exchange(false)) PublishWithdrawals(s);
    const auto now = Steady::now();
    lost = deadlines_.Missed(s, now);
    if (!lost.empty()) return true;
    if (!stopping_) return false;
    const bool timeUp = NowNs() >= drainUntilNs_.load();
    bool drained = false;
    if (s.acknowledged && s.inFlight.empty() && now >= outboxRetryAt_) {
        try {
            drained = outbox_.Size() == 0;
        } catch (const std::exception& e) {
            OutboxFailed(e);
        }
    }
    // A connection still waiting for its CONNACK gets the drain time too: --once stops right
    // after its readings, often before the broker has answered.
    return timeUp || drained;
}

// Acknowledged messages leave the outbox together; one that cannot (the store failing) is tried
// again on the next pass and at worst sent once more.
void MqttForwarder::RemoveAcknowledged(Session& s) {
    if (s.acked.empty()) return;
    try {
        outbox_.DeliveredAll(s.acked);
        s.acked.clear();
    } catch (const std::exception& e) {
        Log(settings_.url + ": cannot remove delivered messages from the outbox: " + e.what());
    }
}

bool MqttForwarder::Turn(Session& s, std::string& lost) {
    const int sock = mosquitto_socket(s.client);
    if (sock < 0) {
        lost = "the connection was closed";
        return false;
    }
    pollfd fds[2] = {
        {sock, static_cast<short>(POLLIN | (mosquitto_want_write(s.client) ? POLLOUT : 0)), 0},
        {wake_->Fd(), POLLIN, 0}};
    // Woken in time for the nearest deadline: the CONNACK's, the oldest PUBACK's, the outbox's
    // retry, the drain's end.
    const auto now = Steady::now();
    auto next = deadlines_.Next(s, now + std::chrono::milliseconds(kMiscIntervalMs));
    if (s.acknowledged && outboxRetryAt_ > now) next = std::min(next, outboxRetryAt_);
    int timeout = static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, kMiscIntervalMs));
    if (stopping_) {
        const auto left = (drainUntilNs_.load() - NowNs()) / 1'000'000 + 1;
        timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, timeout));
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        lost = std::string("poll: ") + std::strerror(errno);
        return false;
    }
    if ((fds[1].revents & POLLIN) != 0) wake_->Clear();
    int rc = MOSQ_ERR_SUCCESS;
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(s.client, 1);
    if (!s.breach.empty()) {
        lost = s.breach + "; dropping the connection";
        return false;
    }
    if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT) != 0)
        rc = mosquitto_loop_write(s.client, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(s.client);
    RemoveAcknowledged(s);
    if (rc == MOSQ_ERR_KEEPALIVE) {
        lost = (s.acknowledged ? "no answer to the keep-alive from " : "no CONNACK from ") +
               s.where + " within " + std::to_string(settings_.keepaliveSeconds) + " s";
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        lost = s.lastLog.empty() ? MosquittoError(rc) : s.lastLog;
        if (rc == MOSQ_ERR_CONN_LOST && s.lastLog.empty())
            lost = "the broker closed the connection";
        return false;
    }
    return true;
}

void MqttForwarder::OutboxFailed(const std::exception& e) {
    outboxBackoff_ = outboxBackoff_ == 0ms ? options_.minBackoff
                                           : std::min(outboxBackoff_ * 2, options_.maxBackoff);
    outboxRetryAt_ = Steady::now() + outboxBackoff_;
    Log(settings_.url + ": cannot read the outbox: " + e.what() + "; trying again in " +
        DurationText(outboxBackoff_));
}

bool MqttForwarder::Refill(Session& s, std::string& lost) {
    // Refill once half the window is free, so a long outbox is read in batches.
    if (!s.acknowledged || s.inFlight.size() > options_.maxInFlight / 2) return true;
    if (Steady::now() < outboxRetryAt_) return true;
    std::vector<OutboxMessage> batch;
    const std::size_t room = options_.maxInFlight - s.inFlight.size();
    try {
        batch = outbox_.Peek(s.inFlight.size() + room);
    } catch (const std::exception& e) {
        OutboxFailed(e);
        return true;
    }
    int rc = MOSQ_ERR_SUCCESS;
    for (const OutboxMessage& m : batch) {
        if (m.sequence <= s.lastSent) continue;
        if (s.inFlight.size() >= options_.maxInFlight) break;
        std::string announced;
        const std::vector<HaMessage> before = HomeAssistantFor(s, m, announced);
        // A reading goes whole into the window: its messages and itself. Left for the next
        // pass, its meter is announced then.
        if (!s.inFlight.empty() && s.inFlight.size() + before.size() + 1 > options_.maxInFlight) {
            if (!announced.empty()) s.announced.erase(announced);
            break;
        }
        int parts = 1;
        for (const HaMessage& h : before) {
            int mid = 0;
            rc =
                mosquitto_publish(s.client, &mid, h.topic.c_str(),
                                  static_cast<int>(h.payload.size()), h.payload.data(), kQos, true);
            if (Unpublishable(rc)) {
                Log(settings_.url + ": \"" + h.topic +
                    "\" cannot be published: " + MosquittoError(rc) + "; left out");
                rc = MOSQ_ERR_SUCCESS;
                continue;
            }
            if (rc != MOSQ_ERR_SUCCESS) break;
            s.inFlight.emplace(mid, Session::Sent{m.sequence, Steady::now()});
            ++parts;
        }
        if (rc != MOSQ_ERR_SUCCESS) break;
        s.parts[m.sequence] = parts;
        int mid = 0;
        rc = mosquitto_publish(s.client, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                               m.payload.data(), kQos, false);
        if (Unpublishable(rc)) {
            // It would stop every message behind it, on every connection; the reading itself
            // stays in the store.
            if (--s.parts[m.sequence] == 0) s.parts.erase(m.sequence);
            try {
                outbox_.Delivered(m.sequence);
            } catch (const std::exception& e) {
                OutboxFailed(e);
                return true;  // dropped on a later pass
            }
            Log(settings_.url + ": message " + std::to_string(m.sequence) + " (reading " +
                m.readingId + ", topic \"" + m.topic +
                "\") cannot be published: " + MosquittoError(rc) + "; dropped from the outbox");
            s.lastSent = m.sequence;
            rc = MOSQ_ERR_SUCCESS;
            continue;
        }
        if (rc != MOSQ_ERR_SUCCESS) break;
        s.inFlight.emplace(mid, Session::Sent{m.sequence, Steady::now()});
        s.lastSent = m.sequence;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        lost = "cannot publish: " + MosquittoError(rc);
        return false;
    }
    outboxBackoff_ = 0ms;
    return true;
}

void MqttForwarder::SetMeters(std::map<std::string, ValueNames> meters) {
    {
        std::lock_guard lock(haMutex_);
        for (auto it = configs_.begin(); it != configs_.end();) {
            if (meters.count(it->first) != 0) {
                ++it;
                continue;
            }
            for (const HaMessage& config : it->second) withdrawals_[config.topic] = it->first;
            states_.erase(it->first);
            it = configs_.erase(it);
        }
        // A meter configured again announces itself with its next reading.
        std::erase_if(withdrawals_, [&](const auto& w) { return meters.count(w.second) != 0; });
        meters_ = std::move(meters);
        metersSet_ = true;
        if (!withdrawals_.empty()) withdrawalsDue_ = true;
    }
    if (wake_) wake_->Raise();
}

bool MqttForwarder::PublishRetained(Session& s, const std::string& topic,
                                    const std::string& payload, int* mid) {
    const int rc = mosquitto_publish(s.client, mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), kQos, true);
    if (rc != MOSQ_ERR_SUCCESS)
        Log(settings_.url + ": \"" + topic + "\" cannot be published: " + MosquittoError(rc));
    return rc == MOSQ_ERR_SUCCESS;
}

std::vector<HaMessage> MqttForwarder::HomeAssistantFor(Session& s, const OutboxMessage& m,
                                                       std::string& announced) {
    if (!options_.homeAssistant) return {};
    const HomeAssistantSettings& ha = *options_.homeAssistant;
    std::lock_guard lock(haMutex_);
    std::optional<HaReading> reading;
    try {
        // Which meter: the payload says; its value names come from the configuration.
        reading = ReadingForHomeAssistant(m.payload, {});
        const auto configured = reading ? meters_.find(reading->meter) : meters_.end();
        if (configured != meters_.end() && !configured->second.empty())
            reading = ReadingForHomeAssistant(m.payload, configured->second);
    } catch (const std::exception& e) {
        // The reading itself still goes out: nothing may hold the outbox up.
        Log(settings_.url + ": message " + std::to_string(m.sequence) +
            " gives no Home Assistant messages: " + e.what());
        return {};
    }
    if (!reading) return {};
    if (metersSet_ && meters_.count(reading->meter) == 0) return {};  // removed: nothing announced
    std::vector<HaMessage> out;
    if (ha.discovery) {
        std::vector<HaMessage> configs = DiscoveryMessages(*reading, ha);
        std::vector<HaMessage>& last = configs_[reading->meter];
        const bool same = last.size() == configs.size() &&
                          std::equal(last.begin(), last.end(), configs.begin(),
                                     [](const HaMessage& a, const HaMessage& b) {
                                         return a.topic == b.topic && a.payload == b.payload;
                                     });
        if (!same || s.announced.insert(reading->meter).second) {
            // A value the meter no longer sends loses its entity.
            for (const HaMessage& old : last)
                if (std::none_of(configs.begin(), configs.end(),
                                 [&](const HaMessage& h) { return h.topic == old.topic; }))
                    out.push_back({old.topic, {}});
            out.insert(out.end(), configs.begin(), configs.end());
            s.announced.insert(reading->meter);
            announced = reading->meter;
        }
        last = std::move(configs);
    }
    HaMessage state = StateMessage(*reading, ha);
    states_[reading->meter] = state;
    out.push_back(std::move(state));
    return out;
}

void MqttForwarder::Announce(Session& s) {
    if (!options_.homeAssistant) return;
    PublishRetained(s, availabilityTopic_, "online");
    std::lock_guard lock(haMutex_);
    for (const auto& [meter, configs] : configs_) {
        for (const HaMessage& config : configs) PublishRetained(s, config.topic, config.payload);
        s.announced.insert(meter);
    }
    for (const auto& [meter, state] : states_) PublishRetained(s, state.topic, state.payload);
    if (!withdrawals_.empty()) withdrawalsDue_ = true;
}

void MqttForwarder::PublishWithdrawals(Session& s) {
    std::lock_guard lock(haMutex_);
    for (const auto& [topic, meter] : withdrawals_) {
        int mid = 0;
        if (PublishRetained(s, topic, {}, &mid)) s.withdrawing[mid] = topic;
    }
}

}  // namespace velmor::collector
