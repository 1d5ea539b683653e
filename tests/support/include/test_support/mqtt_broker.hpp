#pragma once

// A real Mosquitto broker on 127.0.0.1 with a temporary configuration, and a subscriber that
// records what the broker hands on, for the collector's broker tests.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace test_support {

class MosquittoBroker {
  public:
    struct Options {
        bool persistence = false;  // keeps persistent sessions across a restart
        std::string passwordFile;  // made with mosquitto_passwd; empty: anonymous
        std::string certFile;      // with keyFile: the listener speaks TLS
        std::string keyFile;
    };
    /// Starts the broker on a free port and waits until it listens (Ok() and Why() tell).
    explicit MosquittoBroker(Options options);
    MosquittoBroker() : MosquittoBroker(Options{}) {}
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    bool Ok() const { return pid_ > 0; }
    const std::string& Why() const { return why_; }
    int Port() const { return port_; }
    /// "mqtt://127.0.0.1:N" or, with TLS, "mqtts://127.0.0.1:N".
    std::string Url() const;
    /// SIGTERM, as an administrator's stop would (a persistent broker saves its sessions).
    void Stop();
    /// Starts it again on the same port with the same configuration; true when it listens.
    bool Start();
    /// The broker's log so far.
    std::string Log() const;

  private:
    Options options_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
    std::string why_;
};

/// Makes a password file for the broker with mosquitto_passwd; empty string when it failed.
std::string MakeBrokerPasswordFile(const std::string& dir, const std::string& user,
                                   const std::string& password);

/// A test authority and a server certificate for 127.0.0.1 signed by it, made by openssl.
struct TestCertificates {
    std::string caFile, certFile, keyFile;
    std::string why;  // empty when made
    static TestCertificates Make(const std::string& dir, const std::string& name);
};

/// Subscribes with QoS 1 and records every message the broker delivers. With a client id and
/// `persistent`, its session (and the messages queued for it) outlives a broker restart when
/// the broker keeps persistence.
class MqttSubscriber {
  public:
    struct Message {
        std::string topic;
        std::string payload;
        int qos = 0;
    };
    MqttSubscriber(int port, const std::string& topic, const std::string& clientId = {},
                   bool persistent = false);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    /// True once the broker confirmed the subscription (waits up to `timeout`).
    bool WaitSubscribed(std::chrono::milliseconds timeout);
    /// Waits until `count` messages came; true when they did in time.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<Message> Messages();

  private:
    static void OnConnect(mosquitto* client, void* self, int rc);
    static void OnSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
    static void OnMessage(mosquitto* client, void* self, const ::mosquitto_message* message);
    mosquitto* client_ = nullptr;
    std::string topic_;
    std::mutex mutex_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

}  // namespace test_support
