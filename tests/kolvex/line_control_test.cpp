#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kolvex.h"
#include "link_fixture.hpp"
#include "state.hpp"

namespace kolvex_test {
namespace {

using test_support::LineEvent;

const std::string kStars = "********************************";

// One line per recorded event, times relative to `since`.
std::vector<std::string> Describe(const std::vector<LineEvent>& events, uint32_t since) {
    static const char kParity[] = "NOEMS";
    static const char* const kStop[] = {"1", "1.5", "2"};
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string s;
        switch (e.kind) {
            case LineEvent::Kind::Open:
                s = "open";
                break;
            case LineEvent::Kind::Close:
                s = "close";
                break;
            case LineEvent::Kind::Write:
                s = "write";
                for (unsigned char c : e.bytes) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, " %02X", c);
                    s += hex;
                }
                break;
            case LineEvent::Kind::Apply:
                s = "apply " + std::to_string(e.settings.baudRate) + " " +
                    std::to_string(e.settings.dataBits) +
                    kParity[static_cast<int>(e.settings.parity)] +
                    kStop[static_cast<int>(e.settings.stopBits)] +
                    " dtr=" + std::to_string(e.settings.dtr) +
                    " rts=" + std::to_string(e.settings.rts);
                break;
            case LineEvent::Kind::Break:
                s = e.on ? "break on" : "break off";
                break;
            case LineEvent::Kind::Discard:
                s = std::string("discard") + (e.on ? " in" : "") + (e.output ? " out" : "");
                break;
            case LineEvent::Kind::Drain:
                s = "drain";
                break;
        }
        out.push_back("@" + std::to_string(e.at - since) + " " + s);
    }
    return out;
}

using Lines = std::vector<std::string>;

// --- InitCom ---

TEST_F(LinkTest, InitComOpensAppliesAndTraces) {
    const ComPara p{1, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&p, "frei"), 0);
    EXPECT_EQ(Describe(line.Events(), clock.NowMs()),
              (Lines{"@0 open", "@0 apply 9600 8N1 dtr=1 rts=0"}));
    EXPECT_EQ(outputs, (std::vector<std::string>{
                           "\nInitCom() aufgerufen! Parameter:\n  ComPara.ComPort=1\n"
                           "  ComPara.BaudRate=9600\n  ComPara.ByteSize=8\n  ComPara.Parity=0\n"
                           "  ComPara.StopBits=0\n",
                           "  Reserve=", "frei", "\n",
                           kStars +
                               "\nFunktion Init Com:  Returnwert  =  0 Erfolgreich durchgef\xFC"
                               "hrt.\nPortparameter: \nBaudrate=9600; ByteSize=8; Parity=0; "
                               "StopBits=0; \nAusleseKopf=0;\n" +
                               kStars + "\n"}));
    EXPECT_NE(GetCommHnd(), 0);
}

