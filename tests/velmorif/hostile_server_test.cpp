// The meter interface against network servers that misbehave on purpose: PortInit and a
// command's wait end within their times whatever the server sends, without spinning.

#include "test_support/hostile_server.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support/pty_pair.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HostileServer;
using velmorif::Interface;
using Steady = std::chrono::steady_clock;

// The alias and CommPortNr must use the same number, or the interface would not reach the test
// server.
constexpr int kPort = 44;

// Cuts off fractions of a millisecond; the steady clock keeps changes of the system time out of
// the result.
long long MsSince(Steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// Counts only the calling thread, so work done in other threads does not weigh on the limit for
// the waiting one.
double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each server must make PortInit fail within 1500 ms, with the server's address in the error
// description. Server, alias and interface are made in this order and destroyed in reverse, so the
// interface goes while its server still exists.
TEST(HostileServer, PortInitEndsWithinTheAnswerTimeUnderAFlood) {
    struct Case {
        const char* name;
        HostileServer::Behaviour server;
    };
    const Case cases[] = {
        {"DO flood, never reads", {HostileServer::DoFlood(), false, false, 0ms, false, 0ms}},
        {"WILL flood", {HostileServer::WillFlood(), true, false, 0ms, false, 0ms}},
        {"NOP flood", {HostileServer::NopFlood(), true, false, 0ms, false, 0ms}},
        {"endless subnegotiation",
         {HostileServer::EndlessSubnegotiation(), true, false, 0ms, false, 0ms}},
        {"answers too late", {{}, true, true, 1500ms, false, 0ms}},
        {"hangs up inside an answer", {{}, true, true, 0ms, true, 0ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.server);
        ASSERT_TRUE(server.Ok()) << server.Why();
        test_support::PortAlias alias(kPort, server.Url());
        Interface meter;
        meter.CommPortNr(kPort);
        const double cpu = ThreadCpuSeconds();
        const auto start = Steady::now();
        EXPECT_NE(meter.PortInit(), 1);
        EXPECT_LE(MsSince(start), 1500);
        EXPECT_NE(meter.GetLastErrorDesc().find(server.Url()), std::string::npos)
            << meter.GetLastErrorDesc();
        // A spinning wait burns about its whole wall time; room is left for a sanitizer build.
        EXPECT_LT(ThreadCpuSeconds() - cpu,
                  0.02 + 0.7 * static_cast<double>(MsSince(start)) / 1000.0)
            << "CPU of the waiting thread";
    }
}

// Here the port opens normally and the flood starts later, so it meets the command's wait instead
// of PortInit. Bytes that keep coming must neither complete the answer nor extend the 300 ms.
TEST(HostileServer, ACommandTimesOutOnTimeUnderAFlood) {
    for (const auto& flood : {HostileServer::NopFlood(), HostileServer::DoFlood(),
                              HostileServer::EndlessSubnegotiation()}) {
        HostileServer server({flood, true, true, 0ms, false, 300ms});
        ASSERT_TRUE(server.Ok()) << server.Why();
        test_support::PortAlias alias(kPort, server.Url());
        Interface meter;
        meter.CommPortNr(kPort);
        ASSERT_EQ(meter.PortInit(), 1) << meter.GetLastErrorDesc();
        std::this_thread::sleep_for(400ms);  // the flood is on
        const double cpu = ThreadCpuSeconds();
        std::string answer = "kept";
        const auto start = Steady::now();
        EXPECT_EQ(meter.SendSimpleCmd("SW?imod", answer, 300), velmorif::results::kTimeout);
        // One millisecond under the time-out, since MsSince rounds down; the upper bound leaves
        // room for a busy machine.
        EXPECT_GE(MsSince(start), 299);
        EXPECT_LE(MsSince(start), 700);
        // For a 300 ms wait this allows 0.23 s of CPU.
        EXPECT_LT(ThreadCpuSeconds() - cpu,
                  0.02 + 0.7 * static_cast<double>(MsSince(start)) / 1000.0)
            << "CPU of the waiting thread";
    }
}

}  // namespace
