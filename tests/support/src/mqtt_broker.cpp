/*
 * Runs a real mosquitto broker on loopback and gives tests the password file, certificates and
 * subscriber to use with it. MosquittoBroker writes a configuration into its own temporary folder
 * and starts the broker; it can be stopped and started again on the same port and files, and the
 * folder goes with the object. MqttSubscriber collects messages on the library's network thread,
 * and the waiting methods poll that shared state under a mutex.
 */
#include "test_support/mqtt_broker.hpp"

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/child_process.hpp"
#include "test_support/net_servers.hpp"

extern char** environ;

namespace test_support {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A completed connection is the proof that the broker listens; it is closed again without sending
// anything.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int Run(const std::string& command) {
    return std::system(command.c_str());
}

}  // namespace

MosquittoBroker::MosquittoBroker(Options options) : options_(std::move(options)) {
    char tmpl[] = "/tmp/velmor-broker-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        why_ = "no temporary folder";
        return;
    }
    dir_ = tmpl;
    // Chosen once and kept in the configuration, so clients can reconnect to the same address
    // after Stop() and Start().
    port_ = UnusedTcpPort();
    std::ofstream out(dir_ + "/mosquitto.conf");
    out << "per_listener_settings false\n"
        << "listener " << port_ << " 127.0.0.1\n"
        << "log_dest file " << dir_
        << "/mosquitto.log\n"
        // Connections and errors; a line per message would slow a long drain.
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        << "persistence " << (options_.persistence ? "true" : "false") << "\n"
        << "persistence_location " << dir_ << "/\n"
        << "max_queued_messages 0\n"
        << "max_inflight_messages 0\n";
    // As root the broker would otherwise drop to a "mosquitto" user that cannot read our files.
    if (::geteuid() == 0) out << "user root\n";
    // A password file shuts out anonymous clients; without one, everybody may connect.
    if (options_.passwordFile.empty()) {
        out << "allow_anonymous true\n";
    } else {
        out << "allow_anonymous false\npassword_file " << options_.passwordFile << "\n";
    }
    if (!options_.certFile.empty()) {
        out << "certfile " << options_.certFile << "\nkeyfile " << options_.keyFile << "\n";
    }
    // Flushes the configuration to disk, because the broker reads it as soon as it is started.
    out.close();
    Start();
}

