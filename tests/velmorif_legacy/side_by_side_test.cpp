// A host that links both deliverables: objects of the two editions work side by side in one
// process and thread, each with its own library's code and policy.

#include <gtest/gtest.h>

#include <string>

#include "meter_register/simulator.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/legacy/Interface.hpp"

namespace {

void PointPort(int port, const std::string& path) {
    ::setenv(("COM" + std::to_string(port)).c_str(), path.c_str(), 1);
}

TEST(SideBySide, BothEditionsServeTheirOwnMeters) {
    meter_register::Simulator currentMeter, legacyMeter;
    currentMeter.Update([](meter_register::RegisterState& s) { s.meterId = "CURRENT1"; });
    legacyMeter.Update([](meter_register::RegisterState& s) { s.meterId = "LEGACY01"; });
    PointPort(11, currentMeter.DevicePath());
    PointPort(12, legacyMeter.DevicePath());

    velmorif::Interface current;
    velmorif::legacy::Interface legacy;
    current.CommPortNr(11);
    legacy.CommPortNr(12);
    ASSERT_EQ(current.PortInit(), 1) << current.GetLastErrorDesc();
    ASSERT_EQ(legacy.PortInit(), 1);

    for (int round = 0; round < 2; ++round) {
        std::string a, b;
        EXPECT_EQ(current.GetMeterID(a), 1);
        EXPECT_EQ(legacy.GetMeterID(b), 1);
        EXPECT_EQ(a, "CURRENT1");
        EXPECT_EQ(b, "LEGACY01");
    }
    // Each object keeps its own edition's behaviour.
    EXPECT_EQ(current.GetErrorMessage(98), "Err 98: No Answer from Tamblo! (Timeout 5000 ms)");
    EXPECT_EQ(legacy.GetErrorMessage(98), "Err 98: no answer from Tamblo");
    EXPECT_EQ(legacy.lastInput(), "SW\x05\x03\r");
    EXPECT_EQ(current.lastInput(), "SW\x05\x03\rSW\x05\x03\r");

    // Raised errors of either library are caught as the one error type.
    try {
        legacy.PortSetting("fast please");
        FAIL() << "no error raised";
    } catch (const velmorif::Error& e) {
        EXPECT_EQ(e.Number(), 380);
    }
    try {
        current.PortSetting("fast please");
        FAIL() << "no error raised";
    } catch (const velmorif::Error& e) {
        EXPECT_EQ(e.Number(), 380);
    }
}

}  // namespace
