/*
 * Plays a telnet COM-port server that misbehaves as told, to test how a client copes. The
 * constructor listens on a free loopback port and starts a thread; Run() takes one client after
 * another, and Serve() sends it answers and floods until it goes or stop_ is set. The flood
 * builders return blocks of telnet commands to send over and over. RunToEnd() runs a program under
 * a time limit and describes its end, while AnyPort provides a network or pseudo-terminal port to
 * open.
 */
#include "test_support/hostile_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>

extern char** environ;

#include "telnet_codec.hpp"

namespace test_support {

namespace {

using Steady = std::chrono::steady_clock;
using platform::telnet::kIac;

// Enough of each pattern per send that the client's socket sees a steady stream.
constexpr std::size_t kFloodChunk = 16 * 1024;

// Repeats whole units up to the chunk size, so a block never ends inside a command: 43-byte units
// fit 381 times, giving 16383 of 16384 bytes. The unit must not be empty, or the loop would not
// end.
std::vector<std::uint8_t> Repeat(const std::vector<std::uint8_t>& unit) {
    std::vector<std::uint8_t> out;
    while (out.size() + unit.size() <= kFloodChunk) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

bool Offered(std::uint8_t option) {
    return option == platform::telnet::kOptBinary ||
           option == platform::telnet::kOptSuppressGoAhead ||
           option == platform::telnet::kOptComPort;
}

}  // namespace

std::vector<std::uint8_t> HostileServer::DoFlood() {
    std::vector<std::uint8_t> unit;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and stay below 256 for
    // good.
    for (int o = 0; o < 256; ++o) {
        if (Offered(static_cast<std::uint8_t>(o))) continue;
        unit.insert(unit.end(), {kIac, platform::telnet::kDo, static_cast<std::uint8_t>(o)});
    }
    return Repeat(unit);
}

std::vector<std::uint8_t> HostileServer::WillFlood() {
    std::vector<std::uint8_t> unit;
    for (int o = 0; o < 256; ++o) {
        // Unlike DoFlood(), this keeps the COM-port option in the flood and leaves out only two.
        if (o == platform::telnet::kOptBinary || o == platform::telnet::kOptSuppressGoAhead) {
            continue;
        }
        unit.insert(unit.end(), {kIac, platform::telnet::kWill, static_cast<std::uint8_t>(o)});
    }
    return Repeat(unit);
}

std::vector<std::uint8_t> HostileServer::NopFlood() {
    return Repeat({kIac, 241});
}

std::vector<std::uint8_t> HostileServer::DoDontFlood() {
    return Repeat({kIac, platform::telnet::kDo, 24, kIac, platform::telnet::kDont, 24});
}

std::vector<std::uint8_t> HostileServer::EndlessSubnegotiation() {
    // Each new IAC SB cuts the one before short, so no piece is ever complete or long enough
    // to be given up as data.
    std::vector<std::uint8_t> unit{kIac, platform::telnet::kSb, platform::telnet::kOptComPort};
    unit.insert(unit.end(), 40, 0x05);
    return Repeat(unit);
}

HostileServer::HostileServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one; getsockname() below reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        why_ = "cannot listen on 127.0.0.1";
        return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the listener and port are set. After a failure above there is no thread,
    // which the destructor allows for.
    thread_ = std::thread([this] { Run(); });
}

HostileServer::~HostileServer() {
    stop_ = true;
    // Join before closing the listener, which the thread still polls. Its waits are at most 20 ms,
    // so it soon sees stop_.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

void HostileServer::Run() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        Serve(client);
        ::close(client);
    }
}

