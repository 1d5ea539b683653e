// Test mode, seal, operating mode, display, pulse output and angle members against the simulated
// register, driven through a fake line in virtual time.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meter_register/register.hpp"
#include "meter_register/simulator.hpp"
#include "register_rig.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/pty_pair.hpp"
#include "test_support/virtual_time.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace velmorif {
namespace {

using meter_register::Fault;
using velmorif_test::Hex;
using velmorif_test::RaisedNumber;

// Each test gets an open port 1 and a simulated register that answers whatever the meter object
// writes. Tests set the register's state with Update or bend its next answers with Inject, then
// look at results, output arguments and Requests.
class ServiceOpsTest : public velmorif_test::RegisterRig {};

TEST_F(ServiceOpsTest, CommandPayloadsAndTexts) {
    // Binary commands are listed without their frame: Requests strips the first three bytes and
    // the last one. Text commands such as "SW?imod\r" are compared whole. The 0xAB row shows that
    // SetDisplayMode sends its argument without a range check.
    const struct {
        const char* what;
        std::function<void(Interface&)> call;
        std::string sent;
    } cases[] = {
        {"test start", [](Interface& m) { m.Do_NOWA_Start(); }, Hex("FD 1B 01")},
        {"test stop", [](Interface& m) { m.Do_NOWA_Stop(); }, Hex("FD 1B 00")},
        {"test record",
         [](Interface& m) {
             double v, t;
             VELMORIF_EINHEIT u;
             m.Do_Nowa_Read_Volume_Time(v, u, t);
         },
         Hex("FD 1A")},
        {"seal status",
         [](Interface& m) {
             VARIANT_BOOL b;
             m.GetSealStatus(b);
         },
         Hex("FD 00")},
        {"seal close", [](Interface& m) { m.Do_SealClose(); }, Hex("FD 01 01")},
        {"seal open",
         [](Interface& m) {
             std::string a;
             m.Do_SealOpen(a);
         },
         "SW!seal\r"},
        {"mode",
         [](Interface& m) {
             std::string a;
             m.GetMode(a);
         },
         "SW?imod\r"},
        {"display read",
         [](Interface& m) {
             Byte b;
             m.GetDisplayMode(b);
         },
         Hex("FD 14")},
        {"display 6", [](Interface& m) { m.SetDisplayMode(6); }, Hex("FD 15 06")},
        {"display passed through", [](Interface& m) { m.SetDisplayMode(0xAB); }, Hex("FD 15 AB")},
        {"pulse read",
         [](Interface& m) {
             Byte b;
             m.GetPulseOutput(b);
         },
         Hex("FD 0E")},
        {"pulse 3", [](Interface& m) { m.SetPulseOutput(3); }, Hex("FD 0F 03")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg.ClearRequests();
        c.call(meter);
        // Comparing the full list also proves that each call sends exactly one request.
        EXPECT_EQ(Requests(), std::vector<std::string>{c.sent});
    }
}

// The record decodes from whatever bytes came, also with a failing result.
TEST_F(ServiceOpsTest, TestRecordDecodings) {
    // The first eight bytes are a big-endian number divided by 65536, here 1.5; FD is the signed
    // decimal exponent -3, giving 0.0015. 04 is the unit, and the last four bytes are the ticks,
    // 0x400 = 1024, which make 1000 ms at 1024 ticks per second.
    const std::string k14 = Hex("00 00 00 00 00 01 80 00 FD 04 00 00 04 00");
    // A 15th byte b sets the clock to 2^(256 - b) ticks per second: F1 gives 32768, so 1024 ticks
    // last 31.25 ms, and 00 gives 2^256. Short records use the bytes they have: 00 00 01 00 00 is
    // 65536 / 65536 = 1.0, and ticks of 04 00 are 1024. Missing exponent, unit and ticks count as
    // 0, M3 and 0.
    const struct {
        const char* what;
        std::optional<Fault> fault;
        Long result;
        double volume;
        Long unit;
        double timeMs;
    } cases[] = {
        {"14 bytes, 1024 ticks per second", Fault::Payload(k14), 1, 0.0015, GAL, 1000},
        {"clock exponent F1", Fault::Payload(k14 + Hex("F1")), 1, 0.0015, GAL, 31.25},
        {"clock exponent F6", Fault::Payload(k14 + Hex("F6")), 1, 0.0015, GAL, 1000},
        {"clock exponent FF: 2 ticks per second", Fault::Payload(k14 + Hex("FF")), 1, 0.0015, GAL,
         512000},
        {"clock exponent 00", Fault::Payload(k14 + Hex("00")), 1, 0.0015, GAL,
         1024 * 1000 / std::pow(2.0, 256)},
        {"bytes after the 15th ignored", Fault::Payload(k14 + Hex("F6 01 02")), 1, 0.0015, GAL,
         1000},
        {"positive exponent, all mantissa bytes count",
         Fault::Payload(Hex("01 00 00 00 00 00 00 00 02 05 00 00 00 01")), 1,
         std::pow(2.0, 40) * 100, IGAL, 1000.0 / 1024},
        {"exponent -128", Fault::Payload(Hex("00 00 00 00 00 01 00 00 80 01 FF FF FF FF")), 1,
         1e-128, CF, 4294967295.0 * 1000 / 1024},
        {"short: volume from five bytes", Fault::Payload(Hex("00 00 01 00 00")), 1, 1.0, M3, 0},
        {"short: ticks from two bytes", Fault::Payload(Hex("00 00 00 00 00 01 80 00 FD 04 04 00")),
         1, 0.0015, GAL, 1000},
        {"empty payload", Fault::Payload(""), 1, 0, M3, 0},
        {"no reply", Fault::Silence(), 98, 0, M3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault) reg.Inject(*c.fault);
        // These start values, and unit 77 below, match no expected result, so the zeros of the
        // empty and silent rows must have been written by the call.
        double volume = -1, timeMs = -1;
        VELMORIF_EINHEIT unit = static_cast<VELMORIF_EINHEIT>(77);
        EXPECT_EQ(meter.Do_Nowa_Read_Volume_Time(volume, unit, timeMs), c.result);
        EXPECT_DOUBLE_EQ(volume, c.volume);
        EXPECT_EQ(unit, c.unit);
        EXPECT_DOUBLE_EQ(timeMs, c.timeMs);
    }

    // A meter status other than 1 does not stop the decoding.
    Fault status = Fault::Payload(k14);
    status.status = 3;
    reg.Inject(status);
    double volume = -1, timeMs = -1;
    VELMORIF_EINHEIT unit = M3;
    EXPECT_EQ(meter.Do_Nowa_Read_Volume_Time(volume, unit, timeMs), 3);
    EXPECT_DOUBLE_EQ(volume, 0.0015);
    EXPECT_EQ(unit, GAL);
    EXPECT_DOUBLE_EQ(timeMs, 1000);
}

TEST_F(ServiceOpsTest, SealStatusReadsBitZero) {
    // Bit 0 set means the seal is open, so 01 and FF give VARIANT_FALSE. Only the first byte
    // counts: in FE 01 bit 0 of FE is clear, which gives VARIANT_TRUE in spite of the 01.
    const struct {
        const char* payload;
        VARIANT_BOOL sealed;
    } cases[] = {{"01", VARIANT_FALSE},
                 {"00", VARIANT_TRUE},
                 {"02", VARIANT_TRUE},
                 {"FF", VARIANT_FALSE},
                 {"FE 01", VARIANT_TRUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        reg.Inject(Fault::Payload(Hex(c.payload)));
        // 5 is neither of the two VARIANT_BOOL values, so it cannot pass for a result.
        VARIANT_BOOL seal = 5;
        EXPECT_EQ(meter.GetSealStatus(seal), 1);
        EXPECT_EQ(seal, c.sealed);
    }
}

// Reads that write only on result 1; an empty payload on success is raised (seal, display) or
// ignored (pulse output).
TEST_F(ServiceOpsTest, ByteReadsWriteOnlyOnSuccess) {
    reg.Update([](meter_register::RegisterState& s) {
        s.displayMode = 6;
        s.pulseOutput = 0x42;
    });
    Byte mode = 0, pulse = 0;
    VARIANT_BOOL seal = 5;
    EXPECT_EQ(meter.GetDisplayMode(mode), 1);
    EXPECT_EQ(meter.GetPulseOutput(pulse), 1);
    EXPECT_EQ(mode, 6);
    EXPECT_EQ(pulse, 0x42);

    // Values that differ from those just read, so that a write on the failing calls below would
    // show.
    mode = pulse = 9;
    for (const Fault& fault : {Fault::Status(2), Fault::Silence()}) {
        // Injected anew before each of the three calls, so that every read meets the fault and not
        // just the first.
        reg.Inject(fault);
        EXPECT_NE(meter.GetDisplayMode(mode), 1);
        reg.Inject(fault);
        EXPECT_NE(meter.GetPulseOutput(pulse), 1);
        reg.Inject(fault);
        EXPECT_NE(meter.GetSealStatus(seal), 1);
    }
    EXPECT_EQ(mode, 9);
    EXPECT_EQ(pulse, 9);
    EXPECT_EQ(seal, 5);

    reg.Inject(Fault::Payload(""));
    // With an empty payload the pulse read reports success but leaves the argument alone, so
    // result 1 does not prove that a value was delivered.
    EXPECT_EQ(meter.GetPulseOutput(pulse), 1);
    EXPECT_EQ(pulse, 9);
    reg.Inject(Fault::Payload(""));
    // RaisedNumber gives 0 when nothing is raised, so the 5 also proves that the call did not
    // return normally.
    EXPECT_EQ(RaisedNumber([&] { meter.GetDisplayMode(mode); }), 5);
    EXPECT_EQ(mode, 9);
    reg.Inject(Fault::Payload(""));
    EXPECT_EQ(RaisedNumber([&] { meter.GetSealStatus(seal); }), 5);
    EXPECT_EQ(seal, 5);
}

TEST_F(ServiceOpsTest, TextCommandsHandTheAnswerOver) {
    std::string answer = "old";
    // GetMode wraps its result number in a Variant of type Long, while Do_SealOpen below returns
    // the number directly. The answer text comes back through the argument with its closing CR.
    const Variant mode = meter.GetMode(answer);
    EXPECT_EQ(mode.vt, Variant::Type::Long);
    EXPECT_EQ(mode.lVal, 1);
    EXPECT_EQ(answer, "NORMAL\r");

    EXPECT_EQ(meter.Do_SealOpen(answer), 1);
    EXPECT_EQ(answer, "SEAL OPEN\r");
    EXPECT_TRUE(reg.State().sealOpen);

    // Timed out after sending: the answer is whatever arrived, here nothing.
    reg.Inject(Fault::Silence());
    const Variant late = meter.GetMode(answer);
    EXPECT_EQ(late.vt, Variant::Type::Long);
    EXPECT_EQ(late.lVal, results::kTimeout);
    EXPECT_EQ(answer, "");

    // Not sent at all: the answer keeps its value.
    answer = "kept";
    // Port number 0 makes PortInit close the line that SetUp opened.
    meter.CommPortNr(0);
    meter.PortInit();
    EXPECT_EQ(meter.Do_SealOpen(answer), results::kPortNotOpen);
    EXPECT_EQ(answer, "kept");
}

TEST_F(ServiceOpsTest, TestModeAndSealReachTheRegister) {
    EXPECT_EQ(meter.Do_NOWA_Start(), 1);
    EXPECT_TRUE(reg.State().testMode);
    std::string answer;
    meter.GetMode(answer);
    EXPECT_EQ(answer, "NOWA\r");
    EXPECT_EQ(meter.Do_NOWA_Stop(), 1);
    EXPECT_FALSE(reg.State().testMode);

    // Opened directly in the register, so that Do_SealClose has something to change.
    reg.Update([](meter_register::RegisterState& s) { s.sealOpen = true; });
    EXPECT_EQ(meter.Do_SealClose(), 1);
    // Starts at the opposite of the expected value, so VARIANT_TRUE has to come from the read.
    VARIANT_BOOL sealed = VARIANT_FALSE;
    EXPECT_EQ(meter.GetSealStatus(sealed), 1);
    EXPECT_EQ(sealed, VARIANT_TRUE);
}

// ---- GetAngle ------------------------------------------------------------------------------

const std::string kAngleMode = Hex("FD 15 06");
// The reply to this read echoes 06 and then carries the angle as two bytes, high byte first.
const std::string kAngleRead = Hex("FD 12 06");
const std::string kBillingMode = Hex("FD 15 01");
const std::string kTestStop = Hex("FD 1B 00");

TEST_F(ServiceOpsTest, AngleSequenceEndsInBillingModeWithoutTestMode) {
    // Test mode is switched on first, because the closing stop command could not be seen to work
    // otherwise.
    reg.Update([](meter_register::RegisterState& s) {
        s.testMode = true;
        s.angle = 300;
    });
    Long angle = -1;
    EXPECT_EQ(meter.GetAngle(angle, 0), 1);
    EXPECT_EQ(angle, 300);
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{kAngleMode, kAngleRead, kBillingMode, kTestStop}));
    EXPECT_EQ(reg.State().displayMode, 1);
    EXPECT_FALSE(reg.State().testMode);

    // 0x7FFF is the largest angle that is accepted; from 0x8000 on GetAngle raises error 6, as the
    // decode error test shows.
    reg.Update([](meter_register::RegisterState& s) { s.angle = 0x7FFF; });
    EXPECT_EQ(meter.GetAngle(angle, 0), 1);
    EXPECT_EQ(angle, 32767);
}

TEST_F(ServiceOpsTest, AngleReadWaitsTheGivenTime) {
    // Milliseconds between the display switch and the angle read on the line.
    auto gap = [this](const std::function<void()>& call) {
        // Drops the writes of earlier calls, so that writes[0] is the display switch and writes[1]
        // the angle read of this call.
        line.ClearEvents();
        call();
        std::vector<std::uint32_t> writes;
        for (const auto& e : line.Events()) {
            if (e.kind == test_support::LineEvent::Kind::Write) writes.push_back(e.at);
        }
        return writes.size() >= 2 ? writes[1] - writes[0] : 0u;
    };
    Long angle = 0;
    // The baseline with no added wait. The other bounds are relative to it, with 100 ms to spare,
    // and the last pair pins the default wait to 3000 ms.
    const std::uint32_t none = gap([&] { meter.GetAngle(angle, 0); });
    const std::uint32_t fixed = gap([&] { meter.GetAngle(angle, 1500); });
    const std::uint32_t byDefault = gap([&] { meter.GetAngle(angle); });
    EXPECT_LT(none, 1000u);  // only the reply wait of the display switch
    EXPECT_GE(fixed, none + 1500);
    EXPECT_LT(fixed, none + 1600);
    EXPECT_GE(byDefault, none + 3000);
    EXPECT_LT(byDefault, none + 3100);
}

// Clean-up failures outrank the angle steps; the test-mode stop outranks the display reset.
TEST_F(ServiceOpsTest, AngleResultPrecedence) {
    // The result is that of the test-mode stop if it is not 1, else that of the display reset if
    // it is not 1, else that of the angle steps. With the switch at 98 and the reset at 2 the
    // result is 2; with the reset at 4 and the stop at 3 it is 3. A wrong echo gives 0, which a
    // successful clean-up does not turn into 1.
    const struct {
        const char* what;
        std::vector<Fault> faults;
        Long result;
        bool angleRead;
        bool angleWritten;
    } cases[] = {
        {"all succeed", {}, 1, true, true},
        {"display switch times out", {Fault::Silence().For(kAngleMode)}, 98, false, false},
        {"display switch refused", {Fault::Status(3).For(kAngleMode)}, 3, false, false},
        {"angle read refused", {Fault::Status(2).For(kAngleRead)}, 2, true, false},
        {"echo not 06", {Fault::AngleReply(0x05, 0x012C)}, 0, true, false},
        {"echo not 06, then the stop times out",
         {Fault::AngleReply(0x05, 0x012C), Fault::Silence().For(kTestStop)},
         98,
         true,
         false},
        {"display reset fails", {Fault::Status(4).For(kBillingMode)}, 4, true, true},
        {"both clean-up steps fail",
         {Fault::Status(4).For(kBillingMode), Fault::Status(3).For(kTestStop)},
         3,
         true,
         true},
        {"switch times out, reset fails",
         {Fault::Silence().For(kAngleMode), Fault::Status(2).For(kBillingMode)},
         2,
         false,
         false},
        {"only byte 1 needed when it is not 06",
         {Fault::Payload(Hex("05")).For(kAngleRead)},
         0,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps a fault that an earlier row did not use up from reaching this one.
        reg.ClearFaults();
        reg.ClearRequests();
        for (const Fault& f : c.faults) reg.Inject(f);
        reg.Update([](meter_register::RegisterState& s) {
            s.angle = 300;
            s.testMode = true;
        });
        Long angle = -1;
        EXPECT_EQ(meter.GetAngle(angle, 0), c.result);
        // The angle is written as soon as it decodes, so a failing clean-up returns an error
        // number together with a valid angle.
        EXPECT_EQ(angle, c.angleWritten ? 300 : -1);
        std::vector<std::string> expected = {kAngleMode};
        // A failed display switch skips the angle read, but both clean-up commands are still sent,
        // in the same order.
        if (c.angleRead) expected.push_back(kAngleRead);
        expected.push_back(kBillingMode);
        expected.push_back(kTestStop);
        EXPECT_EQ(Requests(), expected);
        // Holds in the rows with a fault on the stop as well: the fault changes only the reply,
        // and the register still carries out the command.
        EXPECT_FALSE(reg.State().testMode);
    }
}

// A reply that cannot be decoded still leaves the meter in billing mode and out of test mode
// before the error reaches the caller.
TEST_F(ServiceOpsTest, AngleDecodeErrorRaisesAfterTheCleanUp) {
    // Missing bytes raise 5, a high byte of 80 or more raises 6. The high byte is judged before
    // the low byte is fetched, so 06 80 gives 6 although it is also too short.
    const struct {
        const char* what;
        Fault reply;
        int error;
    } cases[] = {
        {"empty payload", Fault::Payload("").For(kAngleRead), 5},
        {"echo only", Fault::Payload(Hex("06")).For(kAngleRead), 5},
        {"low byte missing", Fault::Payload(Hex("06 01")).For(kAngleRead), 5},
        {"high byte 80", Fault::AngleReply(0x06, 0x8000), 6},
        {"high byte FF", Fault::AngleReply(0x06, 0xFFFF), 6},
        {"high byte 80, low byte missing", Fault::Payload(Hex("06 80")).For(kAngleRead), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg.ClearRequests();
        reg.Inject(c.reply);
        reg.Update([](meter_register::RegisterState& s) { s.testMode = true; });
        Long angle = -1;
        EXPECT_EQ(RaisedNumber([&] { meter.GetAngle(angle, 0); }), c.error);
        // The argument must stay untouched when the call raises.
        EXPECT_EQ(angle, -1);
        EXPECT_EQ(Requests(),
                  (std::vector<std::string>{kAngleMode, kAngleRead, kBillingMode, kTestStop}));
        EXPECT_EQ(reg.State().displayMode, 1);
        EXPECT_FALSE(reg.State().testMode);
    }

    // A failing clean-up does not hide the decode error.
    reg.Inject(Fault::Payload("").For(kAngleRead));
    // Here the order differs from that of plain results: a timeout in the clean-up would replace a
    // returned number, but a raised decode error wins over it.
    reg.Inject(Fault::Silence().For(kBillingMode));
    Long angle = -1;
    EXPECT_EQ(RaisedNumber([&] { meter.GetAngle(angle, 0); }), 5);
}

// End to end: real termios port, system clock and thread pump, the register on a pseudo-terminal.
TEST(ServiceOpsOnPty, AngleAndItsCleanUpReachTheRegister) {
    meter_register::Simulator sim;
    // Makes port number 7 stand for the simulator's pseudo-terminal. Declared after sim and before
    // meter, it is destroyed after the meter object and before the simulator.
    test_support::PortAlias alias(7, sim.DevicePath());
    Interface meter;
    meter.CommPortNr(7);
    ASSERT_EQ(meter.PortInit(), 1);

    sim.Update([](meter_register::RegisterState& s) {
        s.testMode = true;
        s.angle = 1234;
    });
    Long angle = 0;
    // The explicit 0 matters in real time, since the default wait would hold the test up for three
    // seconds.
    EXPECT_EQ(meter.GetAngle(angle, 0), 1);
    EXPECT_EQ(angle, 1234);

    sim.Update([](meter_register::RegisterState& s) { s.testMode = true; });
    // The high byte 90 is above 7F, so decoding raises 6 after the read itself has succeeded.
    sim.Inject(Fault::AngleReply(0x06, 0x9000));
    try {
        meter.GetAngle(angle, 0);
        // Reached only if GetAngle returns normally.
        ADD_FAILURE() << "angle 0x9000 accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.Number(), 6);
    }
    // Still the value of the first call, so the raising call did not write to it.
    EXPECT_EQ(angle, 1234);
    EXPECT_EQ(sim.State().displayMode, 1);
    EXPECT_FALSE(sim.State().testMode);
    // CountOf is given the complete frame, so the bare payload is wrapped first. Two stops means
    // one for each GetAngle, including the one that raised.
    EXPECT_EQ(sim.CountOf(meter_register::RequestFrame(kTestStop)), 2u);
}

}  // namespace
}  // namespace velmorif
