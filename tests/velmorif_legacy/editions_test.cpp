// The same scenarios against the current and the legacy edition, with the outcome each edition
// must give: over a pseudo-terminal against the simulated register, and in virtual time where
// only a time-out is at stake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "interface_state.hpp"
#include "meter_register/simulator.hpp"
#include "modMain.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/pty_pair.hpp"
#include "test_support/virtual_time.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/frmMain.hpp"
#include "velmorif/legacy/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace {

namespace results = velmorif::results;

using meter_register::Fault;
using velmorif::Long;

constexpr int kPort = 7;

// What one scenario must give in one edition.
struct Outcome {
    Long result;
    std::optional<std::string> output;  // nullopt: the caller's value stays
    std::size_t sends;                  // request frames on the line
};

struct Scenario {
    const char* name;
    std::optional<Fault> fault;
    Outcome current;
    Outcome legacy;
};

const std::string kMeterId = "00000001";
const std::string kGetMeterId = "\x03";
const std::string kGetMeterIdFrame = "SW\x05\x03\r";

const Scenario kScenarios[] = {
    {"plain reply", std::nullopt, {1, kMeterId, 1}, {1, kMeterId, 1}},
    // The current edition takes a frame lacking its CR only at the 5000 ms time-out.
    {"reply without CR", Fault::NoCr(), {1, kMeterId, 1}, {1, kMeterId, 1}},
    // The status changes, the payload stays: a frame with status 0 still hands over its payload.
    {"status 0", Fault::Status(0, -1), {0, kMeterId, 6}, {0, kMeterId, 1}},
    // 53 52 03 01 0D: the current wait returns the status without taking a payload; the legacy
    // one cannot cut a payload and ends in the invalid-argument error.
    {"length byte below 5", Fault::BadLength(3), {1, std::nullopt, 1}, {5, std::nullopt, 1}},
};

/// The calling thread's log file, in a temporary directory, for its lifetime.
class TempLog {
  public:
    TempLog() {
        std::string templ = (std::filesystem::temp_directory_path() / "editions.XXXXXX").string();
        dir_ = ::mkdtemp(templ.data()) != nullptr ? templ : std::string();
        path_ = dir_ + "/VelmorIF.log";
        std::ofstream(path_, std::ios::binary).flush();
        velmorif::SetLogFileName(path_);
    }
    ~TempLog() {
        velmorif::SetLogFileName("");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempLog(const TempLog&) = delete;
    TempLog& operator=(const TempLog&) = delete;
    void Clear() const { std::ofstream(path_, std::ios::binary | std::ios::trunc).flush(); }
    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    /// The logged texts without their date prefix ("dd.mm.yyyy hh.nn.ss    ") and CR LF.
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        std::istringstream lines(Text());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line.size() > 23 ? line.substr(23) : line);
        }
        return out;
    }

  private:
    std::string dir_;
    std::string path_;
};

template <class Object>
struct Edition;
template <>
struct Edition<velmorif::Interface> {
    static constexpr bool kLegacy = false;
    static Outcome Expected(const Scenario& s) { return s.current; }
    static void Post(std::function<void()> event) { velmorif::PostEvent(std::move(event)); }
};
template <>
struct Edition<velmorif::legacy::Interface> {
    static constexpr bool kLegacy = true;
    static Outcome Expected(const Scenario& s) { return s.legacy; }
    static void Post(std::function<void()> event) { velmorif::legacy::PostEvent(std::move(event)); }
};

template <class Object>
class EditionTest : public ::testing::Test {
  protected:
    meter_register::Simulator sim;
    test_support::PortAlias alias{kPort, sim.DevicePath()};

    std::unique_ptr<Object> Open() {
        auto meter = std::make_unique<Object>();
        meter->CommPortNr(kPort);
        EXPECT_EQ(meter->PortInit(), 1);
        return meter;
    }
};

using Editions = ::testing::Types<velmorif::Interface, velmorif::legacy::Interface>;
class EditionNames {
  public:
    template <class T>
    static std::string GetName(int) {
        return Edition<T>::kLegacy ? "Legacy" : "Current";
    }
};
TYPED_TEST_SUITE(EditionTest, Editions, EditionNames);

TYPED_TEST(EditionTest, ScenarioTable) {
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        const Outcome want = Edition<TypeParam>::Expected(scenario);
        this->sim.ClearFaults();
        this->sim.ClearRequests();
        if (scenario.fault) this->sim.Inject(*scenario.fault);
        auto meter = this->Open();

        std::string output = "caller's value";
        EXPECT_EQ(meter->SendCmd(kGetMeterId, output), want.result);
        EXPECT_EQ(output, want.output.value_or("caller's value"));
        EXPECT_EQ(this->sim.CountOf(kGetMeterIdFrame), want.sends);

        // Whatever happened, the next command goes out and is answered normally.
        this->sim.ClearFaults();
        std::string next;
        EXPECT_EQ(meter->SendCmd(kGetMeterId, next), 1);
        EXPECT_EQ(next, kMeterId);
    }
}

