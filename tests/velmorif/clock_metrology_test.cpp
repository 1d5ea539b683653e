// Clock, index unit, meter size and correction members against the simulated register, driven
// through a fake line in virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSecond = 1.0 / 86400.0;

// The register's clock reads from a fixed host time, so clock tests do not race the second.
std::chrono::system_clock::time_point FixedHostTime() {
    // 14600 days after the 1970 epoch is 22 December 2009. A clock that stands still lets tests
    // compare its digits exactly.
    return std::chrono::system_clock::time_point{std::chrono::hours(24 * 365 * 40)};
}

class ClockMetrologyTest : public velmorif_test::RegisterRig {
  protected:
    ClockMetrologyTest() : RegisterRig(FixedHostTime) {}
};

// Each row makes one call and compares the payload the register received, which leaves out the 53
// 57 header, the length byte and the closing 0D. The clock is set with FD 11, 14 ASCII digits and
// a 00.
TEST_F(ClockMetrologyTest, CommandPayloads) {
    const struct {
        const char* what;
        std::function<void(Interface&)> call;
        // VPR values travel as value * 65536, rounded with ties to even, in four big-endian bytes,
        // followed by the size byte and 00: 1.5 gives 98304, or 00 01 80 00. Corrections travel as
        // tenths in one signed byte: -1.5 gives -15, or F1, and 0.25 gives 2.5, which goes to 2.
        // Dividing by 65536 is exact in a double, so the tie rows are true ties.
        const char* payload;
    } cases[] = {
        {"index unit read",
         [](Interface& m) {
             VELMORIF_EINHEIT u;
             m.GetIndexUnit(u);
         },
         "0B"},
        {"index unit IGAL", [](Interface& m) { m.SetIndexUnit(IGAL); }, "0C 05"},
        {"index unit outside the enumeration",
         [](Interface& m) { m.SetIndexUnit(static_cast<VELMORIF_EINHEIT>(255)); }, "0C FF"},
        {"clock read, CR inside the payload",
         [](Interface& m) {
             DATE d;
             m.GetDateTime(d);
         },
         "FD 10 0D"},
        {"clock set", [](Interface& m) { m.SetDateTime(39156 + 52205 * kSecond); },
         "FD 11 32 30 30 37 30 33 31 35 31 34 33 30 30 35 00"},
        {"clock set before 1900", [](Interface& m) { m.SetDateTime(-1.25); },
         "FD 11 31 38 39 39 31 32 32 39 30 36 30 30 30 30 00"},
        {"clock set at 23 h", [](Interface& m) { m.SetDateTime(39156 + 86399 * kSecond); },
         "FD 11 32 30 30 37 30 33 31 35 32 33 35 39 35 39 00"},
        {"VPR read",
         [](Interface& m) {
             double v;
             Byte s;
             m.GetMetersizeVPRin(v, s);
         },
         "FD 02"},
        {"VPR 1.5", [](Interface& m) { m.SetMetersizeVPRin(1.5, 3); }, "FD 03 00 01 80 00 03 00"},
        {"VPR 0.01 rounds 655.36 down", [](Interface& m) { m.SetMetersizeVPRin(0.01, 3); },
         "FD 03 00 00 02 8F 03 00"},
        {"VPR 0", [](Interface& m) { m.SetMetersizeVPRin(0, 7); }, "FD 03 00 00 00 00 07 00"},
        {"VPR -1, two's complement", [](Interface& m) { m.SetMetersizeVPRin(-1, 2); },
         "FD 03 FF FF 00 00 02 00"},
        {"VPR tie 2.5 goes to 2", [](Interface& m) { m.SetMetersizeVPRin(2.5 / 65536, 1); },
         "FD 03 00 00 00 02 01 00"},
        {"VPR tie 3.5 goes to 4", [](Interface& m) { m.SetMetersizeVPRin(3.5 / 65536, 1); },
         "FD 03 00 00 00 04 01 00"},
        {"VPR largest", [](Interface& m) { m.SetMetersizeVPRin(2147483647.0 / 65536, 0xFF); },
         "FD 03 7F FF FF FF FF 00"},
        {"VPR tie below the largest",
         [](Interface& m) { m.SetMetersizeVPRin(2147483646.5 / 65536, 0); },
         "FD 03 7F FF FF FE 00 00"},
        {"VPR smallest", [](Interface& m) { m.SetMetersizeVPRin(-32768, 0); },
         "FD 03 80 00 00 00 00 00"},
        {"VPR tie at the smallest",
         [](Interface& m) { m.SetMetersizeVPRin(-2147483648.5 / 65536, 0); },
         "FD 03 80 00 00 00 00 00"},
        {"factory correction 12.7", [](Interface& m) { m.SetFactoryCorrection(12.7); }, "FD 09 7F"},
        {"factory correction -1.5", [](Interface& m) { m.SetFactoryCorrection(-1.5); }, "FD 09 F1"},
        {"factory correction -12.7", [](Interface& m) { m.SetFactoryCorrection(-12.7); },
         "FD 09 81"},
        {"factory correction 0", [](Interface& m) { m.SetFactoryCorrection(0); }, "FD 09 00"},
        {"field correction tie 2.5", [](Interface& m) { m.SetFieldcorrection(0.25); }, "FD 0B 02"},
        {"field correction tie 7.5", [](Interface& m) { m.SetFieldcorrection(0.75); }, "FD 0B 08"},
        {"field correction tie -2.5", [](Interface& m) { m.SetFieldcorrection(-0.25); },
         "FD 0B FE"},
        {"factory correction read sends 0",
         [](Interface& m) {
             // The argument is input as well as output: its value goes out as text behind the
             // command, so it has to be set before the call. 0 is sent as "0" (30).
             double v = 0;
             m.GetFactoryCorrection(v);
         },
         "FD 08 30"},
        {"factory correction read sends -0 as 0",
         [](Interface& m) {
             // Negative zero must not appear as "-0" in the request.
             double v = -0.0;
             m.GetFactoryCorrection(v);
         },
         "FD 08 30"},
        {"field correction read sends -1.5",
         [](Interface& m) {
             double v = -1.5;
             m.GetFieldcorrection(v);
         },
         "FD 0A 2D 31 2E 35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the previous row's request, so the count below covers this call alone.
        reg.ClearRequests();
        c.call(meter);
        // Fatal, because front() on an empty list is undefined.
        ASSERT_EQ(Requests().size(), 1u);
        EXPECT_EQ(Requests().front(), Hex(c.payload));
    }
}

TEST_F(ClockMetrologyTest, ClockReadFrameCarriesTwoCarriageReturns) {
    // The length 07 counts the whole frame, so the first 0D is payload and the second the end. A
    // receiver that stopped at the first 0D would cut the frame short.
    DATE d = 0;
    EXPECT_EQ(meter.GetDateTime(d), 1);
    EXPECT_EQ(line.Written(), Hex("53 57 07 FD 10 0D 0D"));
}

// Values that cannot be encoded: either result 96 or a raised error, and nothing on the line.
TEST_F(ClockMetrologyTest, UnencodableValuesSendNothing) {
    constexpr Long kNone = 0;
    // The correction limit applies before rounding: 12.71 would round to 127 tenths, which fits,
    // and is still refused. For VPR the rounded value counts: 2147483647.5 goes to 2147483648, one
    // past the largest signed 32-bit number, while the tie at the smallest value is accepted in
    // the payload test. An infinite correction returns 96, but NaN raises error 6.
    const struct {
        const char* what;
        std::function<Long(Interface&)> call;
        // A row expects either a result or an error: kNone stands where the call raises, and error
        // 0 where it returns.
        Long result;
        int error;
    } cases[] = {
        {"correction 12.71", [](Interface& m) { return m.SetFactoryCorrection(12.71); }, 96, 0},
        {"correction -13", [](Interface& m) { return m.SetFactoryCorrection(-13); }, 96, 0},
        {"correction 12.75", [](Interface& m) { return m.SetFieldcorrection(12.75); }, 96, 0},
        {"correction +inf", [](Interface& m) { return m.SetFieldcorrection(kInf); }, 96, 0},
        {"correction -inf", [](Interface& m) { return m.SetFactoryCorrection(-kInf); }, 96, 0},
        {"correction NaN", [](Interface& m) { return m.SetFactoryCorrection(kNaN); }, kNone, 6},
        {"field correction NaN", [](Interface& m) { return m.SetFieldcorrection(kNaN); }, kNone, 6},
        {"VPR 32768", [](Interface& m) { return m.SetMetersizeVPRin(32768, 1); }, kNone, 6},
        {"VPR tie above the largest",
         [](Interface& m) { return m.SetMetersizeVPRin(2147483647.5 / 65536, 1); }, kNone, 6},
        {"VPR below -32768",
         [](Interface& m) { return m.SetMetersizeVPRin(-2147483649.0 / 65536, 1); }, kNone, 6},
        {"VPR NaN", [](Interface& m) { return m.SetMetersizeVPRin(kNaN, 1); }, kNone, 6},
        {"VPR +inf", [](Interface& m) { return m.SetMetersizeVPRin(kInf, 1); }, kNone, 6},
        {"VPR -inf", [](Interface& m) { return m.SetMetersizeVPRin(-kInf, 1); }, kNone, 6},
        {"VPR huge", [](Interface& m) { return m.SetMetersizeVPRin(1e300, 1); }, kNone, 6},
        {"date NaN", [](Interface& m) { return m.SetDateTime(kNaN); }, kNone, 5},
        {"date +inf", [](Interface& m) { return m.SetDateTime(kInf); }, kNone, 5},
        {"date before the year 100", [](Interface& m) { return m.SetDateTime(-657435.0); }, kNone,
         5},
        {"date after the year 9999", [](Interface& m) { return m.SetDateTime(2958466.0); }, kNone,
         5},
        {"index unit -1",
         [](Interface& m) { return m.SetIndexUnit(static_cast<VELMORIF_EINHEIT>(-1)); }, kNone, 5},
        {"index unit 256",
         [](Interface& m) { return m.SetIndexUnit(static_cast<VELMORIF_EINHEIT>(256)); }, kNone, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Long result = kNone;
        // When the call raises, the assignment does not happen and result keeps kNone.
        EXPECT_EQ(RaisedNumber([&] { result = c.call(meter); }), c.error);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(reg.RequestCount(), 0u);
    // The request count covers what reached the register as a request; this check also catches
    // stray bytes that form none.
    EXPECT_TRUE(line.Written().empty());
}

TEST_F(ClockMetrologyTest, CorrectionReadsDecodeSignedTenths) {
    const struct {
        // The byte is read as two's complement tenths: F1 is 241 - 256 = -15, so -1.5. The lowest
        // code, 80, gives -12.8.
        std::uint8_t stored;
        double value;
    } cases[] = {{0xF1, -1.5}, {0x0F, 1.5},  {0x81, -12.7}, {0x80, -12.8},
                 {0x00, 0.0},  {0x7F, 12.7}, {0xFF, -0.1},  {0x01, 0.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << int(c.stored));
        reg.Update([&](meter_register::RegisterState& s) {
            s.factoryCorrection = c.stored;
            s.fieldCorrection = c.stored;
        });
        // 99 lies outside what a byte of tenths can give, so an output left unwritten would show.
        double factory = 99, field = 99;
        EXPECT_EQ(meter.GetFactoryCorrection(factory), 1);
        EXPECT_EQ(meter.GetFieldcorrection(field), 1);
        EXPECT_DOUBLE_EQ(factory, c.value);
        EXPECT_DOUBLE_EQ(field, c.value);
    }
}

// What a Set member writes reads back as the value rounded to tenths, ties to even.
TEST_F(ClockMetrologyTest, CorrectionsReadBackRoundedToTenths) {
    const struct {
        // 1.25 is 12.5 tenths and goes to the even 12, so it reads back as 1.2; 0.75 is 7.5 and
        // goes to 8. -0.04 ends as 0.
        double written, read;
    } cases[] = {{0.25, 0.2},   {0.75, 0.8},     {-0.25, -0.2}, {-0.75, -0.8}, {1.25, 1.2},
                 {12.66, 12.7}, {-12.66, -12.7}, {-0.04, 0.0},  {12.7, 12.7},  {-12.7, -12.7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        double factory = 99, field = 99;
        ASSERT_EQ(meter.SetFactoryCorrection(c.written), 1);
        // The opposite sign tests rounding on both sides of zero and would reveal the two
        // corrections being mixed up.
        ASSERT_EQ(meter.SetFieldcorrection(-c.written), 1);
        ASSERT_EQ(meter.GetFactoryCorrection(factory), 1);
        ASSERT_EQ(meter.GetFieldcorrection(field), 1);
        EXPECT_DOUBLE_EQ(factory, c.read);
        EXPECT_DOUBLE_EQ(field, -c.read);
    }
}

TEST_F(ClockMetrologyTest, CorrectionReadsWriteOnlyOnSuccess) {
    const std::function<Long(Interface&, double&)> reads[] = {
        [](Interface& m, double& v) { return m.GetFactoryCorrection(v); },
        [](Interface& m, double& v) { return m.GetFieldcorrection(v); }};
    for (const auto& read : reads) {
        // A meter status or a time-out comes back as the result and leaves the value alone.
        double value = 4.2;
        reg.Inject(Fault::Status(2));
        EXPECT_EQ(read(meter, value), 2);
        reg.Inject(Fault::Silence());
        EXPECT_EQ(read(meter, value), results::kTimeout);
        EXPECT_EQ(value, 4.2);
        // A reply without a byte to decode raises error 5 instead of returning a result, again
        // before the value is touched.
        reg.Inject(Fault::Payload(""));
        EXPECT_EQ(RaisedNumber([&] { read(meter, value); }), 5);
        EXPECT_EQ(value, 4.2);
    }
}

// Unlike the correction reads, GetIndexUnit writes its output on failure too. If the reply has a
// payload, its first byte becomes the unit, even with status 3; if there is none, the unit becomes
// M3.
TEST_F(ClockMetrologyTest, IndexUnitIsWrittenWhateverTheResult) {
    const struct {
        const char* what;
        std::uint8_t stored;
        Fault fault;
        Long result;
        // A Long, because code 2 has no name in the enumeration and is passed through as it is.
        Long unit;
    } cases[] = {
        {"GAL", 4, Fault{}, 1, GAL},
        {"a code outside the enumeration", 2, Fault{}, 1, 2},
        {"status 3 with a payload", 5, Fault::Status(3), 3, IGAL},
        {"empty payload", 5, Fault::Payload(""), 1, M3},
        {"only the first byte counts", 0, Fault::Payload(Hex("01 05")), 1, CF},
        {"no reply", 5, Fault::Silence(), 98, M3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg.Update([&](meter_register::RegisterState& s) { s.indexUnit = c.stored; });
        reg.Inject(c.fault);
        // Starts at a value other than M3, so the rows that expect M3 prove a write.
        VELMORIF_EINHEIT unit = GAL;
        EXPECT_EQ(meter.GetIndexUnit(unit), c.result);
        EXPECT_EQ(unit, c.unit);
        reg.ClearFaults();
    }

    // Selecting port 0 leaves no port open. The call then fails without an exchange, and the unit
    // is still set to M3.
    meter.CommPortNr(0);
    meter.PortInit();
    VELMORIF_EINHEIT unit = GAL;
    EXPECT_EQ(meter.GetIndexUnit(unit), results::kPortNotOpen);
    EXPECT_EQ(unit, M3);
}

TEST_F(ClockMetrologyTest, ClockReadDecodesAndCarries) {
    const struct {
        // Parts are carried as in DateFromParts: month 13 and minute 60 of 2007 become 15 January
        // 2008, 15:00. Bytes after the 14th are ignored. With 13 bytes the second is the single
        // digit left, here 0, so the time is 14:30:00, or 52200 seconds.
        const char* digits;
        DATE expected;
    } cases[] = {
        {"20070315143005", 39156 + 52205 * kSecond},
        {"20071315146000", 39462 + 15 / 24.0},  // month 13, minute 60
        {"20080300000000", 39507.0},            // day 0: 29 February
        {"20070315143005XY", 39156 + 52205 * kSecond},
        {"2007031514300", 39156 + 52200 * kSecond},  // the second is the one digit present
        {"18991229060000", -1.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        reg.Inject(Fault::Payload(c.digits));
        DATE d = 0;
        EXPECT_EQ(meter.GetDateTime(d), 1);
        EXPECT_NEAR(d, c.expected, 1e-9);
    }
}

TEST_F(ClockMetrologyTest, ClockReadLeavesTheDateOnFailure) {
    const struct {
        // Error 13 means the text cannot be read as digits, error 5 that it can but the date is
        // out of range, as with year 0. Blanks and signs are refused, although a lenient number
        // parser would take " 3" or "-5". Twelve bytes leave no digit for the second and fail,
        // while thirteen are enough.
        const char* what;
        Fault fault;
        Long result;
        int error;
    } cases[] = {
        {"time-out", Fault::Silence(), 98, 0},
        {"meter status 2", Fault::Status(2), 2, 0},
        {"12 bytes: no second", Fault::Payload("200703151430"), 0, 13},
        {"empty payload", Fault::Payload(""), 0, 13},
        {"letter in the minute", Fault::Payload("2007031514O005"), 0, 13},
        {"blank in the month", Fault::Payload("2007 315143005"), 0, 13},
        {"sign in the day", Fault::Payload("200703-5143005"), 0, 13},
        {"year 0", Fault::Payload("00000315143005"), 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg.Inject(c.fault);
        // An arbitrary start value that has to survive each failure, whether returned or raised.
        DATE d = 1234.5;
        Long result = 0;
        EXPECT_EQ(RaisedNumber([&] { result = meter.GetDateTime(d); }), c.error);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(d, 1234.5);
    }
}

TEST_F(ClockMetrologyTest, MeterSizeReadWritesOnlyOnSuccess) {
    double vpr = 7;
    Byte size = 9;
    // 1.5 and 3 are what the register holds from the start; nothing here sets them.
    EXPECT_EQ(meter.GetMetersizeVPRin(vpr, size), 1);
    EXPECT_DOUBLE_EQ(vpr, 1.5);
    EXPECT_EQ(size, 3);

    // Reading does not undo the sign used in writing: FF FF FF FF gives 65535.99998, not a small
    // negative number.
    reg.Inject(Fault::Payload(Hex("FF FF FF FF 00")));
    EXPECT_EQ(meter.GetMetersizeVPRin(vpr, size), 1);
    EXPECT_DOUBLE_EQ(vpr, 4294967295.0 / 65536);  // read unsigned
    EXPECT_EQ(size, 0);

    vpr = 7;
    size = 9;
    reg.Inject(Fault::Status(3));
    EXPECT_EQ(meter.GetMetersizeVPRin(vpr, size), 3);
    EXPECT_EQ(vpr, 7);
    EXPECT_EQ(size, 9);

    // A short reply writes the VPR value from the bytes present before the error.
    reg.Inject(Fault::Payload(Hex("00 01 80")));
    // The bytes present are taken as a shorter number: 00 01 80 is 384, not 98304 as it would be
    // with a zero byte appended. A caller that handles the error must not count on vpr being
    // unchanged; size is not written.
    EXPECT_EQ(RaisedNumber([&] { meter.GetMetersizeVPRin(vpr, size); }), 5);
    EXPECT_DOUBLE_EQ(vpr, 384.0 / 65536);
    EXPECT_EQ(size, 9);
}

TEST_F(ClockMetrologyTest, SettingsReadBackThroughTheRegister) {
    ASSERT_EQ(meter.SetIndexUnit(CF), 1);
    VELMORIF_EINHEIT unit = M3;
    EXPECT_EQ(meter.GetIndexUnit(unit), 1);
    EXPECT_EQ(unit, CF);

    ASSERT_EQ(meter.SetMetersizeVPRin(0.01, 42), 1);
    double vpr = 0;
    Byte size = 0;
    EXPECT_EQ(meter.GetMetersizeVPRin(vpr, size), 1);
    // 0.01 * 65536 is 655.36 and is stored as 655, so the value read is about 0.009995.
    EXPECT_DOUBLE_EQ(vpr, 655.0 / 65536);
    EXPECT_EQ(size, 42);

    const DATE set = 39156 + 52205 * kSecond;
    ASSERT_EQ(meter.SetDateTime(set), 1);
    // An exact comparison works because the rig's host time does not move.
    EXPECT_EQ(reg.ClockDigits(), "20070315143005");
    DATE read = 0;
    EXPECT_EQ(meter.GetDateTime(read), 1);
    EXPECT_NEAR(read, set, 1e-9);
}

// End to end: real termios port, system clock and thread pump, the register on a pseudo-terminal
// whose clock runs on from what it was set to.
TEST(ClockMetrologyOnPty, ClockSetAndReadBack) {
    meter_register::Simulator sim;
    // Maps port number 7 to the simulator's device, so it must exist before PortInit opens the
    // port.
    test_support::PortAlias alias(7, sim.DevicePath());
    Interface meter;
    meter.CommPortNr(7);
    ASSERT_EQ(meter.PortInit(), 1);

    const DATE set = 39156 + 52205 * kSecond;  // 15 March 2007 14:30:05
    ASSERT_EQ(meter.SetDateTime(set), 1);
    DATE read = 0;
    ASSERT_EQ(meter.GetDateTime(read), 1);
    EXPECT_GE(read, set);
    // Ten seconds leave room for a slow host, yet a clock that was not set would fall outside the
    // window.
    EXPECT_LT(read, set + 10 * kSecond);
}

}  // namespace
}  // namespace velmorif
