// Both editions of the meter interface on a network port: the simulated register behind
// ser2net on 127.0.0.1, named COM43=rfc2217://127.0.0.1:N. Nothing but the port's name differs
// from a local device.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "meter_register/simulator.hpp"
#include "test_support/net_servers.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/legacy/Interface.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Ser2net;
using velmorif::Long;
using Steady = std::chrono::steady_clock;

constexpr Long kPort = 43;

template <typename Edition>
class NetworkRegister : public ::testing::Test {
  protected:
    void Serve(int port = 0) {
        server =
            std::make_unique<Ser2net>(sim.DevicePath(), Ser2net::Mode::Rfc2217, "2400n81", port);
        if (server->Ok()) ::setenv("COM43", server->Url().c_str(), 1);
    }
    ~NetworkRegister() override { ::unsetenv("COM43"); }
    meter_register::Simulator sim;
    std::unique_ptr<Ser2net> server;
};

using Editions = ::testing::Types<velmorif::Interface, velmorif::legacy::Interface>;
TYPED_TEST_SUITE(NetworkRegister, Editions);

TYPED_TEST(NetworkRegister, SessionAndCommands) {
    this->Serve();
    SKIP_WITHOUT_SERVER(*this->server);
    TypeParam obj;
    obj.CommPortNr(kPort);
    ASSERT_EQ(obj.PortInit(), 1);
    std::string text;
    EXPECT_EQ(obj.GetVersion(text), 1);
    EXPECT_EQ(text, "V1.2.0.7\r");
    EXPECT_EQ(obj.SetMeterID("NET-0042"), 1);
    EXPECT_EQ(obj.GetMeterID(text), 1);
    EXPECT_EQ(text, "NET-0042");
    // 0xFF is the telnet escape: it crosses the server both ways unharmed.
    const std::string withEscape("a\xFF\xFFz", 4);
    EXPECT_EQ(obj.SetText(withEscape), 1);
    EXPECT_EQ(obj.GetText(text), 1);
    EXPECT_EQ(text, withEscape);
    std::string out;
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), 1);

    // Closed and opened again, as often as the host likes.
    obj.CommPortNr(0);
    EXPECT_EQ(obj.PortInit(), 96);
    obj.CommPortNr(kPort);
    ASSERT_EQ(obj.PortInit(), 1);
    EXPECT_EQ(obj.GetMeterID(text), 1);
    EXPECT_EQ(text, "NET-0042");
}

TYPED_TEST(NetworkRegister, RefusedServerAndAServerThatDiesDuringAReply) {
    // Nothing listens: opening fails as for a port that cannot be opened.
    ::setenv("COM43",
             ("rfc2217://127.0.0.1:" + std::to_string(test_support::UnusedTcpPort())).c_str(), 1);
    {
        TypeParam obj;
        obj.CommPortNr(kPort);
        EXPECT_EQ(obj.PortInit(), 8010);
        std::string text;
        EXPECT_EQ(obj.GetVersion(text), 99);
    }

    this->Serve();
    SKIP_WITHOUT_SERVER(*this->server);
    const int number = this->server->Port();
    TypeParam obj;
    obj.CommPortNr(kPort);
    ASSERT_EQ(obj.PortInit(), 1);
    this->sim.SetReplyDelay(800ms);
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        this->server->Kill();
    });
    const auto start = Steady::now();
    const std::clock_t cpu = std::clock();
    std::string text;
    EXPECT_EQ(obj.GetVersion(text), 98);
    killer.join();
    EXPECT_LT(Steady::now() - start, 8s);
    EXPECT_LT(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC,
              0.05 * std::chrono::duration<double>(Steady::now() - start).count() + 0.2)
        << "the reply wait spun";
    // Sending on the lost connection fails as on a port that went away.
    EXPECT_EQ(obj.GetVersion(text), 8021);

    // Once the server is back, the port opens again.
    this->sim.SetReplyDelay(20ms);
    this->Serve(number);
    SKIP_WITHOUT_SERVER(*this->server);
    obj.CommPortNr(0);
    EXPECT_EQ(obj.PortInit(), 96);
    obj.CommPortNr(kPort);
    ASSERT_EQ(obj.PortInit(), 1);
    EXPECT_EQ(obj.GetVersion(text), 1);
}

}  // namespace