// One loop both sends and receives on a non-blocking socket, and its 5 ms poll lets it notice due
// answers and stop_. All its state is local, so each client starts afresh, with its own flood
// delay and decoder.
void HostileServer::Serve(int client) {
    struct Answer {
        Steady::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<Answer> answers;
    platform::telnet::Decoder decoder;
    std::vector<std::uint8_t> out;  // what is on its way: whole sequences only
    std::size_t sent = 0;
    // Index in out where the flood begins, after any answer in front of it.
    std::size_t floodAt = 0;
    bool firstAnswer = true;
    const auto floodFrom = Steady::now() + behaviour_.floodAfter;
    while (!stop_) {
        // Refilled only once everything has gone out, so an answer cannot land in the middle of a
        // flood command, even after a partial send.
        if (sent == out.size()) {
            out.clear();
            sent = 0;
            floodAt = out.size();
            // The delay is the same for each answer, so the front of the queue is the earliest
            // due.
            if (!answers.empty() && answers.front().due <= Steady::now()) {
                out = std::move(answers.front().bytes);
                answers.pop_front();
                if (behaviour_.closeInAnswer && firstAnswer) {
                    // Half an answer, then the line goes dead.
                    [[maybe_unused]] const ssize_t w =
                        ::send(client, out.data(), out.size() / 2, MSG_NOSIGNAL);
                    return;
                }
                firstAnswer = false;
                floodAt = out.size();
            }
            if (Steady::now() >= floodFrom) {
                out.insert(out.end(), behaviour_.flood.begin(), behaviour_.flood.end());
            }
        }
        short want = 0;
        if (sent < out.size()) want |= POLLOUT;
        // When reading is off, the client's bytes stay in the socket buffers until these fill and
        // its own sends stall.
        if (behaviour_.reads) want |= POLLIN;
        pollfd p{client, want, 0};
        if (::poll(&p, 1, 5) < 0) continue;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (p.revents & POLLOUT) {
            const ssize_t w =
                ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                const std::size_t before = sent;
                sent += static_cast<std::size_t>(w);
                // Counts flood bytes only. With a 10-byte answer in front, a first send of 30 adds
                // 30 - 10 = 20; a next one of 50 starts past the answer and adds all 50.
                if (sent > floodAt) floodSent_ += sent - std::max(before, floodAt);
            }
        }
        if (p.revents & POLLIN) {
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return;
            if (n < 0) continue;
            if (!behaviour_.answers) continue;
            platform::telnet::Bytes data;
            std::vector<platform::telnet::Event> events;
            decoder.Feed({buf, static_cast<std::size_t>(n)}, data, events);
            for (const auto& e : events) {
                // Only COM-port subnegotiations get an answer. The check for an empty payload also
                // guards the read of payload[0] and the span after it, which may be empty.
                if (e.kind != platform::telnet::Event::Kind::Subnegotiation ||
                    e.option != platform::telnet::kOptComPort || e.payload.empty()) {
                    continue;
                }
                const auto command = static_cast<platform::telnet::ComPortCommand>(e.payload[0]);
                const std::span<const std::uint8_t> value(e.payload.data() + 1,
                                                          e.payload.size() - 1);
                // Builds the answer as a request with the same command and value, then changes its
                // command byte, which follows IAC, SB and the option at index 3. RFC 2217 servers
                // answer with the command plus an offset, so the value asked for comes back as
                // confirmed.
                auto answer = platform::telnet::ComPortRequest(command, value);
                answer[3] = static_cast<std::uint8_t>(answer[3] + platform::telnet::kServerOffset);
                answers.push_back({Steady::now() + behaviour_.answerDelay, std::move(answer)});
            }
        }
    }
}

// Runs a program to its end and returns a text such as "exit 0", "signal 11" or "timed out".
// posix_spawn() does not search PATH, so program must be a path.
std::string RunToEnd(const std::string& program, const std::vector<std::string>& args,
                     const std::string& extraEnv, std::chrono::milliseconds timeout) {
    // Placed ahead of the inherited variables: glibc's getenv() returns the first match, so this
    // one wins over an inherited one of the same name.
    std::vector<std::string> env{extraEnv};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only after the vector is complete, since growing it would move the
    // strings. The same goes for argv below.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return "not started";
    }
    const auto deadline = Steady::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Steady::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The child was killed here, so its status would read "signal 9"; this text tells a
            // timeout from a crash.
            return "timed out";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "ended oddly";
}

// An unknown kind or a failed setup leaves the name empty.
AnyPort::AnyPort(const std::string& kind) {
    if (kind == "tcp" || kind == "rfc2217") {
        server_ = std::make_unique<HostileServer>(
            HostileServer::Behaviour{{}, true, true, std::chrono::milliseconds(0), false});
        if (server_->Ok()) name_ = kind + "://127.0.0.1:" + std::to_string(server_->Port());
    } else if (kind == "pty") {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave cannot be opened until the master has unlocked it. The master stays open until
        // the destructor, because closing it would hang up the slave.
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            if (const char* slave = ::ptsname(master_)) name_ = slave;
        }
    }
}

AnyPort::~AnyPort() {
    if (master_ >= 0) ::close(master_);
}

}  // namespace test_support