TYPED_TEST(EditionTest, HistoriesOfTwoCommands) {
    auto meter = this->Open();
    std::string id;
    ASSERT_EQ(meter->SendCmd(kGetMeterId, id), 1);
    ASSERT_EQ(meter->SendCmd("\x09", id), 1);  // AMR digits "00"
    const std::string firstReply = "SR\x0D\x01" + kMeterId + "\r";
    const std::string secondReply =
        "SR\x07\x01"
        "00\r";
    if (Edition<TypeParam>::kLegacy) {
        EXPECT_EQ(meter->lastInput(), "SW\x05\x09\r");
        EXPECT_EQ(meter->lastOutput(), secondReply);
    } else {
        EXPECT_EQ(meter->lastInput(), kGetMeterIdFrame + "SW\x05\x09\r");
        EXPECT_EQ(meter->lastOutput(), firstReply + secondReply);
    }
}

TYPED_TEST(EditionTest, NestedSendFromHostEventIsRefusedAndTheWaitCompletes) {
    auto meter = this->Open();
    Long nested = -1;
    // The host's handler runs while the command waits for its reply.
    Edition<TypeParam>::Post([&] { nested = meter->SendeRaw("SW\x05\x09\r"); });
    std::string id;
    EXPECT_EQ(meter->SendCmd(kGetMeterId, id), 1);
    EXPECT_EQ(id, kMeterId);
    EXPECT_EQ(nested, results::kStillWaiting);
    EXPECT_EQ(this->sim.CountOf("SW\x05\x09\r"), 0u);
    EXPECT_EQ(meter->SendCmd("\x09", id), 1);  // the next send is accepted
    EXPECT_EQ(id, "00");
}

TYPED_TEST(EditionTest, SendOnClosedPort) {
    TypeParam meter;
    const std::string before = meter.DebugWindow().txtLog().Text;
    EXPECT_EQ(meter.SendeRaw("SW\x05\x03\r"), results::kPortNotOpen);
    std::string out = "kept";
    EXPECT_EQ(meter.SendCmd(kGetMeterId, out), results::kPortNotOpen);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(meter.DebugWindow().txtLog().Text, before);
}

TYPED_TEST(EditionTest, DebugWindowShowsSendsOnlyInLegacyEdition) {
    auto meter = this->Open();
    std::string id;
    ASSERT_EQ(meter->SendCmd(kGetMeterId, id), 1);
    const std::string& text = meter->DebugWindow().txtLog().Text;
    EXPECT_EQ(text.find("Sende: 53 57 05 03 0D \r\n") != std::string::npos,
              Edition<TypeParam>::kLegacy);
    EXPECT_NE(text.find("empfangen: "), std::string::npos);
    EXPECT_EQ(meter->DebugWindow().Caption(), "COM 7");
}

TYPED_TEST(EditionTest, ErrorMessages) {
    TypeParam meter;
    const bool legacy = Edition<TypeParam>::kLegacy;
    EXPECT_EQ(meter.GetErrorMessage(0), legacy ? "ERR 000: No Answer from meter!"
                                               : "ERR 000: No Answer from meter (Status=0 / )");
    EXPECT_EQ(meter.GetErrorMessage(98), legacy
                                             ? "Err 98: no answer from Tamblo"
                                             : "Err 98: No Answer from Tamblo! (Timeout 5000 ms)");
    EXPECT_EQ(meter.GetErrorMessage(1), "");
    EXPECT_EQ(meter.GetErrorMessage(3), "ERR 003: Unknown command!");
}

// Bytes that came after the last receive event still wait in the port when a send starts. The
// current edition takes them there, reports and drops them; the legacy one leaves them, so they
// reach the receive buffer with the next event. A send before them had taken input too.
TYPED_TEST(EditionTest, SendTakesWhatWaitsUndeliveredInThePort) {
    test_support::PtyPair pty;
    ASSERT_TRUE(pty.Ok()) << "no pseudo-terminals here";
    test_support::PortAlias ptyPort{kPort + 1, pty.SlavePath()};
    TempLog log;
    TypeParam meter;
    meter.CommPortNr(kPort + 1);
    ASSERT_EQ(meter.PortInit(), 1);
    const std::string msg = "SW?vers\r";
    ASSERT_EQ(meter.SendeRaw(msg), 1);  // unanswered
    ASSERT_EQ(pty.Receive(msg.size(), 2000), msg);

    ASSERT_TRUE(pty.Send("\x01\x02"));  // no event runs before the send
    log.Clear();
    EXPECT_EQ(meter.SendeRaw(msg), 1);
    EXPECT_EQ(pty.Receive(msg.size(), 2000), msg);
    ASSERT_TRUE(pty.Send("\r"));
    EXPECT_EQ(meter.WarteAufCR(2000), 1);
    if (Edition<TypeParam>::kLegacy) {
        EXPECT_EQ(meter.lastOutput(), "\x01\x02\r");
        EXPECT_EQ(log.Text(), "");
    } else {
        EXPECT_EQ(meter.lastOutput(), "\r");
        EXPECT_EQ(log.Texts(),
                  (std::vector<std::string>{"Im Puffer noch drin:\x01\x02 (2)",
                                            "Sende: 53 57 3F 76 65 72 73 0D ", "empfangen: 0D "}));
    }
}