TEST_F(LinkTest, InitComRatesParityAndStopBits) {
    struct Case {
        ComPara para;
        int32_t result;
        std::string applied;  // the Apply event, or "" when nothing was applied
        std::string traced;   // the Portparameter line of the trace
    };
    const Case cases[] = {
        {{1, 115200, 8, 0, 0},
         0,
         "apply 115200 8N1 dtr=1 rts=0",
         "Baudrate=115200; ByteSize=8; Parity=0; StopBits=0; "},
        {{1, 600, 7, 2, 0},
         0,
         "apply 600 7E1 dtr=1 rts=0",
         "Baudrate=600; ByteSize=7; Parity=2; StopBits=0; "},
        {{1, 0, 8, 0, 0},
         0,
         "apply 300 8N1 dtr=1 rts=0",
         "Baudrate=300; ByteSize=8; Parity=0; StopBits=0; "},
        {{1, 110, 8, 1, 2},
         0,
         "apply 110 8O2 dtr=1 rts=0",
         "Baudrate=110; ByteSize=8; Parity=1; StopBits=2; "},
        {{1, 57600, 8, 3, 3},
         0,
         "apply 57600 8M1 dtr=1 rts=0",
         "Baudrate=57600; ByteSize=8; Parity=3; StopBits=0; "},
        {{1, 14400, 6, 4, 0},
         0,
         "apply 14400 6S1 dtr=1 rts=0",
         "Baudrate=14400; ByteSize=6; Parity=4; StopBits=0; "},
        {{1, 2400, 5, 5, 1},
         0,
         "apply 2400 5E1.5 dtr=1 rts=0",
         "Baudrate=2400; ByteSize=5; Parity=2; StopBits=1; "},
        {{1, 2400, 8, -1, 0},
         0,
         "apply 2400 8E1 dtr=1 rts=0",
         "Baudrate=2400; ByteSize=8; Parity=2; StopBits=0; "},
        // Settings text refused: the record stays cleared.
        {{1, 9600, 9, 0, 0}, 2, "", "Baudrate=0; ByteSize=0; Parity=0; StopBits=0; "},
        {{1, 9600, 4, 0, 0}, 2, "", "Baudrate=0; ByteSize=0; Parity=0; StopBits=0; "},
        {{1, 9600, -8, 0, 0}, 2, "", "Baudrate=0; ByteSize=0; Parity=0; StopBits=0; "},
        // 1.5 stop bits need 5 data bits: the port refuses the record.
        {{1, 9600, 8, 0, 1}, 4, "", "Baudrate=9600; ByteSize=8; Parity=0; StopBits=1; "},
    };
    const char* rows[] = {
        "0 Erfolgreich durchgef\xFC"
        "hrt.",
        "", "2 Fehler : BuildCommDCB", "", "4 Fehler : SetCommState"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.para.BaudRate) + "/" + std::to_string(c.para.ByteSize));
        Core().Reset();
        line.ClearEvents();
        outputs.clear();
        EXPECT_EQ(InitCom(&c.para, nullptr), c.result);
        const auto events = Describe(line.Events(), clock.NowMs());
        Lines expected{"@0 open"};
        if (!c.applied.empty()) expected.push_back("@0 " + c.applied);
        if (c.result != 0) expected.push_back("@0 close");
        EXPECT_EQ(events, expected);
        EXPECT_EQ(Core().port.IsOpen(), c.result == 0);
        ASSERT_EQ(outputs.size(), 5u);
        EXPECT_EQ(outputs[4], kStars + "\nFunktion Init Com:  Returnwert  =  " + rows[c.result] +
                                  "\nPortparameter: \n" + c.traced + "\nAusleseKopf=0;\n" + kStars +
                                  "\n");
    }
}

TEST_F(LinkTest, InitComWithoutDevice) {
    const ComPara p{1, 9600, 8, 0, 0};
    line.FailOpen(ENOENT);
    EXPECT_EQ(InitCom(&p, nullptr), 1);
    EXPECT_EQ(GetCommHnd(), 0);
    EXPECT_EQ(outputs[2], "<NULL>");
    EXPECT_EQ(outputs.back(), kStars +
                                  "\nFunktion Init Com:  Returnwert  =  1 Fehler : OpenComm\n"
                                  "Portparameter: \nBaudrate=0; ByteSize=0; Parity=0; StopBits=0; "
                                  "\nAusleseKopf=0;\n" +
                                  kStars + "\n");
    line.FailOpen(0);
    const ComPara none{0, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&none, nullptr), 1);
    EXPECT_TRUE(line.Events().empty()) << "port 0 opens nothing";
}

TEST_F(LinkTest, InitComRefusesNullRecordAndTouchesNothing) {
    OpenPort();
    EXPECT_EQ(InitCom(nullptr, "x"), 1);
    EXPECT_TRUE(line.Events().empty());
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(Core().port.IsOpen());
}

TEST_F(LinkTest, InitComOnOpenPortReopensKeepingHeadModeAndWarmUp) {
    OpenPort();
    ASSERT_EQ(SetKopfOn(2000), 0);
    ASSERT_EQ(SwitchOpto(2), 1);
    line.ClearEvents();
    const ComPara p{2, 2400, 8, 0, 0};
    EXPECT_EQ(InitCom(&p, nullptr), 0);
    // Warm-up still armed, so head-on lines although the head mode is on.
    EXPECT_EQ(Describe(line.Events(), clock.NowMs()),
              (Lines{"@0 close", "@0 open", "@0 apply 2400 8N1 dtr=1 rts=0"}));
    EXPECT_FALSE(Core().port.head.optoOn);
    EXPECT_FALSE(Core().port.head.optoHeader);
    EXPECT_TRUE(Core().port.head.auslesekopf);
    EXPECT_TRUE(Core().port.head.warmupArmed);
    EXPECT_EQ(Core().port.head.warmupMs, 2000u);
}

