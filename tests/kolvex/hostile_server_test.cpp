// The link library against network servers that misbehave on purpose: InitCom and the byte
// reads of an exchange end within their times whatever the server sends.

#include "test_support/hostile_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Kolvex.h"
#include "state.hpp"
#include "test_support/pty_pair.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HostileServer;
using Steady = std::chrono::steady_clock;

constexpr int kPort = 43;

long long MsSince(Steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

class HostileServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kolvex::testing::ResetState();
        kolvex::testing::UseDevices(nullptr, nullptr);
    }
    void TearDown() override { kolvex::testing::ResetState(); }
};

TEST_F(HostileServerTest, InitComEndsWithinTheAnswerTimeUnderAFlood) {
    struct Case {
        const char* name;
        HostileServer::Behaviour server;
    };
    const Case cases[] = {
        {"DO flood, never reads", {HostileServer::DoFlood(), false, false, 0ms, false, 0ms}},
        {"NOP flood", {HostileServer::NopFlood(), true, false, 0ms, false, 0ms}},
        {"endless subnegotiation",
         {HostileServer::EndlessSubnegotiation(), true, false, 0ms, false, 0ms}},
        {"answers too late", {{}, true, true, 1500ms, false, 0ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.server);
        ASSERT_TRUE(server.Ok()) << server.Why();
        test_support::PortAlias alias(kPort, server.Url());
        const ComPara p{kPort, 2400, 8, 0, 0};
        const auto start = Steady::now();
        EXPECT_EQ(InitCom(&p, nullptr), 4) << "the server confirmed no setting";
        EXPECT_LE(MsSince(start), 1500);
        EXPECT_EQ(GetCommHnd(), 0);
    }
}

TEST_F(HostileServerTest, AnExchangeWaitsNoLongerUnderAFloodThanOnASilentLine) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> flood;
    };
    const Case cases[] = {
        {"silent", {}},
        {"NOP flood", HostileServer::NopFlood()},
        {"DO flood", HostileServer::DoFlood()},
        {"WILL flood", HostileServer::WillFlood()},
        {"endless subnegotiation", HostileServer::EndlessSubnegotiation()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server({c.flood, true, true, 0ms, false, 300ms});
        ASSERT_TRUE(server.Ok()) << server.Why();
        test_support::PortAlias alias(kPort, server.Url());
        const ComPara p{kPort, 2400, 8, 0, 0};
        ASSERT_EQ(InitCom(&p, nullptr), 0);
        const InitPara link{1, 0, 1000};
        ASSERT_EQ(InitSchicht2(&link, nullptr), 0);
        std::this_thread::sleep_for(400ms);  // the flood is on
        const unsigned char request[] = {0x10, 0x40, 0x01, 0x41, 0x16};
        unsigned char reply[700] = {};
        std::uint32_t length = 0;
        const auto start = Steady::now();
        EXPECT_EQ(TC176_Direkt(request, sizeof request, reply, &length), 3);
        const long long waited = MsSince(start);
        EXPECT_GE(waited, 1090);  // one byte read's time
        EXPECT_LE(waited, 1600);
        EXPECT_EQ(CloseCom(0), 0);
    }
}

}  // namespace
