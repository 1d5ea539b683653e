// End to end: real objects (termios port, system clock, poll() pump) talking to the simulated
// meter register over a pseudo-terminal.
#ifdef VELMORIF_TESTS_HAVE_REGISTER

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "meter_register/simulator.hpp"
#include "meter_rig.hpp"
#include "platform/event_pump.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace {

namespace results = velmorif::results;

using meter_register::Fault;
using meter_register::Simulator;
using velmorif::Interface;
using velmorif::Long;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr Long kPort = 41;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class PtyRegisterTest : public ::testing::Test {
  protected:
    PtyRegisterTest() {
        ::setenv(("COM" + std::to_string(kPort)).c_str(), sim_.DevicePath().c_str(), 1);
        // File logging is switched on the way a machine does it: the file exists where
        // VELMORIF_LOG points when the object is created.
        const char* was = std::getenv("VELMORIF_LOG");
        savedLogPath_ = was != nullptr ? was : "";
        ::setenv("VELMORIF_LOG", log_.Path().c_str(), 1);
        velmorif::SetLogFileName("");
    }
    ~PtyRegisterTest() override { ::setenv("VELMORIF_LOG", savedLogPath_.c_str(), 1); }
    Interface& Open() {
        obj_ = std::make_unique<Interface>();
        obj_->CommPortNr(kPort);
        EXPECT_EQ(obj_->PortInit(), 1);
        return *obj_;
    }

    velmorif_test::LogCapture log_;
    std::string savedLogPath_;
    Simulator sim_;
    std::unique_ptr<Interface> obj_;
};

TEST_F(PtyRegisterTest, OpensSendsReceivesAndCloses) {
    Interface& obj = Open();
    EXPECT_EQ(obj.DebugWindow().Caption(), "COM 41");
    std::string version;
    EXPECT_EQ(obj.GetVersion(version), 1);
    EXPECT_EQ(version, "V1.2.0.7\r");
    EXPECT_NE(obj.DebugWindow().txtLog().Text.find("empfangen: 56 31 2E"), std::string::npos);

    obj.CommPortNr(0);
    EXPECT_EQ(obj.PortInit(), results::kPortClosedOnRequest);
    EXPECT_EQ(obj.GetVersion(version), results::kPortNotOpen);
    const std::string raw = log_.Raw();
    EXPECT_TRUE(std::regex_search(
        raw, std::regex("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d\\.\\d\\d\\.\\d\\d    PortInit=1 ")))
        << raw;
    const auto texts = log_.Texts();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts.front(),
              "PortInit=1 f\xFC"
              "r Comport=41");
    EXPECT_EQ(texts[1], "Sende: 53 57 3F 76 65 72 73 0D ");
    EXPECT_EQ(texts.back(), "Sende: Fehler 99: Port not open");
}

TEST_F(PtyRegisterTest, IdentityRoundTrips) {
    Interface& obj = Open();
    sim_.Update([](meter_register::RegisterState& s) { s.factoryIdWidth = 12; });
    std::string data;
    EXPECT_EQ(obj.GetFactoryID(data), 1);
    EXPECT_EQ(data, "VM000001");
    EXPECT_EQ(obj.SetMeterID("M-4711"), 1);
    EXPECT_EQ(obj.GetMeterID(data), 1);
    EXPECT_EQ(data, "M-4711");
    EXPECT_EQ(obj.SetText(std::string("free\xFFtext", 9)), 1);
    EXPECT_EQ(obj.GetText(data), 1);
    EXPECT_EQ(data, std::string("free\xFFtext", 9));
    EXPECT_EQ(obj.SetAMRdigits("42"), 1);
    EXPECT_EQ(obj.GetAMRdigits(data), 1);
    EXPECT_EQ(data, "42");
}

TEST_F(PtyRegisterTest, FrameRepliesAreSeenAtTheFixedLooks) {
    Interface& obj = Open();
    std::string out;
    auto start = Clock::now();
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), 1);
    // The tick counts whole milliseconds; the steady clock may see a fraction less. The exact
    // moments of the looks are checked in virtual time (frame_exchange_test.cpp); over a real
    // pty only their lower bounds hold on a loaded machine.
    EXPECT_GE(MsSince(start), 399);
    EXPECT_GE(obj.TimeOfLastCommand(), 400);
    EXPECT_LT(obj.TimeOfLastCommand(), 2000);

    // Split in pieces: not taken at the first look, but at a later one after the last piece.
    sim_.Inject(Fault::Split(3, 150ms));
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), 1);
    EXPECT_EQ(out, "00000001");
    EXPECT_GE(obj.TimeOfLastCommand(), 500);

    sim_.Inject(Fault::BadLength(3));
    out = "kept";
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), 1);
    EXPECT_EQ(out, "kept");

    sim_.Inject(Fault::Status(3));
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), 3);
}