TEST_F(LinkTest, SetKopfOffBeforeInitComOnlyMarksHeadMode) {
    EXPECT_EQ(SetKopfOff(), 0);
    EXPECT_TRUE(line.Events().empty());
    EXPECT_EQ(outputs, (std::vector<std::string>{kStars +
                                                 "\nFunktion SetKopfOff (0):  Returnwert  =  0 "
                                                 "Erfolgreich durchgef\xFC"
                                                 "hrt.\n\n" +
                                                 kStars + "\n"}));
    const ComPara p{1, 9600, 8, 0, 0};
    outputs.clear();
    EXPECT_EQ(InitCom(&p, nullptr), 0);
    EXPECT_EQ(Describe(line.Events(), clock.NowMs()),
              (Lines{"@0 open", "@0 apply 9600 8N1 dtr=0 rts=1"}));
    EXPECT_NE(outputs.back().find("\nAusleseKopf=1;\n"), std::string::npos);
}

// --- Read-out head ---

TEST_F(LinkTest, SetKopfOffSignsOffAt300BaudThenHeadOffAndBreak) {
    OpenPort();
    Core().port.head.auslesekopf = true;
    Core().port.head.warmupArmed = true;
    const uint32_t start = clock.NowMs();
    EXPECT_EQ(SetKopfOff(), 0);
    EXPECT_EQ(Describe(line.Events(), start),
              (Lines{"@0 apply 300 7E1 dtr=1 rts=0", "@0 discard in out", "@0 write 2F 3F 21",
                     "@0 drain", "@171 apply 300 7E1 dtr=0 rts=1", "@171 break on"}));
    EXPECT_FALSE(Core().port.head.warmupArmed);
    EXPECT_EQ(line.Current().baudRate, 300u) << "the sign-off settings stay";
}

TEST_F(LinkTest, SetKopfOffFailures) {
    struct Case {
        bool failApply, failWrite;
        int32_t result;
        const char* row;
    };
    const Case cases[] = {
        {true, false, 2, "2 Fehler : (SetCommState)"},
        {false, true, 3, "3 Fehler : (WriteComm)"},
        {true, true, 2, "2 Fehler : (SetCommState)"},  // the later failure wins
    };
    for (const auto& c : cases) {
        Core().Reset();
        OpenPort();
        Core().port.head.auslesekopf = true;
        Core().port.head.warmupArmed = true;
        line.FailApply(c.failApply);
        line.FailWrite(c.failWrite);
        EXPECT_EQ(SetKopfOff(), c.result);
        line.FailApply(false);
        line.FailWrite(false);
        EXPECT_TRUE(Core().port.head.warmupArmed) << "stays armed after a failure";
        EXPECT_EQ(line.Events().back().kind, LineEvent::Kind::Break);
        EXPECT_EQ(outputs.back(), kStars + "\nFunktion SetKopfOff (0):  Returnwert  =  " + c.row +
                                      "\n\n" + kStars + "\n");
    }
}

TEST_F(LinkTest, SetKopfOffInHeadModeWithoutPort) {
    Core().port.head.auslesekopf = true;
    EXPECT_EQ(SetKopfOff(), 1);
    EXPECT_NE(outputs.back().find("1 Fehler : ComPort nicht initialisiert\n"), std::string::npos);
}

TEST_F(LinkTest, SetKopfOnArmsWarmUp) {
    OpenPort();
    EXPECT_EQ(SetKopfOn(2000), 0);
    EXPECT_EQ(Describe(line.Events(), clock.NowMs()),
              (Lines{"@0 break off", "@0 apply 9600 8N1 dtr=1 rts=0"}));
    EXPECT_TRUE(Core().port.head.auslesekopf);
    EXPECT_TRUE(Core().port.head.warmupArmed);
    EXPECT_EQ(Core().port.head.warmupMs, 2000u);
    EXPECT_EQ(Core().port.head.warmupStart, clock.NowMs());
    EXPECT_EQ(
        outputs,
        (std::vector<std::string>{kStars +
                                  "\nFunktion SetKopfOn:  Returnwert  =  0 Erfolgreich durchgef\xFC"
                                  "hrt.\n\n" +
                                  kStars + "\n"}));
}

