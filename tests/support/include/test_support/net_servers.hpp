#pragma once

// Serial device servers of other origins, run on 127.0.0.1 for end-to-end tests of network
// ports: ser2net from Debian in front of a pseudo-terminal, and python3-serial's RFC 2217 port
// manager in front of a loopback line that reports each line change. Each is started with a
// temporary configuration and stopped when its object goes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

/// True where the servers must be there (CI sets VELMOR_REQUIRE_SERVERS=1): a missing one
/// fails the test instead of skipping it.
bool ServersRequired();

/// A local TCP port that nothing listens on at the moment of the call.
int UnusedTcpPort();

/// ser2net serving one device on 127.0.0.1.
class Ser2net {
  public:
    enum class Mode { Rfc2217, RawTcp };
    /// Starts ser2net for device (line settings as ser2net writes them, e.g. "2400n81", fixed
    /// for raw TCP) on port (0: a free one) and waits until it listens. Ok() tells whether it
    /// did; Why() says why not. Without charDelay, ser2net forwards what the device gives at
    /// once instead of gathering it for about two character times first.
    Ser2net(const std::string& device, Mode mode = Mode::Rfc2217,
            const std::string& settings = "2400n81", int port = 0, bool charDelay = true);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool Ok() const { return pid_ > 0; }
    const std::string& Why() const { return why_; }
    int Port() const { return port_; }
    /// "rfc2217://127.0.0.1:N" or "tcp://127.0.0.1:N".
    std::string Url() const;
    /// Ends the server at once (SIGKILL), as a crash or a pulled cable would.
    void Kill();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    Mode mode_;
    std::string dir_;
    std::string why_;
};

/// python3-serial's RFC 2217 port manager on a loopback line: bytes written come back, and
/// every change of the line is reported as a text line ("settings 14400 8 N 1", "dtr 0",
/// "rts 1", "break 1").
class Rfc2217Observer {
  public:
    Rfc2217Observer();
    ~Rfc2217Observer();
    Rfc2217Observer(const Rfc2217Observer&) = delete;
    Rfc2217Observer& operator=(const Rfc2217Observer&) = delete;

    bool Ok() const { return port_ > 0; }
    const std::string& Why() const { return why_; }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    /// Waits until the server has reported `line` (after those already returned by earlier
    /// waits); true when it came in time.
    bool WaitFor(const std::string& line, std::chrono::milliseconds timeout);
    /// Every line reported so far.
    std::vector<std::string> Lines();

  private:
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int port_ = 0;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t seen_ = 0;
    std::string why_;
};

}  // namespace test_support

/// Skips the test (or fails it where servers are required) when a server did not start.
#define SKIP_WITHOUT_SERVER(server)                                          \
    do {                                                                     \
        if (!(server).Ok()) {                                                \
            if (::test_support::ServersRequired()) FAIL() << (server).Why(); \
            GTEST_SKIP() << (server).Why();                                  \
        }                                                                    \
    } while (0)