MosquittoBroker::~MosquittoBroker() {
    // The broker must have ended before its folder is removed, as it still writes its log and
    // stored messages there.
    Stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string MosquittoBroker::Url() const {
    return (options_.certFile.empty() ? "mqtt://127.0.0.1:" : "mqtts://127.0.0.1:") +
           std::to_string(port_);
}

std::string MosquittoBroker::Log() const {
    return ReadTextFile(dir_ + "/mosquitto.log");
}

void MosquittoBroker::Stop() {
    // SIGTERM lets the broker save its persistent state on the way out; it is killed only after 5
    // s. Calling this with no broker running does nothing.
    StopChild(pid_, SIGTERM, 5s);
    pid_ = -1;
}

// Spawns the broker and returns true only when its port accepts connections, so a client can
// connect right away. pid_ is set just on that path; on the others the child has been reaped or
// was not started, and why_ says what happened. A second call while it runs changes nothing.
bool MosquittoBroker::Start() {
    if (pid_ > 0) return true;
    const std::string program = FindProgram("mosquitto");
    if (program.empty()) {
        why_ = "mosquitto is not installed (tools/install-deps.sh installs it)";
        return false;
    }
    std::vector<std::string> args{program, "-c", dir_ + "/mosquitto.conf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string console = dir_ + "/console.log";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the console output of earlier starts, since the same file serves each
    // restart.
    posix_spawn_file_actions_addopen(&files, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // Must follow the opening of descriptor 1, so that errors land in the same file.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        why_ = "cannot start " + program;
        return false;
    }
    const auto deadline = Steady::now() + 10s;
    while (Steady::now() < deadline) {
        // Checked before the port, so a broker that quits over a bad configuration is reported at
        // once with its output instead of after 10 s. This call also reaps it.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            why_ = "mosquitto ended at start: " + ReadTextFile(console) + Log();
            return false;
        }
        if (Accepts(port_)) {
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    StopChild(pid, SIGTERM, 5s);
    why_ = "mosquitto did not listen on port " + std::to_string(port_) + ": " + Log();
    return false;
}

// Returns the path of a new password file with one user, or an empty string when the tool is not
// installed or fails.
std::string MakeBrokerPasswordFile(const std::string& dir, const std::string& user,
                                   const std::string& password) {
    const std::string program = FindProgram("mosquitto_passwd");
    if (program.empty()) return {};
    const std::string file = dir + "/broker.passwd";
    if (Run(program + " -c -b '" + file + "' '" + user + "' '" + password + "' >/dev/null 2>&1") !=
        0)
        return {};
    return file;
}

// Makes a throwaway authority and a server certificate signed by it. The paths are filled in even
// on failure, so callers must look at why, which gets a text only then.
TestCertificates TestCertificates::Make(const std::string& dir, const std::string& name) {
    TestCertificates c;
    const std::string base = dir + "/" + name;
    c.caFile = base + "-ca.crt";
    c.certFile = base + "-server.crt";
    c.keyFile = base + "-server.key";
    if (FindProgram("openssl").empty()) {
        c.why = "openssl is not installed (tools/install-deps.sh installs it)";
        return c;
    }
    // -nodes leaves the keys unencrypted, so neither openssl nor the broker stops to ask for a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    {
        // The block closes the file before openssl reads it. Clients that connect by IP address
        // check it against the subjectAltName, so the address has to be listed there.
        std::ofstream ext(base + "-ext.cnf");
        ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    }
    const std::string quiet = " >/dev/null 2>&1";
    // Each step needs the files of the one before: the self-signed authority, then the server's
    // key and signing request, then the certificate signed by the authority. The first failure
    // skips the rest.
    const bool ok =
        Run("openssl req -x509" + ec + "-keyout '" + base + "-ca.key' -out '" + c.caFile +
            "' -days 2 -subj '/CN=" + name + " test authority'" + quiet) == 0 &&
        Run("openssl req" + ec + "-keyout '" + c.keyFile + "' -out '" + base +
            "-server.csr' -subj /CN=127.0.0.1" + quiet) == 0 &&
        Run("openssl x509 -req -in '" + base + "-server.csr' -CA '" + c.caFile + "' -CAkey '" +
            base + "-ca.key' -CAcreateserial -out '" + c.certFile + "' -days 2 -extfile '" + base +
            "-ext.cnf'" + quiet) == 0;
    if (!ok) c.why = "openssl could not make the test certificates";
    return c;
}

MqttSubscriber::MqttSubscriber(int port, const std::string& topic, const std::string& clientId,
                               bool persistent)
    : topic_(topic) {
    mosquitto_lib_init();
    // The third argument asks for a clean session, hence the negation. The library refuses a null
    // id without a clean session, so a persistent subscriber needs a clientId; otherwise client_
    // stays null. Passing this lets the static callbacks find their object.
    client_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), !persistent, this);
    if (client_ == nullptr) return;
    mosquitto_connect_callback_set(client_, &MqttSubscriber::OnConnect);
    mosquitto_subscribe_callback_set(client_, &MqttSubscriber::OnSubscribe);
    mosquitto_message_callback_set(client_, &MqttSubscriber::OnMessage);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    // Starts the network thread last, when the callbacks are in place; from here on they run
    // beside the test's thread.
    mosquitto_loop_start(client_);
}

MqttSubscriber::~MqttSubscriber() {
    if (client_ == nullptr) return;
    // Disconnecting ends the network loop, so the unforced stop can join its thread. Only then is
    // the client destroyed, as callbacks still use it and this object until the join.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

void MqttSubscriber::OnConnect(mosquitto* client, void* self, int rc) {
    if (rc != 0) return;
    // Subscribing here rather than after the connect call repeats the subscription on each
    // reconnect, such as after a broker restart. The last argument asks for QoS 1.
    mosquitto_subscribe(client, nullptr, static_cast<MqttSubscriber*>(self)->topic_.c_str(), 1);
}

void MqttSubscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<MqttSubscriber*>(self);
    std::lock_guard lock(s->mutex_);
    s->subscribed_ = true;
}

void MqttSubscriber::OnMessage(mosquitto*, void* self, const ::mosquitto_message* message) {
    auto* s = static_cast<MqttSubscriber*>(self);
    Message m;
    m.topic = message->topic;
    // Copied because the library frees the message after the callback returns; the length is
    // needed since payloads may hold zero bytes.
    m.payload.assign(static_cast<const char*>(message->payload),
                     static_cast<std::size_t>(message->payloadlen));
    m.qos = message->qos;
    std::lock_guard lock(s->mutex_);
    s->messages_.push_back(std::move(m));
}

// Waits for the broker's confirmation. Publish after this returns true, or a message may reach the
// broker before the subscription does.
bool MqttSubscriber::WaitSubscribed(std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    for (;;) {
        {
            // The lock lasts only for the check; held during the sleep, it would block the
            // callbacks that change the state.
            std::lock_guard lock(mutex_);
            if (subscribed_) return true;
        }
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// True once at least count messages have come in since construction, not since the last call. The
// check precedes the deadline test, so a zero timeout still looks once.
bool MqttSubscriber::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (messages_.size() >= count) return true;
        }
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<MqttSubscriber::Message> MqttSubscriber::Messages() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while more messages
    // arrive.
    return messages_;
}

}  // namespace test_support
