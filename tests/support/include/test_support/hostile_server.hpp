#pragma once

// A serial device server on 127.0.0.1 that misbehaves on purpose: it floods telnet commands,
// never ends a subnegotiation, stops reading, answers late or hangs up in the middle of an
// answer. One client; the server runs on its own thread until the object goes, and every loop
// of it is bounded in time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class HostileServer {
  public:
    struct Behaviour {
        /// Sent over and over from the moment the client connects (empty: nothing).
        std::vector<std::uint8_t> flood;
        /// Whether the server reads what the client sends (a server that does not, fills the
        /// client's socket once its own buffer is full).
        bool reads = true;
        /// Whether COM port requests get their answers (value as asked, after answerDelay).
        bool answers = false;
        std::chrono::milliseconds answerDelay{0};
        /// Hang up after sending the first bytes of the first answer.
        bool closeInAnswer = false;
        /// The flood starts this long after the client connects (time to set the port up).
        std::chrono::milliseconds floodAfter{0};
    };

    explicit HostileServer(Behaviour behaviour);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    bool Ok() const { return port_ > 0; }
    const std::string& Why() const { return why_; }
    int Port() const { return port_; }
    /// "rfc2217://127.0.0.1:N".
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    /// Bytes of flood sent so far.
    std::uint64_t FloodSent() const { return floodSent_.load(); }

    /// Endless IAC DO over every option the client does not offer.
    static std::vector<std::uint8_t> DoFlood();
    /// Endless IAC WILL over every option but binary and suppress-go-ahead.
    static std::vector<std::uint8_t> WillFlood();
    /// Endless IAC NOP.
    static std::vector<std::uint8_t> NopFlood();
    /// IAC DO and IAC DONT in turn: every pair asks for a new refusal.
    static std::vector<std::uint8_t> DoDontFlood();
    /// One IAC SB 44 that never ends.
    static std::vector<std::uint8_t> EndlessSubnegotiation();

  private:
    void Run();
    void Serve(int client);

    Behaviour behaviour_;
    int listener_ = -1;
    int port_ = 0;
    std::string why_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> floodSent_{0};
    std::thread thread_;
};

/// Runs program with args and one more environment variable (NAME=value), gives it at most
/// timeout, and says how it ended: "exit N", "signal N" or "timed out" (then it is killed).
std::string RunToEnd(const std::string& program, const std::vector<std::string>& args,
                     const std::string& extraEnv, std::chrono::milliseconds timeout);

/// The port kinds a host may leave open at exit, each with a peer that serves it while the
/// object lives: "tcp", "rfc2217" (a well-behaved server) and "pty" (a pseudo-terminal).
class AnyPort {
  public:
    explicit AnyPort(const std::string& kind);
    ~AnyPort();
    AnyPort(const AnyPort&) = delete;
    AnyPort& operator=(const AnyPort&) = delete;
    /// What COMn names: a URL or the pseudo-terminal's slave path; empty when it failed.
    const std::string& Name() const { return name_; }

  private:
    std::unique_ptr<HostileServer> server_;
    int master_ = -1;
    std::string name_;
};

}  // namespace test_support
