// Several links in one process: each on its own pseudo-terminal (or ser2net port) against its
// own simulated slave, each driven from its own thread at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "kolvex_peers/mbus_slave.hpp"
#include "platform/debug_output.hpp"
#include "test_support/net_servers.hpp"

namespace {

using namespace kolvex_peers;

constexpr int kFirstPort = 20;

/// A slave with address n + 1 whose data names it, so a reply on the wrong line shows.
std::unique_ptr<MbusSlave> Slave(int n) {
    MbusSlaveConfig cfg;
    cfg.address = static_cast<std::uint8_t>(n + 1);
    cfg.data = {0x0C, 0x13, static_cast<std::uint8_t>(n), 0x00, 0x00, 0x00};
    return std::make_unique<MbusSlave>(cfg);
}

std::string ExpectedData(int n) {
    char text[13];
    std::snprintf(text, sizeof text, "0C13%02X000000", n);
    return text;
}

/// One link's whole session on port kFirstPort + n: "ok" or what went wrong.
std::string Session(int n, int rounds) {
    KolvexLink* link = KolvexLink_Create();
    if (link == nullptr) return "no link";
    const ComPara com{kFirstPort + n, 2400, 8, 2, 0};
    std::string outcome = "ok";
    if (const int32_t opened = KolvexLink_InitCom(link, &com, nullptr); opened != 0) {
        outcome = "InitCom " + std::to_string(opened);
    } else {
        const InitPara init{static_cast<std::uint8_t>(n + 1), 0x02, 55};
        KolvexLink_InitSchicht2(link, &init, "0");
        if (const int32_t r = KolvexLink_Normalize(link, 0); r != 0)
            outcome = "Normalize " + std::to_string(r);
        for (int i = 0; i < rounds && outcome == "ok"; ++i) {
            std::array<char, 1201> data{};
            char fields[8] = "xyz";
            const int32_t r = KolvexLink_RequestData(link, data.data(), fields);
            if (r != 0)
                outcome = "RequestData " + std::to_string(r);
            else if (data.data() != ExpectedData(n))
                outcome = std::string("data ") + data.data();
        }
        KolvexLink_CloseCom(link, 0);
    }
    KolvexLink_Destroy(link);
    return outcome;
}

class ManyLinks : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetDebugHandler([this](std::string_view text) {
            const std::lock_guard lock(mutex_);
            trace_ += text;
        });
    }
    void TearDown() override {
        platform::SetDebugHandler({});
        for (int n = 0; n < 64; ++n) unsetenv(("COM" + std::to_string(kFirstPort + n)).c_str());
    }
    /// Names port kFirstPort + n; before any thread starts, as the environment is not
    /// thread-safe.
    static void Name(int n, const std::string& device) {
        setenv(("COM" + std::to_string(kFirstPort + n)).c_str(), device.c_str(), 1);
    }
    /// Runs Session for links 0..count-1, each on its own thread, and checks every line.
    void RunAll(int count, int rounds, const std::vector<std::unique_ptr<MbusSlave>>& slaves) {
        std::vector<std::future<std::string>> sessions;
        for (int n = 0; n < count; ++n)
            sessions.push_back(std::async(std::launch::async, Session, n, rounds));
        for (int n = 0; n < count; ++n) {
            EXPECT_EQ(sessions[static_cast<std::size_t>(n)].get(), "ok") << "link " << n;
            // Only this link's frames reached its slave: each one addressed to it.
            const auto frames = slaves[static_cast<std::size_t>(n)]->Frames();
            EXPECT_EQ(frames.size(), static_cast<std::size_t>(1 + rounds)) << "link " << n;
            for (const Bytes& f : frames)
                EXPECT_TRUE(f.size() == 5 && f[2] == n + 1) << "link " << n << ": " << HexLine(f);
        }
        // Every line of the shared trace belongs to one link, whole.
        std::size_t start = 0;
        const std::lock_guard lock(mutex_);
        while (start < trace_.size()) {
            const std::size_t end = trace_.find('\n', start);
            const std::string line =
                trace_.substr(start, end == std::string::npos ? std::string::npos : end - start);
            EXPECT_EQ(line.rfind('[', 0), 0u) << line;
            EXPECT_EQ(std::count(line.begin(), line.end(), '['), 1) << line;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    std::mutex mutex_;
    std::string trace_;
};

TEST_F(ManyLinks, SixteenLinksOnSixteenPseudoTerminalsAtOnce) {
    constexpr int kLinks = 16;
    std::vector<std::unique_ptr<MbusSlave>> slaves;
    for (int n = 0; n < kLinks; ++n) {
        slaves.push_back(Slave(n));
        Name(n, slaves.back()->DevicePath());
    }
    RunAll(kLinks, 3, slaves);
}

TEST_F(ManyLinks, ThreeLinksThroughSer2net) {
    constexpr int kLinks = 3;
    std::vector<std::unique_ptr<MbusSlave>> slaves;
    std::vector<std::unique_ptr<test_support::Ser2net>> servers;
    for (int n = 0; n < kLinks; ++n) {
        slaves.push_back(Slave(n));
        servers.push_back(std::make_unique<test_support::Ser2net>(
            slaves.back()->DevicePath(), test_support::Ser2net::Mode::Rfc2217, "2400e81"));
        SKIP_WITHOUT_SERVER(*servers.back());
        Name(n, servers.back()->Url());
    }
    RunAll(kLinks, 2, slaves);
}

}  // namespace