TEST_F(PtyRegisterTest, GetFactoryIDRepeatsWhileTheMeterAnswersStatusZero) {
    Interface& obj = Open();
    sim_.Inject(Fault::Status(0, 2));
    std::string data;
    const auto start = Clock::now();
    EXPECT_EQ(obj.GetFactoryID(data), 1);
    EXPECT_EQ(data, "VM000001");
    // One call of three attempts: status 0 twice is repeated by SendCmd itself.
    EXPECT_EQ(sim_.RequestCount(), 3u);
    EXPECT_GE(MsSince(start), 3 * 400 - 1);
    const auto texts = log_.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "SendCmd Versuch 2"), texts.end());
}

TEST_F(PtyRegisterTest, TextAnswerKeepsStrayBytesAfterTheCr) {
    Interface& obj = Open();
    sim_.Inject(Fault::Stray("X"));
    std::string version;
    EXPECT_EQ(obj.GetVersion(version), 1);
    // The stray byte may come with the answer or just after it.
    EXPECT_TRUE(version == "V1.2.0.7\r" || version == "V1.2.0.7\rX") << version;
}

TEST_F(PtyRegisterTest, SilenceTimesOutOnTime) {
    Interface& obj = Open();
    sim_.Inject(Fault::Silence());
    std::string answer = "kept";
    const auto start = Clock::now();
    EXPECT_EQ(obj.SendSimpleCmd("SW?imod", answer, 300), results::kTimeout);
    const auto elapsed = MsSince(start);
    EXPECT_GE(elapsed, 299);
    EXPECT_LT(elapsed, 400);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(log_.Texts().back(), "Timeout!");
}

TEST_F(PtyRegisterTest, HostEventsDuringAWaitAreRefusedAndTheWaitCompletes) {
    Interface& obj = Open();
    std::vector<Long> nested;
    // One event already queued, one posted from another thread while the wait sleeps.
    velmorif::PostEvent([&] { nested.push_back(obj.SendCmd(std::string(1, '\x09'))); });
    platform::EventPump& pump = platform::ThreadPump();
    std::thread poster([&] {
        std::this_thread::sleep_for(150ms);
        pump.Post([&] { nested.push_back(obj.SendeRaw("zz")); });
    });
    std::string out;
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), 1);
    poster.join();
    EXPECT_EQ(out, "00000001");
    EXPECT_EQ(nested, (std::vector<Long>{97, 97}));
    EXPECT_EQ(sim_.RequestCount(), 1u);
}

TEST_F(PtyRegisterTest, BytesArrivingWhileTheHostIdlesAreCollected) {
    Interface& obj = Open();
    ASSERT_EQ(obj.SendeRaw("SW?vers\r"), 1);
    const auto start = Clock::now();
    while (MsSince(start) < 300) velmorif::WaitEvents(50);
    EXPECT_EQ(obj.GetErrorMessage(0),
              "ERR 000: No Answer from meter (Status=0 / 56 31 2E 32 2E 30 2E 37 0D )");
    Long zero = 0;
    EXPECT_EQ(obj.WarteAufCR(zero), results::kTimeout);
    EXPECT_EQ(obj.WarteAufCR(1000), 1);
    EXPECT_EQ(obj.TimeOfLastCommand(), 0);
}

TEST_F(PtyRegisterTest, TwoObjectsTalkToTwoMetersAtOnce) {
    Simulator other;
    ::setenv("COM42", other.DevicePath().c_str(), 1);
    other.Update([](meter_register::RegisterState& s) { s.meterId = "SECOND"; });
    Interface& first = Open();
    Interface second;
    second.CommPortNr(42);
    ASSERT_EQ(second.PortInit(), 1);
    std::string a, b;
    EXPECT_EQ(first.GetMeterID(a), 1);
    EXPECT_EQ(second.GetMeterID(b), 1);
    EXPECT_EQ(a, "00000001");
    EXPECT_EQ(b, "SECOND");
}

}  // namespace

#endif