// Silence costs whole time-outs, so it runs in virtual time.
template <class Object>
class SilenceTest : public ::testing::Test {};
TYPED_TEST_SUITE(SilenceTest, Editions, EditionNames);

TYPED_TEST(SilenceTest, NoAnswerTimesOutAfterTheEditionsLimit) {
    test_support::VirtualClock clock;
    test_support::FakeLine line(clock);
    test_support::VirtualPump pump(clock);
    TypeParam meter(velmorif::Environment{&line, &clock, &pump});
    meter.CommPortNr(1);
    ASSERT_EQ(meter.PortInit(), 1);

    const std::uint32_t start = clock.NowMs();
    std::string out = "kept";
    EXPECT_EQ(meter.SendCmd(kGetMeterId, out), results::kTimeout);
    const std::uint32_t took = clock.NowMs() - start;
    const bool legacy = Edition<TypeParam>::kLegacy;
    EXPECT_GE(took, legacy ? 2000u : 5000u);
    EXPECT_LT(took, legacy ? 2100u : 5200u);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(meter.lastOutput(), "");
    // The legacy wait leaves the time of the last command alone on a time-out.
    EXPECT_EQ(meter.TimeOfLastCommand(), legacy ? 0 : static_cast<Long>(took));
    EXPECT_EQ(line.Written(), kGetMeterIdFrame);
}

// A port that floods (a network port has no line rate to hold it back) fills the receive buffer
// to its bound and no further: the oldest bytes stay, since a reply is judged from the first
// byte, and one note per filling says so. The next send empties the buffer.
TYPED_TEST(SilenceTest, AFloodFillsTheReceiveBufferToItsBoundOnly) {
    constexpr std::size_t kLimit = velmorif::kReceiveBufferLimit;
    const std::string note = "Empfangspuffer voll (" + std::to_string(kLimit) +
                             " Bytes): weitere Bytes bis zum n\xE4"
                             "chsten Senden verworfen\r\n";
    const std::string reply = "SR\x0D\x01" + kMeterId + "\r";
    for (const bool frameFirst : {false, true}) {
        SCOPED_TRACE(frameFirst ? "a reply frame, then the flood" : "the flood alone");
        test_support::VirtualClock clock;
        test_support::FakeLine line(clock);
        test_support::VirtualPump pump(clock);
        TypeParam meter(velmorif::Environment{&line, &clock, &pump});
        meter.CommPortNr(1);
        ASSERT_EQ(meter.PortInit(), 1);
        // In 64 KiB pieces a millisecond apart (a virtual pass reads one piece, then its clock
        // moves on to the next arrival), letters only: no CR.
        constexpr std::size_t kPiece = std::size_t{64} << 10;
        std::string flood = frameFirst ? reply : "";
        for (int i = 0; flood.size() <= kLimit + 4 * kPiece; ++i) {
            flood.append(kPiece, static_cast<char>('a' + i % 26));
        }
        for (std::size_t at = 0; at < flood.size(); at += kPiece) {
            line.Arrive(flood.substr(at, kPiece), 30 + static_cast<std::uint32_t>(at / kPiece));
        }

        std::string out;
        if (frameFirst) {
            EXPECT_EQ(meter.SendCmd(kGetMeterId, out), 1);
            EXPECT_TRUE(out == kMeterId) << out.size() << " bytes";
        } else {
            EXPECT_EQ(meter.SendSimpleCmd("SW?x", out, 1000), results::kTimeout);
            EXPECT_EQ(out.size(), kLimit);
            EXPECT_TRUE(out == std::string_view(flood).substr(0, kLimit)) << "the oldest stay";
        }
        while (clock.UntilNext() >= 0) pump.WaitEvents(1000);  // the rest of the flood
        const std::string& window = meter.DebugWindow().txtLog().Text;
        const std::size_t at = window.find(note);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(window.find(note, at + 1), std::string::npos) << "one note per filling";

        // The next command finds the buffer empty and its answer whole.
        line.OnWrite([](const std::string&) { return std::string("V1\r"); }, 30);
        EXPECT_EQ(meter.SendSimpleCmd("SW?x", out, 1000), 1);
        EXPECT_TRUE(out == "V1\r") << out.size() << " bytes";
    }
}

