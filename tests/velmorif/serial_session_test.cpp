// The serial session: PortInit, SendeRaw, the receive event, WarteAufCR, in virtual time.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "meter_rig.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace {

namespace results = velmorif::results;

using velmorif::Interface;
using velmorif::Long;
using velmorif_test::MeterTest;
using Kind = test_support::LineEvent::Kind;
using Texts = std::vector<std::string>;

using SerialSessionTest = MeterTest;

// Port 3 must open the line and give 1, while 0 and -1 must both close it and give 96, so anything
// not positive that is tried here counts as a request to close.
TEST_F(SerialSessionTest, PortInitOpensOrClosesByPortNumber) {
    // The umlauts are written as Latin-1 hex escapes in separate literals, because a hex escape
    // swallows every hex digit that follows: "\xD6ffnen" in one piece would read the two f's as
    // part of the number.
    const struct {
        Long port;
        Long result;
        const char* windowLine;
        const char* logLine;
    } cases[] = {
        {3, 1,
         "\xD6"
         "ffnen von Port 3\r\n",
         "PortInit=1 f\xFC"
         "r Comport=3"},
        {0, 96, "Schliessen des COM-Ports\r\n",
         "PortInit=96 f\xFC"
         "r Comport=0"},
        {-1, 96, "Schliessen des COM-Ports\r\n",
         "PortInit=96 f\xFC"
         "r Comport=-1"},
    };
    for (const auto& c : cases) {
        Interface& obj = Make();
        // Cleared after the object is made, so that the exact comparison below sees the one line
        // PortInit writes and nothing from construction.
        log_.Clear();
        obj.CommPortNr(c.port);
        EXPECT_EQ(obj.PortInit(), c.result) << c.port;
        EXPECT_EQ(rig_.line.IsOpen(), c.result == 1) << c.port;
        EXPECT_NE(Window().find(c.windowLine), std::string::npos) << c.port;
        EXPECT_EQ(log_.Texts(), Texts{c.logLine}) << c.port;
        obj_.reset();
    }
}

// Closing goes through the same PortInit call with port 0, yet the caption must still name port 3
// and not change to "COM 0".
TEST_F(SerialSessionTest, ClosingKeepsTheCaptionOfTheOpenedPort) {
    Interface& obj = MakeOpen(3);
    EXPECT_EQ(obj.DebugWindow().Caption(), "COM 3");
    obj.CommPortNr(0);
    EXPECT_EQ(obj.PortInit(), results::kPortClosedOnRequest);
    EXPECT_FALSE(rig_.line.IsOpen());
    EXPECT_EQ(obj.DebugWindow().Caption(), "COM 3");
}

// 40000 exceeds the signed 16-bit maximum of 32767 and gives 6 although no open failure is
// injected for that row. The other two rows take their number from the errno the fake line reports
// on opening.
TEST_F(SerialSessionTest, PortInitErrorPathReturnsTheNumberAndLogsIt) {
    const struct {
        Long port;
        int openErrno;
        Long result;
    } cases[] = {
        {40000, 0, 6},      // does not fit 16 bits
        {3, ENOENT, 8002},  // no such device
        {3, EBUSY, 8010},   // held elsewhere
    };
    for (const auto& c : cases) {
        Interface& obj = Make();
        log_.Clear();
        rig_.line.FailOpen(c.openErrno);
        obj.CommPortNr(c.port);
        EXPECT_EQ(obj.PortInit(), c.result);
        EXPECT_FALSE(rig_.line.IsOpen());
        // The wording of the description is left open, but it must not be empty, and the log line
        // must carry the same text and number as the object.
        EXPECT_NE(obj.GetLastErrorDesc(), "");
        EXPECT_EQ(log_.Texts(), Texts{"Fehler " + std::to_string(c.result) +
                                      " in PortInit: " + obj.GetLastErrorDesc()});
        // Error 0 switches the injected failure off again, so it cannot leak out of this row.
        rig_.line.FailOpen(0);
        obj_.reset();
    }
}

