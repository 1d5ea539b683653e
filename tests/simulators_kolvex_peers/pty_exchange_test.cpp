// The link library's exchanges over pseudo-terminals against the simulated M-Bus slave and
// ZVEI meter, in real time.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "kolvex_peers/mbus_slave.hpp"
#include "kolvex_peers/zvei_meter.hpp"
#include "kolvex_peers/zvei_text.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"

namespace {

using namespace kolvex_peers;

constexpr int kPort = 9;

Bytes Hex(const std::string& text) {
    return *ParseHexTokens(text);
}

class PtyLink : public ::testing::Test {
  protected:
    void SetUp() override {
        kolvex::testing::ResetState();
        kolvex::testing::UseDevices(nullptr, nullptr);
        platform::SetDebugHandler([this](std::string_view text) { outputs.emplace_back(text); });
    }
    void TearDown() override {
        CloseCom(0);
        kolvex::testing::ResetState();
        platform::SetDebugHandler({});
        unsetenv("COM9");
    }
    void Open(const std::string& device) {
        setenv("COM9", device.c_str(), 1);
        const ComPara p{kPort, 9600, 8, 0, 0};
        ASSERT_EQ(InitCom(&p, nullptr), 0);
    }
    void Init(uint8_t a, uint8_t mode, const char* reserve = nullptr) {
        const InitPara p{a, mode, 55};
        ASSERT_EQ(InitSchicht2(&p, reserve), 0);
    }
    std::vector<std::string> outputs;
};

class PtySlave : public PtyLink {
  protected:
    PtySlave() {
        MbusSlaveConfig cfg;
        cfg.address = 1;
        cfg.data = Hex("78 56 34 12 01");
        slave.Configure(cfg);
    }
    MbusSlave slave;
};

TEST_F(PtySlave, NormalizeAndRequestDataInBothOrdersWithAndWithoutEcho) {
    struct Case {
        uint8_t mode;
        bool temex, echo;
        std::string reset, request;
    } cases[] = {
        {0x02, false, false, "10 40 01 41 16", "10 5B 01 5C 16"},
        {0x82, false, true, "10 40 01 41 16", "10 7B 01 7C 16"},
        {0x00, true, true, "10 01 40 41 16", "10 01 5B 5C 16"},
    };
    Open(slave.DevicePath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        MbusSlaveConfig cfg = slave.Config();
        cfg.temexOrder = c.temex;
        cfg.echo = c.echo;
        slave.Configure(cfg);
        slave.ClearLog();
        Init(1, c.mode);
        EXPECT_EQ(Normalize(0), 0);
        std::array<char, 600> e{};
        char fields[8] = "xyz";
        EXPECT_EQ(RequestData(e.data(), fields), 0);
        EXPECT_EQ(std::string(e.data()), "7856341201");
        EXPECT_EQ(std::string(fields, 4), std::string("\x08\x01\x72", 3) + '\0');
        EXPECT_EQ(slave.Received(), Hex(c.reset + " " + c.request));
    }
}

TEST_F(PtySlave, SendDataSendsTheFrameByteForByte) {
    Open(slave.DevicePath());
    Init(1, 0x82);
    std::array<char, 1201> e{};
    SlavePara para{};
    EXPECT_EQ(SendData(0x51, "0a1B", 4, e.data(), &para, nullptr), 0);
    EXPECT_EQ(slave.Received(), Hex("68 05 05 68 73 01 51 0A 1B EA 16"));
    EXPECT_EQ(std::string(e.data()), "\xE5");
}

TEST_F(PtySlave, SendDataDecodesTheResponseWhetherSplitOrEchoed) {
    struct Case {
        const char* what;
        bool echo;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {"whole", false, {}},
        {"echoed", true, {}},
        {"split with pauses", false, {1, 3, 4}},
    };
    Open(slave.DevicePath());
    Init(1, 0x02);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MbusSlaveConfig cfg = slave.Config();
        cfg.answerSendWithData = true;
        cfg.echo = c.echo;
        cfg.chunks = c.chunks;
        cfg.chunkDelayMs = 40;
        slave.Configure(cfg);
        std::array<char, 1201> e{};
        SlavePara para{};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SendData(0x51, "", 0, e.data(), &para, nullptr), 0);
        // Complete by its length: no read time-out is awaited.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        EXPECT_EQ(std::string(e.data()), "7856341201");
        EXPECT_EQ(para.C_Feld, 0x08);
        EXPECT_EQ(para.A_Feld, 0x01);
        EXPECT_EQ(para.CI_Feld, 0x72);
    }
}

