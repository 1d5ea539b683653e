#pragma once

// A fresh library state on a fake line in virtual time, with every debug output captured.

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "Kolvex.h"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/virtual_time.hpp"

namespace kolvex_test {

/// "68 03 03" -> those bytes.
inline std::string H(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kolvex::testing::ResetState();
        kolvex::testing::UseDevices(&line, &clock);
        fixedTime.tm_mday = 7;
        fixedTime.tm_mon = 2;  // March
        fixedTime.tm_year = 2026 - 1900;
        fixedTime.tm_hour = 9;
        fixedTime.tm_min = 5;
        fixedTime.tm_sec = 3;
        kolvex::testing::UseLocalTime(&fixedTime);
        platform::SetDebugHandler([this](std::string_view text) { outputs.emplace_back(text); });
    }
    void TearDown() override {
        platform::SetDebugHandler({});
        kolvex::testing::ResetState();
        kolvex::testing::UseDevices(nullptr, nullptr);
        kolvex::testing::UseLocalTime(nullptr);
    }

    /// Opens port 1 at 9600 8N1 and forgets what that recorded.
    void OpenPort(int32_t baud = 9600) {
        const ComPara p{1, baud, 8, 0, 0};
        ASSERT_EQ(InitCom(&p, nullptr), 0);
        line.ClearEvents();
        outputs.clear();
    }

    /// The bytes the next reception finds: what a monitor (Get_Spy, which discards nothing)
    /// captures now, in a second of virtual time.
    std::string NextReception() {
        std::array<unsigned char, 601> seen{};
        const int32_t n = Get_Spy(seen.data(), 0);
        if (n <= 0 || n > 600) return {};
        return std::string(reinterpret_cast<char*>(seen.data()), static_cast<std::size_t>(n));
    }

    /// Everything output so far, concatenated.
    std::string AllOutput() const {
        std::string all;
        for (const auto& o : outputs) all += o;
        return all;
    }

    test_support::VirtualClock clock;
    test_support::FakeLine line{clock};
    std::vector<std::string> outputs;
    std::tm fixedTime{};
};

}  // namespace kolvex_test