// A second PortInit on an open port reports 8005 but must leave the existing connection open.
TEST_F(SerialSessionTest, OpeningAnOpenPortTakesTheErrorPath) {
    Interface& obj = MakeOpen(3);
    EXPECT_EQ(obj.PortInit(), 8005);
    EXPECT_TRUE(rig_.line.IsOpen());
}

TEST_F(SerialSessionTest, SendeRawDropsAndReportsBytesStillWaitingThenSends) {
    Interface& obj = MakeOpen();
    // No event pass follows, so the two bytes are still waiting in the port and not in the receive
    // buffer when SendeRaw starts.
    rig_.line.Arrive("\x01\x02");
    const std::string msg = "SW?vers\r";
    EXPECT_EQ(obj.SendeRaw(msg), 1);
    EXPECT_EQ(rig_.line.Written(), msg);
    EXPECT_EQ(rig_.line.Waiting(), 0u);
    EXPECT_EQ(log_.Texts(),
              (Texts{"Im Puffer noch drin:\x01\x02 (2)", "Sende: 53 57 3F 76 65 72 73 0D "}));
    EXPECT_EQ(obj.lastInput(), msg);
    // The dropped bytes never reach the receive buffer.
    EXPECT_EQ(obj.GetErrorMessage(0), "ERR 000: No Answer from meter (Status=0 / )");
}