TEST_F(PtySlave, SendDataReportsTheSlavesFaults) {
    struct Case {
        MbusFault fault;
        int32_t result;
    } cases[] = {
        {MbusFault::OtherAddress, 12}, {MbusFault::BadCField, 13}, {MbusFault::WrongChecksum, 6},
        {MbusFault::BadStart, 7},  // ends only with the read time-out
        {MbusFault::Silence, 5},
    };
    Open(slave.DevicePath());
    Init(1, 0x02, "0");  // no repetitions: one read time-out at most
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        MbusSlaveConfig cfg = slave.Config();
        cfg.answerSendWithData = true;
        cfg.fault = c.fault;
        slave.Configure(cfg);
        std::array<char, 1201> e{};
        SlavePara para{};
        EXPECT_EQ(SendData(0x51, "", 0, e.data(), &para, nullptr), c.result);
    }
}

TEST_F(PtySlave, TransparentTakesTheRawReply) {
    slave.Configure([] {
        MbusSlaveConfig cfg;
        cfg.address = 1;
        cfg.echo = true;
        cfg.data = Hex("AA");
        return cfg;
    }());
    Open(slave.DevicePath());
    Init(1, 0x0A);
    const Bytes request = Hex("10 5B 01 5C 16");
    std::array<char, 1201> e{};
    SlavePara para{};
    EXPECT_EQ(
        SendData(0, reinterpret_cast<const char*>(request.data()), 0, e.data(), &para, nullptr), 0);
    const Bytes reply = Hex("68 04 04 68 08 01 72 AA 25 16");
    EXPECT_EQ(std::string(e.data(), reply.size()), std::string(reply.begin(), reply.end()));
}

std::string ExampleBlock() {
    std::ifstream in(std::string(VELMOR_TESTDATA_DIR) + "/iec62056-21/example_response.txt",
                     std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return BlockFromCapture(s.str()).value_or("");
}

class PtyMeter : public PtyLink {
  protected:
    void Configure(char letter, std::string block, bool echo = false, bool wrongBcc = false) {
        ZveiMeterConfig cfg;
        cfg.rateLetter = letter;
        cfg.block = std::move(block);
        cfg.echo = echo;
        cfg.wrongBcc = wrongBcc;
        meter.Configure(cfg);
        meter.ClearLog();
    }
    ZveiMeter meter;
};

TEST_F(PtyMeter, ZveiDirektReadsTheWholeReadOutAtTheAnnouncedRate) {
    const std::string block = ExampleBlock();
    ASSERT_FALSE(block.empty());
    struct Case {
        char letter;
        bool echo;
        uint32_t rate;
    } cases[] = {{'B', false, 1200}, {'C', true, 2400}};
    Open(meter.DevicePath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letter);
        Configure(c.letter, block, c.echo);
        std::vector<char> e(2049, '#');
        uint32_t len = 2048;
        EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, e.data(), &len), 0);
        const std::string expected =
            IdentificationLine("KLV", c.letter, "ZV100") + DataTelegram(block);
        EXPECT_EQ(len, expected.size());
        EXPECT_EQ(std::string(e.data(), len), expected);
        // The rest of the reply came at the announced rate; the port is back at its own.
        EXPECT_EQ(meter.ClientRatesAtData(), std::vector<uint32_t>{c.rate});
        EXPECT_EQ(meter.ClientBaud(), 9600u);
    }
}

TEST_F(PtyMeter, SendDataChecksTheBlockAndRepeats) {
    const std::string block = "1.8.0(001234.5*kWh)\r\n!\r\n";
    struct Case {
        const char* what;
        bool echo, wrongBcc;
        int32_t result;
        int signOns;
    } cases[] = {
        {"good", false, false, 0, 1},
        {"echoed", true, false, 0, 1},
        {"wrong check character", false, true, 6, 3},
    };
    Open(meter.DevicePath());
    Init(1, 0x06);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configure('C', block, c.echo, c.wrongBcc);
        std::array<char, 1201> e{};
        SlavePara para{};
        EXPECT_EQ(SendData(0, "/?!\r\n", 5, e.data(), &para, nullptr), c.result);
        const std::string reply = IdentificationLine("KLV", 'C', "ZV100") + DataTelegram(block);
        EXPECT_EQ(std::string(e.data()), c.result == 0 ? reply.substr(0, reply.size() - 2) : "");
        EXPECT_EQ(meter.SignOns(), c.signOns);
    }
}

TEST_F(PtyMeter, SendDataRefusesAReadOutLongerThan1024Bytes) {
    const std::string block = ExampleBlock();
    ASSERT_GT(block.size(), 1000u);
    Configure('5', block);
    Open(meter.DevicePath());
    Init(1, 0x06);
    std::array<char, 1201> e{};
    SlavePara para{};
    EXPECT_EQ(SendData(0, "/?!\r\n", 5, e.data(), &para, nullptr), 10);
    EXPECT_EQ(std::string(e.data()).size(), 1024u);
    EXPECT_EQ(meter.SignOns(), 1);
}

}  // namespace
