#include "meter_register/simulator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "hex.hpp"

namespace meter_register {
namespace {

using testing::Hex;
using testing::ToHex;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A client as the meter interface would be one: open(2), raw 2400,n,8,1.
class Client {
  public:
    explicit Client(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) return;
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B2400);
        ::cfsetospeed(&tio, B2400);
        tio.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    void Write(std::string_view bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    /// Reads until `count` bytes came or `limit` passed.
    Bytes Read(std::size_t count, std::chrono::milliseconds limit = 2s) {
        Bytes got;
        const auto deadline = SteadyClock::now() + limit;
        while (got.size() < count) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    /// Writes a request and reads a reply of `length` bytes.
    Bytes Exchange(std::string_view request, std::size_t length,
                   std::chrono::milliseconds limit = 2s) {
        Write(request);
        return Read(length, limit);
    }

  private:
    int fd_;
};

// A simulator and one client on its device, the set-up most cases share.
class SimulatorTest : public ::testing::Test {
  protected:
    /// Starts the simulator and opens the client; use with ASSERT_NO_FATAL_FAILURE.
    void Start(SimulatorOptions options = {}) {
        sim.emplace(std::move(options));
        client.emplace(sim->DevicePath());
        ASSERT_TRUE(client->IsOpen()) << sim->DevicePath() << ": " << std::strerror(errno);
    }
    /// Start with replies written at once.
    void StartWithoutReplyDelay() {
        SimulatorOptions options;
        options.replyDelay = 0ms;
        Start(std::move(options));
    }

    std::optional<Simulator> sim;
    // Declared after the simulator, so it closes the device before the simulator stops.
    std::optional<Client> client;
};

TEST_F(SimulatorTest, AnswersFramesAndTextOverThePseudoTerminal) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(sim->DevicePath().rfind("/dev/pts/", 0), 0u) << sim->DevicePath();

    EXPECT_EQ(ToHex(client->Exchange(Hex("53 57 05 0B 0D"), 6)), "53 52 06 01 00 0D");
    EXPECT_EQ(client->Exchange("SW?vers\r", 9), "V1.2.0.7\r");
    EXPECT_EQ(ToHex(client->Exchange(Hex("53 57 05 99 0D"), 5)), "53 52 05 03 0D");
    EXPECT_EQ(sim->Requests(),
              (std::vector<Bytes>{Hex("53 57 05 0B 0D"), "SW?vers\r", Hex("53 57 05 99 0D")}));
}

TEST(Simulator, ServesClientsThatOpenAndCloseTheDeviceRepeatedly) {
    Simulator sim;
    for (int i = 0; i < 5; ++i) {
        Client client(sim.DevicePath());
        ASSERT_TRUE(client.IsOpen()) << "open " << i << ": " << std::strerror(errno);
        EXPECT_EQ(ToHex(client.Exchange(Hex("53 57 05 0B 0D"), 6)), "53 52 06 01 00 0D")
            << "round " << i;
    }
    EXPECT_EQ(sim.CountOf(Hex("53 57 05 0B 0D")), 5u);
}

TEST_F(SimulatorTest, FaultsAndStateChangedWhileServingTakeEffect) {
    ASSERT_NO_FATAL_FAILURE(Start());

    sim->Inject(Fault::Status(0, 2));
    EXPECT_EQ(ToHex(client->Exchange(Hex("53 57 05 0B 0D"), 6)), "53 52 06 00 00 0D");
    EXPECT_EQ(sim->PendingFaults(), 1u);
    EXPECT_EQ(ToHex(client->Exchange(Hex("53 57 05 0B 0D"), 6)), "53 52 06 00 00 0D");
    sim->Update([](RegisterState& s) { s.indexUnit = 4; });
    EXPECT_EQ(ToHex(client->Exchange(Hex("53 57 05 0B 0D"), 6)), "53 52 06 01 04 0D");

    sim->Inject(Fault::Silence());
    EXPECT_EQ(client->Exchange(Hex("53 57 05 0B 0D"), 1, 200ms), "");
    EXPECT_EQ(sim->RequestCount(), 4u);
}

TEST_F(SimulatorTest, SplitReplyArrivesInTimedPieces) {
    ASSERT_NO_FATAL_FAILURE(StartWithoutReplyDelay());

    sim->Inject(Fault::Split(3, 80ms));
    const auto start = SteadyClock::now();
    client->Write(Hex("53 57 05 0B 0D"));
    EXPECT_EQ(ToHex(client->Read(3)), "53 52 06");
    EXPECT_EQ(ToHex(client->Read(3)), "01 00 0D");
    EXPECT_GE(SteadyClock::now() - start, 80ms);
}

TEST_F(SimulatorTest, StaleIncompleteInputIsDroppedAndTheRequestBehindItAnswered) {
    SimulatorOptions options;
    options.staleInput = 100ms;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    // The first length byte promises 32 bytes; only the timer can free the real request.
    client->Write(Hex("53 57 20 53 57 05 0B 0D"));
    EXPECT_EQ(ToHex(client->Read(6)), "53 52 06 01 00 0D");
    EXPECT_EQ(sim->SkippedBytes(), 3u);
}

TEST(Simulator, WaitForRequestsReportsArrivalAndTimeout) {
    Simulator sim;
    EXPECT_FALSE(sim.WaitForRequests(1, 50ms));
    Client client(sim.DevicePath());
    ASSERT_TRUE(client.IsOpen());
    std::thread writer([&] {
        std::this_thread::sleep_for(30ms);
        client.Write(Hex("53 57 05 0B 0D"));
    });
    EXPECT_TRUE(sim.WaitForRequests(1, 2s));
    writer.join();
    sim.ClearRequests();
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST_F(SimulatorTest, StopHangsUpTheClientAndIsIdempotent) {
    ASSERT_NO_FATAL_FAILURE(Start());
    sim->Stop();
    sim->Stop();
    EXPECT_EQ(client->Read(1, 500ms), "");
}

TEST_F(SimulatorTest, LongSessionsAreNotCutOffByTheOutputLimit) {
    ASSERT_NO_FATAL_FAILURE(StartWithoutReplyDelay());
    // 100 KiB of replies in all, well over the 64 KiB that may wait at one time.
    Bytes batch;
    for (int i = 0; i < 40; ++i) batch += Hex("53 57 05 01 0D");
    const Bytes reply = Hex("53 52 0D 01") + "VM000001\r";
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(client->Exchange(batch, 40 * reply.size()).size(), 40 * reply.size())
            << "round " << round;
    }
    EXPECT_EQ(sim->RequestCount(), 8000u);
}

TEST_F(SimulatorTest, ClientThatNeverReadsDoesNotStallTheRegister) {
    ASSERT_NO_FATAL_FAILURE(StartWithoutReplyDelay());
    Bytes flood;
    for (int i = 0; i < 20000; ++i) flood += Hex("53 57 05 01 0D");
    client->Write(flood);  // 260 KB of replies pile up unread
    ASSERT_TRUE(sim->WaitForRequests(20000, 10s));
    while (!client->Read(4096, 300ms).empty()) {
    }
    EXPECT_EQ(ToHex(client->Exchange(Hex("53 57 05 0B 0D"), 6)), "53 52 06 01 00 0D");
}

TEST(Simulator, ServesAnExistingDevice) {
    // The far end of a cable, played by a pseudo-terminal of the test's own.
    const int cable = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(cable, 0);
    ASSERT_EQ(::grantpt(cable), 0);
    ASSERT_EQ(::unlockpt(cable), 0);
    SimulatorOptions options;
    options.device = ::ptsname(cable);
    {
        Simulator sim(options);
        EXPECT_EQ(sim.DevicePath(), options.device);
        ASSERT_EQ(::write(cable, "SW?vers\r", 8), 8);
        char reply[9] = {};
        pollfd p{cable, POLLIN, 0};
        std::size_t got = 0;
        while (got<sizeof reply&& ::poll(&p, 1, 2000)> 0) {
            const ssize_t n = ::read(cable, reply + got, sizeof reply - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(std::string(reply, got), "V1.2.0.7\r");
    }
    ::close(cable);
}

TEST(Simulator, NamesTheDeviceItCannotOpen) {
    SimulatorOptions options;
    options.device = "/nonexistent/ttyX";
    try {
        Simulator sim(options);
        FAIL() << "opened " << options.device;
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/ttyX"), std::string::npos) << e.what();
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

// ---- the program ------------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

Child Spawn(std::vector<std::string> args) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return {};
    std::vector<char*> argv;
    args.insert(args.begin(), METER_SIM_PROGRAM);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    return {pid, toChild[1], fromChild[0]};
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

int ExitCode(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Program, PrintsItsDeviceServesPresetsAndFaultsAndStopsAtEndOfInput) {
    Child child = Spawn({"--until-eof", "--reply-delay", "0", "--unit", "5", "--status0", "1"});
    ASSERT_GT(child.pid, 0);
    const std::string path = ReadLine(child.out);
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    {
        Client client(path);
        ASSERT_TRUE(client.IsOpen());
        EXPECT_EQ(ToHex(client.Exchange(Hex("53 57 05 0B 0D"), 6)), "53 52 06 00 05 0D");
        EXPECT_EQ(ToHex(client.Exchange(Hex("53 57 05 0B 0D"), 6)), "53 52 06 01 05 0D");
    }
    ::close(child.in);
    EXPECT_EQ(ExitCode(child.pid), 0);
    ::close(child.out);
}

TEST(Program, StopsOnSigterm) {
    Child child = Spawn({});
    ASSERT_GT(child.pid, 0);
    ASSERT_FALSE(ReadLine(child.out).empty());
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(ExitCode(child.pid), 0);
    ::close(child.in);
    ::close(child.out);
}

TEST(Program, HelpAndBadOptions) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* firstLine;
    } cases[] = {
        {{"--help"}, 0, "Usage: velmor-meter-sim [options]"},
        {{"--bogus"}, 2, ""},
        {{"--unit", "256"}, 2, ""},
        {{"--status", "3"}, 2, ""},
        {{"--clock", "20071315143005"}, 2, ""},
        {{"--for", "FD 1B 00"}, 2, ""},
        {{"--silent", "1", "--for", "F"}, 2, ""},
    };
    for (const auto& c : cases) {
        Child child = Spawn(c.args);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(ReadLine(child.out), c.firstLine) << c.args[0];
        EXPECT_EQ(ExitCode(child.pid), c.exitCode) << c.args[0];
        ::close(child.in);
        ::close(child.out);
    }
}

}  // namespace
}  // namespace meter_register