TEST_F(LinkTest, SetKopfOnFailures) {
    Core().port.head.warmupArmed = true;
    EXPECT_EQ(SetKopfOn(100), 1);
    EXPECT_FALSE(Core().port.head.warmupArmed);
    EXPECT_EQ(outputs.back(), kStars +
                                  "\nFunktion SetKopfOn:  Returnwert  =  1 Fehler : ComPort nicht "
                                  "initialisiert\n\n" +
                                  kStars + "\n");

    OpenPort();
    line.FailApply(true);
    EXPECT_EQ(SetKopfOn(100), 2);
    EXPECT_FALSE(Core().port.head.auslesekopf);
    EXPECT_FALSE(Core().port.head.warmupArmed);
    EXPECT_NE(outputs.back().find("2 Fehler : (SetCommState)"), std::string::npos);
}

TEST_F(LinkTest, OptoModeRefusesHeadFunctionsSilently) {
    OpenPort();
    EXPECT_EQ(SwitchOpto(1), 1);
    line.ClearEvents();
    outputs.clear();
    EXPECT_EQ(SetKopfOn(10), -1);
    EXPECT_EQ(SetKopfOff(), -1);
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(line.Events().empty());
    EXPECT_EQ(SwitchOpto(0), 0);
    EXPECT_EQ(SetKopfOn(10), 0);
}

TEST_F(LinkTest, SetStLeitOff) {
    EXPECT_EQ(SetStLeitOff(), 1);
    EXPECT_EQ(outputs.back(), kStars +
                                  "\nFunktion SetStLeitOff:  Returnwert  =  1 Fehler : ComPort "
                                  "nicht initialisiert\n\n" +
                                  kStars + "\n");
    OpenPort();
    EXPECT_EQ(SetStLeitOff(), 0);
    EXPECT_EQ(Describe(line.Events(), clock.NowMs()),
              (Lines{"@0 apply 9600 8N1 dtr=0 rts=1", "@0 break on"}));
    line.FailApply(true);
    EXPECT_EQ(SetStLeitOff(), 2);
    EXPECT_EQ(line.Events().back().kind, LineEvent::Kind::Break);
}

// --- Close ---

TEST_F(LinkTest, CloseComInHeadModeSendsSlashAt300Baud) {
    OpenPort();
    ASSERT_EQ(SetKopfOn(0), 0);
    line.ClearEvents();
    outputs.clear();
    EXPECT_EQ(CloseCom(0), 0);
    EXPECT_EQ(Describe(line.Events(), clock.NowMs()),
              (Lines{"@0 break off", "@0 apply 300 7E1 dtr=1 rts=0", "@0 discard in out",
                     "@0 write 2F", "@0 drain", "@0 close"}));
    EXPECT_EQ(outputs,
              (std::vector<std::string>{"\n" + kStars, "\nCloseComm aufgerufen\n", kStars + "\n"}));
    EXPECT_FALSE(Core().port.head.auslesekopf);
    EXPECT_FALSE(Core().port.head.warmupArmed);
    EXPECT_EQ(GetCommHnd(), 0);
}

TEST_F(LinkTest, CloseComResults) {
    OpenPort();
    EXPECT_EQ(CloseCom(0), 0);
    EXPECT_EQ(Describe(line.Events(), clock.NowMs()), (Lines{"@0 break off", "@0 close"}));
    EXPECT_EQ(CloseCom(0), 1) << "no port open";

    OpenPort();
    Core().port.head.auslesekopf = true;
    line.FailWrite(true);
    EXPECT_EQ(CloseCom(0), 3);
    line.FailWrite(false);

    OpenPort();
    Core().port.head.auslesekopf = true;
    line.FailApply(true);
    EXPECT_EQ(CloseCom(0), 2);
    line.FailApply(false);
    EXPECT_FALSE(line.IsOpen());
}

// --- Opto ---

