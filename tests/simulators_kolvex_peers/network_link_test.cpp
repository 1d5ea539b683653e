// The link library on network ports: the simulated M-Bus slave and ZVEI meter behind ser2net
// on 127.0.0.1, reached as COM9=rfc2217://127.0.0.1:N. The library is unchanged; only the
// port's name differs from a local device.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kolvex.h"
#include "kolvex_peers/mbus_slave.hpp"
#include "kolvex_peers/zvei_meter.hpp"
#include "kolvex_peers/zvei_text.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/net_servers.hpp"

namespace {

using namespace kolvex_peers;
using namespace std::chrono_literals;
using test_support::Ser2net;
using Steady = std::chrono::steady_clock;

constexpr int kPort = 9;

Bytes Hex(const std::string& text) {
    return *ParseHexTokens(text);
}

class NetworkLink : public ::testing::Test {
  protected:
    void SetUp() override {
        kolvex::testing::ResetState();
        kolvex::testing::UseDevices(nullptr, nullptr);
        platform::SetDebugHandler([this](std::string_view text) { trace += text; });
    }
    void TearDown() override {
        CloseCom(0);
        kolvex::testing::ResetState();
        platform::SetDebugHandler({});
        unsetenv("COM9");
    }
    /// Serves device through ser2net and names it as port 9; false when ser2net is missing.
    void Serve(const std::string& device, int port = 0) {
        server = std::make_unique<Ser2net>(device, Ser2net::Mode::Rfc2217, "9600n81", port);
        if (server->Ok()) setenv("COM9", server->Url().c_str(), 1);
    }
    int32_t Open(int32_t baud, int32_t bits, int32_t parity) {
        const ComPara p{kPort, baud, bits, parity, 0};
        return InitCom(&p, nullptr);
    }
    void Init(uint8_t a, uint8_t mode, const char* reserve = nullptr) {
        const InitPara p{a, mode, 55};
        ASSERT_EQ(InitSchicht2(&p, reserve), 0);
    }
    std::unique_ptr<Ser2net> server;
    std::string trace;
};

class NetworkSlave : public NetworkLink {
  protected:
    NetworkSlave() {
        MbusSlaveConfig cfg;
        cfg.address = 1;
        cfg.data = Hex("78 FF 34 12 01");  // FF is the telnet escape: it must pass unharmed
        slave.Configure(cfg);
    }
    MbusSlave slave;
};

TEST_F(NetworkSlave, NormalizeAndRequestDataAt2400EvenParity) {
    Serve(slave.DevicePath());
    SKIP_WITHOUT_SERVER(*server);
    ASSERT_EQ(Open(2400, 8, 2), 0) << trace;
    EXPECT_GT(GetCommHnd(), 0);
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        MbusSlaveConfig cfg = slave.Config();
        cfg.echo = echo;
        slave.Configure(cfg);
        slave.ClearLog();
        Init(1, echo ? 0x82 : 0x02);
        EXPECT_EQ(Normalize(0), 0);
        std::array<char, 600> e{};
        char fields[8] = "xyz";
        EXPECT_EQ(RequestData(e.data(), fields), 0);
        EXPECT_EQ(std::string(e.data()), "78FF341201");
        EXPECT_EQ(std::string(fields, 3), std::string("\x08\x01\x72", 3));
        const std::string fcb = echo ? "7B 01 7C" : "5B 01 5C";
        EXPECT_EQ(slave.Received(), Hex("10 40 01 41 16 10 " + fcb + " 16"));
    }
    // Raw exchange with 0xFF on the way out as well.
    const Bytes request = Hex("10 FF 01 00 16");
    std::array<unsigned char, 601> e{};
    uint32_t len = 0;
    slave.ClearLog();
    TC176_Direkt(request.data(), static_cast<uint32_t>(request.size()), e.data(), &len);
    EXPECT_EQ(slave.Received(), request);
    EXPECT_EQ(CloseCom(0), 0);
}

