// By-reference parameters through the dispatch layer travel in and out: every member that may
// write one gets the caller's value as its starting value, so what a member leaves alone (a
// closed port, a refused reply) comes back as passed, in the parameter's automation type, and
// what it reads arrives at the meter.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "auto_host.hpp"
#include "meter_register/simulator.hpp"

namespace {

using namespace auto_test;
namespace mr = meter_register;

// The state a member is called in: no PortInit beforehand, a simulator that answers with an
// injected status 3 and no payload, or a simulator left to answer normally.
enum class Scenario { ClosedPort, RefusedReply, Success };

const char* Name(Scenario s) {
    switch (s) {
        case Scenario::ClosedPort:
            return "closed port";
        case Scenario::RefusedReply:
            return "refused reply";
        case Scenario::Success:
            return "success";
    }
    return "?";
}

// What a by-reference argument reads after the call.
struct Expect {
    // Kept compares with the caller's starting value and Is with the value stored here. Changed
    // merely demands a difference from the start, for results the table does not pin down, such as
    // the date from GetDateTime.
    enum Kind { Kept, Is, Changed } kind;
    Value value{};
};
Expect Kept() {
    return {Expect::Kept};
}
Expect Is(Value v) {
    return {Expect::Is, std::move(v)};
}
Expect Changed() {
    return {Expect::Changed};
}

// One member's row. args, types and the after list of a present outcome must have equal lengths,
// because the test walks args and uses the same index in the other two.
struct ByRefCase {
    const char* member;
    // Mostly values the meter would not return, such as "keep" or 9.25, so that an untouched
    // parameter can be told from one overwritten with a default or a reading.
    std::vector<Value> args;      // the caller's starting values
    std::vector<uint16_t> types;  // the automation type each comes back in
    // Per scenario: the expected result code and what each argument reads afterwards. An empty
    // list skips the scenario (a text command has no refused reply).
    struct Outcome {
        // The member's own Long result, not the dispatch error: in the table 99 goes with the
        // closed port, 3 with the injected status and 1 with success.
        int32_t code;
        std::vector<Expect> after;
    };
    // Rows are filled by position, so this order decides which outcome belongs to which scenario.
    std::optional<Outcome> closed, refused, success;
    // Stays last so that a row can leave it out; GetAngle sets it to false and is then skipped for
    // the legacy object.
    bool legacyToo = true;
};

// The type counts as part of the value: Long 3 and Double 3 differ. Doubles are compared exactly,
// which suits expected values such as 1.5 and -0.5 that binary floating point holds without
// rounding.
bool SameValue(const Value& a, const Value& b) {
    if (a.v.vt != b.v.vt) return false;
    switch (a.v.vt) {
        case VM_BSTR:
            return a.Bytes() == b.Bytes();
        case VM_LONG:
            return a.v.u.lVal == b.v.u.lVal;
        case VM_BYTE:
            return a.v.u.bVal == b.v.u.bVal;
        case VM_BOOL:
            return a.v.u.boolVal == b.v.u.boolVal;
        case VM_DOUBLE:
            return a.v.u.dblVal == b.v.u.dblVal;
        case VM_DATE:
            return a.v.u.date == b.v.u.date;
        // Types without a case here, such as an empty value, count as equal once their type tags
        // match.
        default:
            return true;
    }
}

// Text for failure messages, with the type in front so that a wrong type shows too. std::to_string
// gives doubles six decimals, so two values that differ further down print alike.
std::string Show(const Value& v) {
    switch (v.v.vt) {
        case VM_BSTR:
            return "BSTR \"" + v.Bytes() + "\"";
        case VM_LONG:
            return "Long " + std::to_string(v.v.u.lVal);
        case VM_BYTE:
            return "Byte " + std::to_string(v.v.u.bVal);
        case VM_BOOL:
            return "Bool " + std::to_string(v.v.u.boolVal);
        case VM_DOUBLE:
            return "Double " + std::to_string(v.v.u.dblVal);
        case VM_DATE:
            return "DATE " + std::to_string(v.v.u.date);
        default:
            return "vt " + std::to_string(v.v.vt);
    }
}

// The register the success and refusal scenarios talk to, with values unlike the starting ones.
void Prepare(mr::Simulator& sim) {
    sim.Update([](mr::RegisterState& s) {
        s.meterId = "SIMID001";
        s.factoryId = "FAB-7";
        s.amrDigits = "42";
        s.text = "Hall 3";
        s.indexUnit = 4;
        s.factoryCorrection = 15;  // 1.5
        // The correction is a signed byte in tenths: 0xFB is 251, or 251 - 256 = -5, which
        // GetFieldcorrection is expected to report as -0.5.
        s.fieldCorrection = 0xFB;  // -0.5
        s.displayMode = 2;
        s.pulseOutput = 3;
        s.angle = 300;
    });
}

// Builds the table afresh on each call. The rows share one session in the test, so a row runs
// against whatever state the rows before it left in the object and the simulator.
std::vector<ByRefCase> Cases() {
    const auto S = [](const char* s) { return Str(s); };
    const std::vector<uint16_t> bstr = {VM_BSTR};
    using O = ByRefCase::Outcome;
    // Binary Get members write only what an accepted frame gives; the first three pass their
    // parameter to SendCmd itself, which takes the (empty) payload of a refused reply.
    return {
        {"GetMeterID",
         {S("keep")},
         bstr,
         O{99, {Kept()}},
         O{3, {Is(S(""))}},
         O{1, {Is(S("SIMID001"))}}},
        {"GetFactoryID",
         {S("keep")},
         bstr,
         O{99, {Kept()}},
         O{3, {Is(S(""))}},
         O{1, {Is(S("FAB-7"))}}},
        {"GetAMRdigits",
         {S("keep")},
         bstr,
         O{99, {Kept()}},
         O{3, {Is(S(""))}},
         O{1, {Is(S("42"))}}},
        // GetText always writes its own output, which starts empty.
        {"GetText",
         {S("keep")},
         bstr,
         O{99, {Is(S(""))}},
         O{3, {Is(S(""))}},
         O{1, {Is(S("Hall 3"))}}},
        // GetIndexUnit writes whatever the result: no payload reads as M3.
        {"GetIndexUnit",
         {Long(5)},
         {VM_LONG},
         O{99, {Is(Long(0))}},
         O{3, {Is(Long(0))}},
         O{1, {Is(Long(4))}}},
        {"GetDateTime", {Date(1.0)}, {VM_DATE}, O{99, {Kept()}}, O{3, {Kept()}}, O{1, {Changed()}}},
        {"GetMetersizeVPRin",
         {Double(9.25), Byte(9)},
         {VM_DOUBLE, VM_BYTE},
         O{99, {Kept(), Kept()}},
         O{3, {Kept(), Kept()}},
         O{1, {Is(Double(1.5)), Is(Byte(3))}}},
        {"GetFactoryCorrection",
         {Double(9.25)},
         {VM_DOUBLE},
         O{99, {Kept()}},
         O{3, {Kept()}},
         O{1, {Is(Double(1.5))}}},
        {"GetFieldcorrection",
         {Double(9.25)},
         {VM_DOUBLE},
         O{99, {Kept()}},
         O{3, {Kept()}},
         O{1, {Is(Double(-0.5))}}},
        {"GetSealStatus",
         {Bool(false)},
         {VM_BOOL},
         O{99, {Kept()}},
         O{3, {Kept()}},
         O{1, {Is(Bool(true))}}},
        {"GetDisplayMode",
         {Byte(9)},
         {VM_BYTE},
         O{99, {Kept()}},
         O{3, {Kept()}},
         O{1, {Is(Byte(2))}}},
        {"GetPulseOutput",
         {Byte(9)},
         {VM_BYTE},
         O{99, {Kept()}},
         O{3, {Kept()}},
         O{1, {Is(Byte(3))}}},
        // Written whatever the result, from the bytes present.
        {"Do_Nowa_Read_Volume_Time",
         {Double(9.25), Long(5), Double(9.25)},
         {VM_DOUBLE, VM_LONG, VM_DOUBLE},
         O{99, {Is(Double(0)), Is(Long(0)), Is(Double(0))}},
         O{3, {Is(Double(0)), Is(Long(0)), Is(Double(0))}},
         O{1, {Changed(), Changed(), Changed()}}},
        {"GetAngle",
         {Long(7), Long(0)},
         {VM_LONG, VM_LONG},
         O{99, {Kept(), Kept()}},
         O{3, {Kept(), Kept()}},
         O{1, {Is(Long(300)), Kept()}},
         false},
        {"SendCmd",
         {Str("\x03"), S("keep")},
         {VM_BSTR, VM_BSTR},
         O{99, {Kept(), Kept()}},
         O{3, {Kept(), Is(S(""))}},
         O{1, {Kept(), Is(S("SIMID001"))}}},
        // Text commands: the answer up to its CR; the meter has no refusal for them.
        {"GetVersion",
         {S("keep")},
         bstr,
         O{99, {Kept()}},
         std::nullopt,
         O{1, {Is(S("V1.2.0.7\r"))}}},
        {"Do_SealOpen",
         {S("keep")},
         bstr,
         O{99, {Kept()}},
         std::nullopt,
         O{1, {Is(S("SEAL OPEN\r"))}}},
        {"GetMode", {S("keep")}, bstr, O{99, {Kept()}}, std::nullopt, O{1, {Is(S("NORMAL\r"))}}},
        {"SendSimpleCmd",
         {S("SW?vers"), S("keep")},
         {VM_BSTR, VM_BSTR},
         O{99, {Kept(), Kept()}},
         std::nullopt,
         O{1, {Kept(), Is(S("V1.2.0.7\r"))}}},
    };
}

struct Param {
    const char* progid;
    Scenario scenario;
};

// The parameterized cases are listed under BothEditions/ByReference, so the plain TEST further
// down can use the bare suite name.
class ByReference : public ::testing::TestWithParam<Param> {};

TEST_P(ByReference, ValuesTravelInAndOutInTheirTypes) {
    const auto [progid, scenario] = GetParam();
    // Wrapped in std::string to compare the characters; two const char* would compare addresses.
    const bool legacy = std::string(progid) == kLegacy;
    // Declared before the object, hence destroyed after it: the simulated meter is still there
    // while the object goes away.
    mr::Simulator sim;
    Prepare(sim);
    if (scenario == Scenario::RefusedReply) {
        // Injected once, ahead of the loop, and relied on for the whole table. The empty payload
        // is what makes GetMeterID come back as "" here instead of "keep".
        mr::Fault refuse = mr::Fault::Status(3, -1);
        refuse.payload = "";
        sim.Inject(refuse);
    }
    ::setenv("COM25", sim.DevicePath().c_str(), 1);
    Object obj(progid);
    // Port number 25 pairs with the COM25 variable set above to the simulator's device path. The
    // closed-port scenario skips both calls, so its members run on an object that was never
    // initialized.
    if (scenario != Scenario::ClosedPort) {
        ASSERT_EQ(obj.Put("CommPortNr", Long(25)), 0);
        std::vector<Value> none;
        ASSERT_EQ(obj.Result("PortInit", none), 1);
    }
    for (const ByRefCase& c : Cases()) {
        if (legacy && !c.legacyToo) continue;
        const auto& outcome = scenario == Scenario::ClosedPort     ? c.closed
                              : scenario == Scenario::RefusedReply ? c.refused
                                                                   : c.success;
        // An absent outcome skips the row: GetVersion, for example, has none for a refused reply.
        if (!outcome) continue;
        SCOPED_TRACE(std::string(progid) + " " + c.member + ", " + Name(scenario));
        // Work on a copy, because Call writes the returned values back into args while c.args must
        // survive as the reference for Kept and Changed.
        std::vector<Value> args = c.args;
        Value result;
        // Two separate results: Call returns 0 when the dispatch itself worked, even if the member
        // then reports 99 or 3. The type is asserted before lVal is read, as the union holds a
        // Long only for VM_LONG.
        ASSERT_EQ(obj.Call(c.member, VM_METHOD, args, &result), 0) << obj.error.description;
        ASSERT_EQ(result.v.vt, VM_LONG);
        EXPECT_EQ(result.v.u.lVal, outcome->code);
        for (std::size_t i = 0; i < args.size(); ++i) {
            SCOPED_TRACE("parameter " + std::to_string(i + 1));
            // Checked apart from the value, since Changed would otherwise accept a parameter that
            // came back in a wrong type.
            EXPECT_EQ(args[i].v.vt, c.types[i]) << Show(args[i]);
            const Expect& e = outcome->after[i];
            switch (e.kind) {
                case Expect::Kept:
                    EXPECT_TRUE(SameValue(args[i], c.args[i]))
                        << Show(args[i]) << ", passed " << Show(c.args[i]);
                    break;
                case Expect::Is:
                    EXPECT_TRUE(SameValue(args[i], e.value))
                        << Show(args[i]) << ", expected " << Show(e.value);
                    break;
                case Expect::Changed:
                    EXPECT_FALSE(SameValue(args[i], c.args[i])) << Show(args[i]);
                    break;
            }
        }
    }
}

// Two editions times three scenarios make six tests, each with its own simulator and object.
INSTANTIATE_TEST_SUITE_P(
    BothEditions, ByReference,
    ::testing::Values(Param{kCurrent, Scenario::ClosedPort},
                      Param{kCurrent, Scenario::RefusedReply}, Param{kCurrent, Scenario::Success},
                      Param{kLegacy, Scenario::ClosedPort}, Param{kLegacy, Scenario::RefusedReply},
                      Param{kLegacy, Scenario::Success}),
    [](const ::testing::TestParamInfo<Param>& p) {
        // GoogleTest wants unique names of letters, digits and underscores, so the spaced texts of
        // Name() will not do; the legacy refusal becomes LegacyRefusedReply.
        std::string name = std::string(p.param.progid) == kLegacy ? "Legacy" : "Current";
        switch (p.param.scenario) {
            case Scenario::ClosedPort:
                return name + "ClosedPort";
            case Scenario::RefusedReply:
                return name + "RefusedReply";
            case Scenario::Success:
                return name + "Success";
        }
        return name;
    });

// The correction reads send the caller's value (Value is read and written), as the C++ call
// does: the bytes on the line through Invoke.
TEST(ByReference, CorrectionReadsSendTheIncomingValue) {
    // A row pairs the value passed in with the exact bytes expected on the line, for both
    // editions.
    struct Row {
        const char* progid;
        const char* member;
        Value value;
        std::string frame;
    };
    // The third byte is the length of the whole frame: "SW", three more bytes, "1.5" and CR make
    // 9, while "-2.5" makes 10, or 0x0A. The literals are split because a hex escape takes in
    // following hex digits, so "\x0A" directly before "1.5" would read as another number. The Str
    // and Long rows show that other types are converted on the way in.
    const std::vector<Row> rows = {
        {kCurrent, "GetFieldcorrection", Double(1.5),
         std::string("SW\x09\xFD\x0A"
                     "1.5\r")},
        {kCurrent, "GetFactoryCorrection", Double(0),
         std::string("SW\x07\xFD\x08"
                     "0\r")},
        {kCurrent, "GetFactoryCorrection", Str("-2.5"),
         std::string("SW\x0A\xFD\x08"
                     "-2.5\r")},
        {kLegacy, "GetFieldcorrection", Double(1.5),
         std::string("SW\x09\xFD\x0A"
                     "1.5\r")},
        {kLegacy, "GetFactoryCorrection", Long(3),
         std::string("SW\x07\xFD\x08"
                     "3\r")},
    };
    mr::Simulator sim;
    ::setenv("COM26", sim.DevicePath().c_str(), 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.progid) + " " + r.member + " " + Show(r.value));
        Object obj(r.progid);
        ASSERT_EQ(obj.Put("CommPortNr", Long(26)), 0);
        std::vector<Value> none;
        ASSERT_EQ(obj.Result("PortInit", none), 1);
        // Drops the requests of earlier rows and anything PortInit sent, so that the count of one
        // below refers to this member alone.
        sim.ClearRequests();
        std::vector<Value> args = {r.value};
        EXPECT_EQ(obj.Result(r.member, args), 1);
        ASSERT_EQ(sim.Requests().size(), 1u);
        EXPECT_EQ(sim.Requests()[0], r.frame);
        // A Str or Long argument also comes back as Double, the parameter's own type, not the type
        // the caller passed.
        EXPECT_EQ(args[0].v.vt, VM_DOUBLE);
        // Port number 0 makes PortInit answer 96 instead of 1. The next row then connects a new
        // object to the same simulator through the same COM26.
        ASSERT_EQ(obj.Put("CommPortNr", Long(0)), 0);
        EXPECT_EQ(obj.Result("PortInit", none), 96);
    }
}

}  // namespace