// A wait for a CR that ends without one leaves in TimeOfLastCommand what a wait spinning on the
// tick counter would have left, the last elapsed time below its limit; one that sees the CR, the
// time it saw it; one with no time to wait, the previous value.
TYPED_TEST(SilenceTest, TimeOfLastCommandWhenATextWaitEnds) {
    using Meter = TypeParam;
    struct Row {
        const char* what;
        std::function<Long(Meter&)> call;
        Long result;
        Long time;                     // -1: as before the call
        const char* answer = nullptr;  // the line's answer, 250 ms after the request
    };
    const Row rows[] = {
        {"WarteAufCR(700)", [](Meter& m) { return m.WarteAufCR(700); }, results::kTimeout, 699},
        {"WarteAufCR(1)", [](Meter& m) { return m.WarteAufCR(1); }, results::kTimeout, 0},
        {"WarteAufCR(0)", [](Meter& m) { return m.WarteAufCR(0); }, results::kTimeout, -1},
        {"SendSimpleCmd, 300 ms",
         [](Meter& m) {
             std::string out;
             return m.SendSimpleCmd("SW?x", out, 300);
         },
         results::kTimeout, 299},
        {"SendSimpleCmd, default",
         [](Meter& m) {
             std::string out;
             return m.SendSimpleCmd("SW?x", out);
         },
         results::kTimeout, 999},
        {"GetVersion",
         [](Meter& m) {
             std::string out;
             return m.GetVersion(out);
         },
         results::kTimeout, 999},
        {"Do_SealOpen",
         [](Meter& m) {
             std::string out;
             return m.Do_SealOpen(out);
         },
         results::kTimeout, 999},
        {"GetMode",
         [](Meter& m) {
             std::string out;
             return m.GetMode(out).lVal;
         },
         results::kTimeout, 999},
        {"GetVersion answered",
         [](Meter& m) {
             std::string out;
             return m.GetVersion(out);
         },
         1, 250, "V1\r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test_support::VirtualClock clock;
        test_support::FakeLine line(clock);
        test_support::VirtualPump pump(clock);
        Meter meter(velmorif::Environment{&line, &clock, &pump});
        meter.CommPortNr(1);
        ASSERT_EQ(meter.PortInit(), 1);
        // A previous wait that saw its CR after 123 ms.
        line.Arrive("\r", 123);
        ASSERT_EQ(meter.WarteAufCR(5000), 1);
        ASSERT_EQ(meter.TimeOfLastCommand(), 123);
        ASSERT_EQ(meter.SendeRaw("x"), 1);  // empties the receive buffer
        if (row.answer) {
            line.OnWrite([&](const std::string&) { return std::string(row.answer); }, 250);
        }

        EXPECT_EQ(row.call(meter), row.result);
        EXPECT_EQ(meter.TimeOfLastCommand(), row.time < 0 ? 123 : row.time);
    }
}

TEST(LegacyEdition, FactoryIdIsAskedOnceOnStatusZero) {
    test_support::VirtualClock clock;
    test_support::FakeLine line(clock);
    test_support::VirtualPump pump(clock);
    line.OnWrite([](const std::string&) { return std::string("SR\x05\x00\r", 5); }, 30);
    velmorif::legacy::Interface meter(velmorif::Environment{&line, &clock, &pump});
    meter.CommPortNr(1);
    ASSERT_EQ(meter.PortInit(), 1);
    std::string id;
    EXPECT_EQ(meter.GetFactoryID(id), 0);
    EXPECT_EQ(line.Written(), "SW\x05\x01\r");
}

TEST(LegacyEdition, FrameIsTakenAsSoonAsAllButTheCrAreIn) {
    test_support::VirtualClock clock;
    test_support::FakeLine line(clock);
    test_support::VirtualPump pump(clock);
    line.OnWrite([](const std::string&) { return std::string("SR\x06\x01\x2A"); }, 30);
    velmorif::legacy::Interface meter(velmorif::Environment{&line, &clock, &pump});
    meter.CommPortNr(1);
    ASSERT_EQ(meter.PortInit(), 1);
    const std::uint32_t start = clock.NowMs();
    std::string out;
    EXPECT_EQ(meter.SendCmd("\x42", out), 1);
    EXPECT_EQ(out, "\x2A");
    EXPECT_LT(clock.NowMs() - start, 100u);  // no 400 ms pause, no time-out
    EXPECT_EQ(meter.TimeOfLastCommand(), static_cast<Long>(clock.NowMs() - start));
}

}  // namespace