TEST_F(NetworkSlave, ServerKilledInTheMiddleOfAWait) {
    Serve(slave.DevicePath());
    SKIP_WITHOUT_SERVER(*server);
    const int number = server->Port();
    ASSERT_EQ(Open(2400, 8, 2), 0) << trace;
    Init(1, 0x02, "0");  // no repetitions
    MbusSlaveConfig cfg = slave.Config();
    cfg.replyDelayMs = 600;
    slave.Configure(cfg);
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        server->Kill();
    });
    const auto start = Steady::now();
    const std::clock_t cpu = std::clock();
    std::array<char, 600> e{};
    char fields[8] = {};
    EXPECT_NE(RequestData(e.data(), fields), 0);
    killer.join();
    EXPECT_LT(Steady::now() - start, 5s);
    EXPECT_LT(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC, 0.5) << "a wait spun";
    EXPECT_NE(Normalize(0), 0);

    // With the server back, the port opens again.
    Serve(slave.DevicePath(), number);
    SKIP_WITHOUT_SERVER(*server);
    ASSERT_EQ(Open(2400, 8, 2), 0) << trace;
    cfg.replyDelayMs = 0;
    slave.Configure(cfg);
    EXPECT_EQ(Normalize(0), 0);
}

TEST_F(NetworkLink, RefusedConnectionIsAPortThatCannotBeOpened) {
    setenv("COM9", ("rfc2217://127.0.0.1:" + std::to_string(test_support::UnusedTcpPort())).c_str(),
           1);
    const auto start = Steady::now();
    EXPECT_EQ(Open(2400, 8, 2), 1);
    EXPECT_LT(Steady::now() - start, 2500ms);
    EXPECT_EQ(GetCommHnd(), 0);
    EXPECT_EQ(CloseCom(0), 1);
}

class NetworkMeter : public NetworkLink {
  protected:
    ZveiMeter meter;
};

TEST_F(NetworkMeter, ReadOutSwitchesTheRateThroughTheServer) {
    Serve(meter.DevicePath());
    SKIP_WITHOUT_SERVER(*server);
    const std::string block = "1.8.0(001234.5*kWh)\r\n!\r\n";
    ASSERT_EQ(Open(300, 7, 2), 0) << trace;
    // The meter sees, on its side of the server, the rate the library asked for.
    EXPECT_EQ(meter.ClientBaud(), 300u);
    for (const char letter : {'C', 'B'}) {
        SCOPED_TRACE(letter);
        ZveiMeterConfig cfg;
        cfg.rateLetter = letter;
        cfg.block = block;
        meter.Configure(cfg);
        meter.ClearLog();
        std::vector<char> e(1025, '#');
        uint32_t len = 1024;
        EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, e.data(), &len), 0);
        const std::string expected =
            IdentificationLine("KLV", letter, "ZV100") + DataTelegram(block);
        EXPECT_EQ(std::string(e.data(), len), expected);
        EXPECT_EQ(meter.ClientRatesAtData(), std::vector<uint32_t>{letter == 'C' ? 2400u : 1200u});
        EXPECT_EQ(meter.ClientBaud(), 300u) << "back at the port's own rate";
    }

    // Rates without a standard constant reach the line too.
    ASSERT_EQ(Open(14400, 8, 0), 0) << trace;
    EXPECT_EQ(meter.ClientBaud(), 14400u);
    ASSERT_EQ(Open(600, 8, 0), 0) << trace;
    EXPECT_EQ(meter.ClientBaud(), 600u);

    // The head's sign-off: "/?!" at 300 7E1, and the port stays there.
    EXPECT_EQ(SetKopfOn(0), 0);
    meter.ClearLog();
    EXPECT_EQ(SetKopfOff(), 0);
    EXPECT_EQ(meter.ClientBaud(), 300u);
    EXPECT_EQ(meter.Received().substr(0, 3), "/?!");
}

}  // namespace
