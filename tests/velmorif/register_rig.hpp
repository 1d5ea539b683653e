#pragma once

// An object on a fake line in virtual time, answered by the simulated register's protocol
// logic: what the meter operations' tests run against.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "meter_register/register.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/virtual_time.hpp"
#include "velmorif/Interface.hpp"

namespace velmorif_test {

/// "FD 10 0D" -> those three bytes.
inline std::string Hex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

/// Runs a call that must raise; returns the error number (0 when nothing was raised).
inline int RaisedNumber(const std::function<void()>& call) {
    try {
        call();
    } catch (const velmorif::Error& e) {
        EXPECT_FALSE(e.Description().empty());
        return e.Number();
    }
    return 0;
}

class RegisterRig : public testing::Test {
  protected:
    explicit RegisterRig(meter_register::Register::SystemNow now = {})
        : reg{meter_register::RegisterState{}, std::move(now)} {}

    void SetUp() override {
        line.OnWrite([this](const std::string& w) { return meter_register::Joined(reg.Feed(w)); });
        meter.CommPortNr(1);
        ASSERT_EQ(meter.PortInit(), 1);
    }

    /// What the register received, oldest first: command payloads of frames, text commands whole.
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (const std::string& r : reg.Requests()) {
            const bool frame = r.size() >= 4 && static_cast<unsigned char>(r[2]) == r.size();
            out.push_back(frame ? r.substr(3, r.size() - 4) : r);
        }
        return out;
    }

    test_support::VirtualClock clock;
    test_support::FakeLine line{clock};
    test_support::VirtualPump pump{clock};
    meter_register::Register reg;
    velmorif::Interface meter{velmorif::Environment{&line, &clock, &pump}};
};

}  // namespace velmorif_test