// Whatever the session did before, bytes that came after its last receive event are taken
// from the port by the next send, reported and dropped.
TEST_F(SerialSessionTest, SendeRawTakesBytesThatCameAfterTheLastEvent) {
    const std::string msg = "SW?vers\r";
    const struct {
        const char* before;
        // Each step brings the session into a different state before the same check, and asserts
        // its own results so that a broken setup is not mistaken for a failure of the final send.
        std::function<void(Interface&)> step;
    } cases[] = {
        {"an unanswered send", [&](Interface& obj) { EXPECT_EQ(obj.SendeRaw(msg), 1); }},
        {"a send that dropped bytes",
         [&](Interface& obj) {
             rig_.line.Arrive("old");
             EXPECT_EQ(obj.SendeRaw(msg), 1);
         }},
        {"a wait that timed out",
         [&](Interface& obj) {
             EXPECT_EQ(obj.SendeRaw(msg), 1);
             EXPECT_EQ(obj.WarteAufCR(300), results::kTimeout);
         }},
        {"an answered wait",
         [&](Interface& obj) {
             EXPECT_EQ(obj.SendeRaw(msg), 1);
             // The reply comes 50 ms into a 300 ms wait, so the wait itself takes it in and ends
             // on its CR.
             rig_.line.Arrive("V1\r", 50);
             EXPECT_EQ(obj.WarteAufCR(300), 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        Interface& obj = MakeOpen();
        c.step(obj);
        // These bytes arrive after the step has ended and no event runs before the send, which
        // leaves them for SendeRaw to find.
        rig_.line.Arrive("\x01\x02");
        log_.Clear();
        EXPECT_EQ(obj.SendeRaw(msg), 1);
        EXPECT_EQ(rig_.line.Waiting(), 0u);
        EXPECT_EQ(log_.Texts(),
                  (Texts{"Im Puffer noch drin:\x01\x02 (2)", "Sende: 53 57 3F 76 65 72 73 0D "}));
        // Gives a late receive event the chance to deliver the dropped bytes; had they survived,
        // the message would show 01 02 after the slash.
        rig_.pump.DoEvents();
        EXPECT_EQ(obj.GetErrorMessage(0), "ERR 000: No Answer from meter (Status=0 / )");
    }
}

TEST_F(SerialSessionTest, SendeRawEmptiesTheReceiveBufferAndKeepsNulBytes) {
    Interface& obj = MakeOpen();
    rig_.line.Arrive("old");
    // Here the event does run, so "old" is already in the receive buffer, and it is the buffer
    // that the send has to empty, not the port.
    rig_.pump.DoEvents();
    // The length is passed explicitly because construction from a plain literal would stop at the
    // first NUL and give an empty string.
    const std::string msg("\x00\xFF\x00", 3);
    EXPECT_EQ(obj.SendeRaw(msg), 1);
    EXPECT_EQ(rig_.line.Written(), msg);
    EXPECT_EQ(obj.GetErrorMessage(0), "ERR 000: No Answer from meter (Status=0 / )");
}

TEST_F(SerialSessionTest, SendeRawOnAClosedPortRecordsTheMessageAndReturns99) {
    Interface& obj = Make();
    EXPECT_EQ(obj.SendeRaw("abc"), results::kPortNotOpen);
    // The message is recorded as the last input even though nothing reaches the line.
    EXPECT_EQ(obj.lastInput(), "abc");
    EXPECT_EQ(rig_.line.Written(), "");
    EXPECT_EQ(log_.Texts(), Texts{"Sende: Fehler 99: Port not open"});
}

TEST_F(SerialSessionTest, SendeRawErrorPathCatchesAFailingWrite) {
    Interface& obj = MakeOpen();
    rig_.line.FailWrite(true);
    EXPECT_EQ(obj.SendeRaw("abc"), 8021);
    // Must be an ASSERT, since the next line indexes the second entry.
    ASSERT_EQ(log_.Texts().size(), 2u);
    EXPECT_EQ(log_.Texts()[1], "Fehler 8021 in SendeRaw: " + obj.GetLastErrorDesc());
}

TEST_F(SerialSessionTest, ReceiveEventAppendsAndTracesTheBytes) {
    Interface& obj = MakeOpen();
    rig_.line.Arrive("SR");
    rig_.pump.DoEvents();
    EXPECT_EQ(log_.Texts(), Texts{"empfangen: 53 52 "});
    EXPECT_NE(Window().find("empfangen: 53 52 \r\n"), std::string::npos);
    // A lone NUL must be appended like any other byte: after "SR" the buffer reads 53 52 00, which
    // also shows that a second event adds to the first one's bytes.
    rig_.line.Arrive(std::string("\x00", 1));
    rig_.pump.DoEvents();
    EXPECT_EQ(obj.GetErrorMessage(0), "ERR 000: No Answer from meter (Status=0 / 53 52 00 )");
}

TEST_F(SerialSessionTest, LineEventsAreTracedByNameAndUnlistedOnesIgnored) {
    const struct {
        // A pointer to member lets one loop raise a different counter per row.
        std::uint32_t platform::LineCounters::*counter;
        const char* name;  // null: nothing traced
    } cases[] = {
        {&platform::LineCounters::cts, "comEvCTS"},
        {&platform::LineCounters::dsr, "comEvDSR"},
        {&platform::LineCounters::ring, "comEvRing"},
        {&platform::LineCounters::brk, "<Anhaltesignal>"},
        {&platform::LineCounters::frame, "<Framing Error>"},
        {&platform::LineCounters::overrun, "<Datenverlust>"},
        {&platform::LineCounters::bufOverrun,
         "<\xDC"
         "berlauf des Empfangs-puffers>"},
        {&platform::LineCounters::parity,
         "<Parit\xE4"
         "tsfehler>"},
        {&platform::LineCounters::dcd, nullptr},
    };
    Interface& obj = MakeOpen();
    for (const auto& c : cases) {
        log_.Clear();
        // The window text accumulates over the rows, so the check compares against a snapshot plus
        // the one new line.
        const std::string before = Window();
        platform::LineCounters bump;
        bump.*(c.counter) = 1;
        rig_.line.Bump(bump);
        rig_.pump.DoEvents();
        if (c.name != nullptr) {
            EXPECT_EQ(log_.Texts(), Texts{c.name});
            EXPECT_EQ(Window(), before + c.name + "\r\n");
        } else {
            EXPECT_EQ(log_.Raw(), "");
            EXPECT_EQ(Window(), before);
        }
    }
    EXPECT_EQ(obj.GetErrorMessage(0), "ERR 000: No Answer from meter (Status=0 / )");
}

// A failing log must cost neither the bytes nor the window trace: 41 42 0D has to show up in both.
TEST_F(SerialSessionTest, ReceivedBytesAreKeptWhenTheLogFileCannotBeWritten) {
    Interface& obj = MakeOpen();
    velmorif::SetLogFileName("/");  // a directory: every line fails
    rig_.line.Arrive("AB\r");
    rig_.pump.DoEvents();
    EXPECT_EQ(obj.GetErrorMessage(0), "ERR 000: No Answer from meter (Status=0 / 41 42 0D )");
    EXPECT_NE(Window().find("empfangen: 41 42 0D \r\n"), std::string::npos);
}

TEST_F(SerialSessionTest, WarteAufCRReturnsAtOnceForACrAlreadyInTheBuffer) {
    Interface& obj = MakeOpen();
    rig_.line.Arrive("V1\rX");
    rig_.pump.DoEvents();
    // The preset "<" shows that the wait appends to lastOutput instead of replacing it, and that
    // it hands over the whole buffer, including the X behind the CR.
    obj.lastOutput("<");
    const auto passes = rig_.pump.Passes();
    const auto start = rig_.Now();
    EXPECT_EQ(obj.WarteAufCR(1000), 1);
    // With the CR already there, the wait may neither run an event pass nor let the clock move.
    EXPECT_EQ(rig_.pump.Passes(), passes);
    EXPECT_EQ(rig_.Now(), start);
    EXPECT_EQ(obj.lastOutput(), "<V1\rX");
    EXPECT_EQ(obj.TimeOfLastCommand(), 0);
}

// The time limit wins over the buffer: with 0 or -5 ms the waiting CR is not accepted, nothing
// goes to lastOutput, and the time of the last command keeps its initial 0.
TEST_F(SerialSessionTest, WarteAufCRWithoutTimeLeftTimesOutEvenWithACr) {
    Interface& obj = MakeOpen();
    rig_.line.Arrive("\r");
    rig_.pump.DoEvents();
    for (const Long timeout : {0, -5}) {
        log_.Clear();
        EXPECT_EQ(obj.WarteAufCR(timeout), results::kTimeout);
        EXPECT_EQ(log_.Texts(), Texts{"Timeout!"});
        EXPECT_EQ(obj.TimeOfLastCommand(), 0);
        EXPECT_EQ(obj.lastOutput(), "");
    }
}

TEST_F(SerialSessionTest, WarteAufCRReactsToTheCrAndTimesOutWithoutSpinning) {
    Interface& obj = MakeOpen();
    const auto start = rig_.Now();
    // "ab" at 300 ms has no CR and must not end the wait; the piece at 1234 ms does, and the d
    // after its CR is handed over too.
    rig_.line.Arrive("ab", 300);
    rig_.line.Arrive("c\rd", 1234);
    EXPECT_EQ(obj.WarteAufCR(5000), 1);
    EXPECT_EQ(rig_.Now() - start, 1234u);
    EXPECT_EQ(obj.lastOutput(), "abc\rd");
    EXPECT_EQ(obj.TimeOfLastCommand(), 1234);

    ASSERT_EQ(obj.SendeRaw("x"), 1);  // empties the receive buffer
    log_.Clear();
    const auto passes = rig_.pump.Passes();
    const auto again = rig_.Now();
    EXPECT_EQ(obj.WarteAufCR(5000), results::kTimeout);
    EXPECT_EQ(rig_.Now() - again, 5000u);
    EXPECT_EQ(log_.Texts(), Texts{"Timeout!"});
    // The timed-out wait received nothing, so the text of the first wait stays as it was.
    EXPECT_EQ(obj.lastOutput(), "abc\rd");
    EXPECT_EQ(obj.TimeOfLastCommand(), 4999);  // as a spinning wait would have left it
    // Sleeps until the deadline instead of passing events in a loop.
    EXPECT_LE(rig_.pump.Passes() - passes, 3u);
}

}  // namespace
