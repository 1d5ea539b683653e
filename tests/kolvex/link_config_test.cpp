/*
 * Checks how InitSchicht2 turns an InitPara record and the Reserve text into the link's
 * configuration. The tests call it on the fixture's link, then compare the return value, the debug
 * texts captured in outputs and the decoded fields in Core().config. Mode is decoded only when it
 * differs from config.lastMode, whereas a successful call takes A_Feld, Timeout and Reserve again
 * even if Mode is unchanged. Link state carries over from call to call within a test, so the order
 * of calls and of table rows matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kolvex.h"
#include "link_fixture.hpp"
#include "state.hpp"

namespace kolvex_test {
namespace {

const std::string kStars = "********************************";
// The umlaut is the single byte FC, not a UTF-8 pair, so the comparison also fixes the encoding of
// the output.
const std::string kOkRow =
    "0 Erfolgreich durchgef\xFC"
    "hrt.";

// An empty text still gives a blank line, which is how the block looks for Mode bits that were
// never decoded.
std::string ParameterBlock(const std::vector<std::string>& texts) {
    std::string s = "Parameter:\n";
    for (const auto& t : texts) s += t + "\n";
    return s + kStars + "\n";
}

// A traced call with a new Mode leaves seven outputs: four for the call and its arguments, with
// Reserve split into name, value and newline, then header, result and parameter block. Comparing
// the whole vector fixes their number and order too. Mode 0x20 sets bit 5 alone and is printed in
// decimal as 32.
TEST_F(LinkTest, FirstCallWithTraceBitPrintsHeaderResultAndParameters) {
    const InitPara p{1, 0x20, 500};
    EXPECT_EQ(InitSchicht2(&p, "3"), 0);
    EXPECT_EQ(outputs,
              (std::vector<std::string>{
                  "\nInitSchicht2() aufgerufen! Parameter:\n  InitPara.A_Feld=1\n"
                  "  InitPara.Mode=32\n  InitPara.Timeout=500\n",
                  "  Reserve=", "3", "\n",
                  kStars +
                      "\nDLL Version : 6  Letzte \xC4"
                      "nderung : 31.10.00 19:30\nTrace aktiv:  07.03.26 - 09:05:03\n"
                      "Serielle Schnittstelle = 0 (1 = Ein,0 = Aus)\nPortparameter: \n"
                      "Baudrate=0; ByteSize=0; Parity=0;StopBits=0\nAusleseKopf=0\n" +
                      kStars + "\n",
                  kStars + "\nFunktion InitSchicht2:  Returnwert  =  " + kOkRow + "\n",
                  ParameterBlock(
                      {"Bit 0 = 0; IEC Standard C-Feld aus CI-Feld.", "Bit 1 = 0; Temex.",
                       "Bit 2 = 0; TC 176 Protokoll.", "Bit 3 = 0; Transparentmode aus.",
                       "Bit 4 = 0; Delayzeit aus.", "Bit 5 = 1; Trace ist eingeschaltet.",
                       "Bit 6 = 0; FCB mit Bit 7 toggeln.", "Bit 7 = 0; FCB Bit nicht gesetzt.",
                       "Daten senden und empfangen.", "Wiederholungsrate = 3 .",
                       "Timeoutzeit betr\xE4"
                       "gt 500 ms."})}));
}

TEST_F(LinkTest, HeaderShowsOpenPortAndItsSettings) {
    const ComPara c{1, 2400, 7, 2, 2};
    ASSERT_EQ(InitCom(&c, nullptr), 0);
    ASSERT_EQ(SetKopfOn(0), 0);
    // InitCom leaves outputs of its own; without the clear the indices below would not count from
    // the start of InitSchicht2.
    outputs.clear();
    const InitPara p{1, 0xFF, 1};
    EXPECT_EQ(InitSchicht2(&p, nullptr), 0);
    ASSERT_EQ(outputs.size(), 7u);
    EXPECT_EQ(outputs[2], "<NULL>");
    EXPECT_NE(outputs[4].find("Serielle Schnittstelle = 1 (1 = Ein,0 = Aus)\nPortparameter: \n"
                              "Baudrate=2400; ByteSize=7; Parity=2;StopBits=2\nAusleseKopf=1\n"),
              std::string::npos)
        << outputs[4];
    EXPECT_EQ(outputs[6],
              ParameterBlock({"Bit 0 = 1; Quelmo Standard C-Feld=A3.", "Bit 1 = 1; IEC Standard.",
                              "Bit 2 = 1; ZVEI Protokoll.", "Bit 3 = 1; Transparentmode ein.",
                              "Bit 4 = 1; Delayzeit ein.", "Bit 5 = 1; Trace ist eingeschaltet.",
                              "Bit 6 = 1; FCB automatisch toggeln.", "Bit 7 = 1; FCB Bit gesetzt.",
                              "Daten senden und empfangen.", "Wiederholungsrate = 2 .",
                              "Timeoutzeit betr\xE4"
                              "gt 1 ms."}));
    EXPECT_TRUE(Core().config.quelmo && Core().config.iecOrder && Core().config.zvei &&
                Core().config.transparent && Core().config.delayOn);
    // The value fits 33 bit times cut to whole milliseconds: 33000 / 2400 = 13.75, so 13.
    EXPECT_EQ(Core().config.delayMs, 13u);
    EXPECT_FALSE(Core().config.FcbBit()) << "bit 6 wins over bit 7";
}

// Mode 0 equals the fresh link's last Mode, so no bit is decoded: the header is missing, the eight
// bit texts stay empty and the trace stays on although bit 5 is clear. A_Feld and Timeout are
// taken all the same.
TEST_F(LinkTest, FirstCallWithModeZeroDecodesNothing) {
    const InitPara p{7, 0, 55};
    EXPECT_EQ(InitSchicht2(&p, ""), 0);
    ASSERT_EQ(outputs.size(), 6u);
    EXPECT_EQ(outputs[4], kStars + "\nFunktion InitSchicht2:  Returnwert  =  " + kOkRow + "\n");
    EXPECT_EQ(outputs[5], ParameterBlock({"", "", "", "", "", "", "", "",
                                          "Daten senden und empfangen.", "Wiederholungsrate = 2 .",
                                          "Timeoutzeit betr\xE4"
                                          "gt 55 ms."}));
    EXPECT_TRUE(Core().trace.on);
    EXPECT_EQ(Core().config.aFeld, 7);
}

// Bits are applied in ascending order, and bit 4 needs an open port for its baud rate. The failure
// therefore leaves a half-applied record: bits 1 and 2 are in force, while bits 5 to 7, A_Feld,
// Timeout, Reserve and lastMode keep the values of the first call.
TEST_F(LinkTest, DelayBitWithoutPortGives256AndKeepsLaterFields) {
    const InitPara first{3, 0xA0, 100};
    ASSERT_EQ(InitSchicht2(&first, "5"), 0);
    outputs.clear();
    // 0x16 has bit 5 clear, so the outputs checked below appear only because decoding stops before
    // the trace bit.
    const InitPara p{9, 0x10 | 0x02 | 0x04, 0};
    EXPECT_EQ(InitSchicht2(&p, "7"), 256);
    EXPECT_TRUE(Core().config.iecOrder && Core().config.zvei) << "bits before bit 4 are applied";
    EXPECT_FALSE(Core().config.delayOn);
    EXPECT_TRUE(Core().trace.on);
    EXPECT_TRUE(Core().config.fcbSet) << "bit 7 not decoded";
    EXPECT_EQ(Core().config.aFeld, 3);
    EXPECT_EQ(Core().config.timeout, 100);
    EXPECT_FALSE(Core().config.sendOnly);
    EXPECT_EQ(Core().config.wiederholungsrate, 5u);
    EXPECT_EQ(Core().config.lastMode, 0xA0);
    ASSERT_EQ(outputs.size(), 6u) << "no trace header";
    EXPECT_EQ(outputs[4], kStars +
                              "\nFunktion InitSchicht2:  Returnwert  =  256 Fehler : Delayzeit; "
                              "keine Baudrate gesetzt\n");
    EXPECT_NE(outputs[5].find("\nBit 4 = 0; Delayzeit aus.\n"), std::string::npos);
    EXPECT_NE(outputs[5].find("\nWiederholungsrate = 5 .\n"), std::string::npos);

    // Mode is still undecoded: the same call decodes once a port is open.
    OpenPort(9600);
    EXPECT_EQ(InitSchicht2(&p, "7"), 0);
    EXPECT_TRUE(Core().config.delayOn);
    EXPECT_EQ(Core().config.delayMs, 3u);
    // Timeout 0 means send only; the refused call above never got as far as this field.
    EXPECT_TRUE(Core().config.sendOnly);
}

TEST_F(LinkTest, DelayzeitIsComputedOnlyWhenModeChanges) {
    struct Case {
        int32_t baud;
        uint8_t mode;
        uint32_t delay;
    };
    // Rows build on each other. The second keeps 13 because Mode is still 0x30; the later ones
    // alternate bit 5 only to make Mode differ, which forces a new calculation: 33000 / 300 = 110,
    // 33000 / 9600 = 3.4 cut to 3, and 33000 / 115200 below 1, so 0.
    const Case cases[] = {
        {2400, 0x30, 13}, {300, 0x30, 13},  // same Mode after reopening: kept
        {300, 0x10, 110}, {9600, 0x30, 3}, {115200, 0x10, 0},
    };
    for (const auto& c : cases) {
        OpenPort(c.baud);
        const InitPara p{1, c.mode, 1};
        EXPECT_EQ(InitSchicht2(&p, nullptr), 0);
        // A uint8_t would be streamed as a character; int makes the message show the number.
        EXPECT_EQ(Core().config.delayMs, c.delay) << c.baud << " " << int{c.mode};
    }
}

TEST_F(LinkTest, DelayzeitGuardForRateZero) {
    OpenPort();
    Core().port.settings.baudRate = 0;
    const InitPara p{1, 0x10, 1};
    EXPECT_EQ(InitSchicht2(&p, nullptr), 0);
    EXPECT_EQ(Core().config.delayMs, 110u) << "taken as 300 baud";
    // With rate 0 taken as 300 baud, 330 bit times are 330000 / 300 = 1100 ms, and the added 50
    // give 1150.
    EXPECT_EQ(kolvex::core::BitTimesMs(330, 0) + 50, 1150u);
}

TEST_F(LinkTest, ReserveGivesRepetitions) {
    struct Case {
        const char* reserve;
        uint32_t repetitions;
    };
    // Only the first character counts, so "12" gives 1 and "9x" gives 9. If it is not a digit, or
    // the text is empty or null, the count is 2.
    const Case cases[] = {{"5", 5}, {"0", 0}, {"12", 1}, {"9x", 9},
                          {"", 2},  {"a", 2}, {" 3", 2}, {nullptr, 2}};
    for (const auto& c : cases) {
        // The odd starting value proves that the call writes the count even when it falls back to
        // 2.
        Core().config.wiederholungsrate = 77;
        const InitPara p{1, 0, 1};
        EXPECT_EQ(InitSchicht2(&p, c.reserve), 0);
        EXPECT_EQ(Core().config.wiederholungsrate, c.repetitions)
            << (c.reserve ? c.reserve : "null");
    }
}

TEST_F(LinkTest, SendOnlySwitch) {
    struct Case {
        uint8_t aFeld;
        int32_t timeout;
        bool sendOnly;
    };
    // Either A_Feld 255 or Timeout 0 is enough. The neighbours 254 and -1 do not switch, so both
    // tests are for the exact value.
    const Case cases[] = {
        {255, 100, true}, {1, 0, true}, {255, 0, true}, {254, 1, false}, {1, -1, false}};
    for (const auto& c : cases) {
        outputs.clear();
        const InitPara p{c.aFeld, 0, c.timeout};
        EXPECT_EQ(InitSchicht2(&p, nullptr), 0);
        EXPECT_EQ(Core().config.sendOnly, c.sendOnly) << int{c.aFeld} << " " << c.timeout;
        EXPECT_NE(outputs.back().find(c.sendOnly ? "\nDaten nur senden.\n"
                                                 : "\nDaten senden und empfangen.\n"),
                  std::string::npos);
    }
}

// The four outputs for the call and its arguments come whether or not the trace is on. Bit 5
// decides about the header, result and parameter block, and the header also needs a changed Mode,
// hence 4, 7 and then 6 outputs.
TEST_F(LinkTest, TraceBitOffSilencesBlocksButNotParameterLines) {
    const InitPara off{1, 0x01, 1};
    EXPECT_EQ(InitSchicht2(&off, nullptr), 0);
    EXPECT_EQ(outputs.size(), 4u);
    EXPECT_FALSE(Core().trace.on);
    outputs.clear();
    const InitPara on{1, 0x21, 1};
    EXPECT_EQ(InitSchicht2(&on, nullptr), 0);
    EXPECT_EQ(outputs.size(), 7u) << "header, result and parameters again";
    outputs.clear();
    EXPECT_EQ(InitSchicht2(&on, nullptr), 0);
    EXPECT_EQ(outputs.size(), 6u) << "unchanged Mode: no header";
}

TEST_F(LinkTest, FcbBitFollowsBits6And7) {
    // Bit 7 counts only while bit 6 is clear. Each row has a new Mode, so each one is decoded.
    const struct {
        uint8_t mode;
        bool fcb;
    } cases[] = {{0x80, true}, {0xC0, false}, {0x40, false}, {0x20, false}};
    for (const auto& c : cases) {
        const InitPara p{1, c.mode, 1};
        EXPECT_EQ(InitSchicht2(&p, nullptr), 0);
        EXPECT_EQ(Core().config.FcbBit(), c.fcb) << int{c.mode};
    }
}

TEST_F(LinkTest, InitSchicht2RefusesNullRecord) {
    EXPECT_EQ(InitSchicht2(nullptr, "5"), 256);
    EXPECT_TRUE(outputs.empty());
    // The Reserve text "5" is not looked at when the record is null, so the count keeps its
    // starting value.
    EXPECT_EQ(Core().config.wiederholungsrate, 2u);
    EXPECT_EQ(GetDLLVersion(), 6);
}

}  // namespace
}  // namespace kolvex_test