TEST_F(LinkTest, SwitchOptoSetsRtsAndTraces) {
    OpenPort();
    EXPECT_EQ(SwitchOpto(2), 1);
    EXPECT_TRUE(Core().port.head.optoHeader);
    EXPECT_EQ(SwitchOpto(7), 1);
    EXPECT_FALSE(Core().port.head.optoHeader);
    EXPECT_EQ(SwitchOpto(0), 0);
    EXPECT_FALSE(Core().port.head.optoOn);
    EXPECT_EQ(Describe(line.Events(), clock.NowMs()),
              (Lines{"@0 apply 9600 8N1 dtr=1 rts=1", "@0 apply 9600 8N1 dtr=1 rts=1",
                     "@0 apply 9600 8N1 dtr=1 rts=0"}));
    EXPECT_EQ(outputs, (std::vector<std::string>{
                           kStars + "\nFunktion SwitchOpto on mit Header ausgef\xFC"
                                    "hrt\n\n*********************\n",
                           kStars +
                               "\nFunktion SwitchOpto on ausgef\xFC"
                               "hrt\n\n" +
                               kStars + "\n",
                           kStars + "\nFunktion SwitchOpto off ausgef\xFC"
                                    "hrt \n\n*******************************\n",
                           kStars + "\nFunktion SwitchOpto:  Returnwert  =  0 Opto aus\n\n" +
                               kStars + "\n"}));
}

TEST_F(LinkTest, SwitchOptoWithoutPortSwitchesButReportsFailure) {
    EXPECT_EQ(SwitchOpto(1), 2);
    EXPECT_TRUE(Core().port.head.optoOn);
    EXPECT_EQ(SwitchOpto(0), 2);
    EXPECT_FALSE(Core().port.head.optoOn);
    EXPECT_EQ(outputs.back(), kStars +
                                  "\nFunktion SwitchOpto:  Returnwert  =  2 Fehler : "
                                  "(SetCommState)\n\n" +
                                  kStars + "\n");
}

TEST_F(LinkTest, SendOptoHeaderSends17BytesAt300BaudAndRestores) {
    OpenPort();
    EXPECT_EQ(SendOptoHeader(), 0) << "opto off: nothing";
    EXPECT_TRUE(line.Events().empty());
    EXPECT_TRUE(outputs.empty());

    ASSERT_EQ(SwitchOpto(2), 1);
    line.ClearEvents();
    outputs.clear();
    const uint32_t start = clock.NowMs();
    EXPECT_EQ(SendOptoHeader(), 0);
    EXPECT_EQ(Describe(line.Events(), start),
              (Lines{"@0 apply 300 8N1 dtr=1 rts=1", "@0 discard in out",
                     "@0 write 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55", "@0 drain",
                     "@601 apply 9600 8N1 dtr=1 rts=1"}));
    EXPECT_EQ(outputs,
              (std::vector<std::string>{kStars + "\nOpto Header gesendet\n\n" + kStars + "\n"}));
}

TEST_F(LinkTest, SendOptoHeaderFailures) {
    OpenPort();
    ASSERT_EQ(SwitchOpto(1), 1);
    outputs.clear();
    line.FailWrite(true);
    EXPECT_EQ(SendOptoHeader(), 3);
    EXPECT_EQ(outputs.size(), 1u) << "traced whatever the result";
    line.FailWrite(false);

    // The restore fails too: 2 at once, without trace.
    outputs.clear();
    line.FailApply(true);
    EXPECT_EQ(SendOptoHeader(), 2);
    EXPECT_TRUE(outputs.empty());
}

// --- Trace switch and waits ---

TEST_F(LinkTest, TraceSwitchOffKeepsParameterLinesOnly) {
    Core().trace.on = false;
    const ComPara p{1, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&p, nullptr), 0);
    EXPECT_EQ(outputs.size(), 4u);
    outputs.clear();
    EXPECT_EQ(SetKopfOn(0), 0);
    EXPECT_EQ(SwitchOpto(0), 0);
    EXPECT_EQ(CloseCom(0), 0);
    EXPECT_TRUE(outputs.empty());
    OutputTrace("eigene Zeile\n");
    EXPECT_EQ(outputs, (std::vector<std::string>{"eigene Zeile\n"}));
}

TEST_F(LinkTest, DelaytimeWaitsMoreThanAskedOnTheTick) {
    const uint32_t cases[] = {0, 1, 170, 600};
    for (uint32_t ms : cases) {
        const uint32_t start = clock.NowMs();
        EXPECT_EQ(delaytime(ms), ms + 1);
        EXPECT_EQ(clock.NowMs() - start, ms + 1);
    }
}

TEST_F(LinkTest, WaitsAcrossTheTickWrap) {
    test_support::VirtualClock late(0xFFFFFF00u);
    Core().port.Use(line, late);
    EXPECT_EQ(delaytime(1000), 1001u);
    EXPECT_EQ(late.NowMs(), 0xFFFFFF00u + 1001u);
}

}  // namespace
}  // namespace kolvex_test
