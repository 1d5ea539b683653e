// SendData, RequestData and Normalize on a fake line in virtual time: frames sent, reply
// checks, repetitions, waits and the trace.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "link_fixture.hpp"

namespace kolvex_test {
namespace {

using test_support::LineEvent;

// The row that opens and closes each result block of the trace.
const std::string kStars = "********************************";
// The umlaut is the single byte FC, as in Latin-1, and not a UTF-8 sequence.
const std::string kOkRow =
    "0 Erfolgreich durchgef\xFC"
    "hrt.";

// Builds ident, STX, block, ETX and the block check character, so the text is three bytes longer
// than ident and block. The check is the XOR of everything behind STX up to and including ETX:
// ident.size() is the index of STX, and the loop starts one further. A bccDelta other than 0 makes
// it wrong on purpose.
std::string Telegram(const std::string& ident, const std::string& block, int bccDelta = 0) {
    std::string s = ident + '\x02' + block + '\x03';
    char x = 0;
    for (std::size_t i = ident.size() + 1; i < s.size(); ++i) x = static_cast<char>(x ^ s[i]);
    return s + static_cast<char>(x + bccDelta);
}

class LinkServices : public LinkTest {
  protected:
    // Sets address and mode, then forgets what was recorded so far, so a test sees just its own
    // service call. Without a Reserve text a failed exchange is sent three times. The time-out of
    // 55 does not shorten the wait for a reply, which stays at 1100 ms; what matters is that it is
    // not 0.
    void Init(uint8_t a, uint8_t mode, const char* reserve = nullptr, int32_t timeout = 55) {
        const InitPara p{a, mode, timeout};
        ASSERT_EQ(InitSchicht2(&p, reserve), 0);
        outputs.clear();
        line.ClearEvents();
    }
    // Leaves out the other events on the line, such as purges and drains, so the size of the
    // result is the number of transmissions.
    std::vector<std::string> Writes() const {
        std::vector<std::string> w;
        for (const auto& e : line.Events())
            if (e.kind == LineEvent::Kind::Write) w.push_back(e.bytes);
        return w;
    }
    // Times on the virtual clock, in the same order as the frames from Writes().
    std::vector<uint32_t> WriteTimes() const {
        std::vector<uint32_t> t;
        for (const auto& e : line.Events())
            if (e.kind == LineEvent::Kind::Write) t.push_back(e.at);
        return t;
    }
    // The text is captured by value because the line keeps the function after this call returns.
    // Each write gets the same answer until the next Reply, and an empty one is silence.
    void Reply(const std::string& reply) {
        line.OnWrite([reply](const std::string&) { return reply; });
    }
    int32_t Send(uint32_t ci, const std::string& sDaten, SlavePara& slave,
                 const char* reserve = nullptr) {
        // Filled with marks first, so a test that expects an empty text proves that the call wrote
        // a terminator and did not just leave old zeros.
        eDaten.fill('#');
        return SendData(ci, sDaten.c_str(), static_cast<uint32_t>(sDaten.size()), eDaten.data(),
                        &slave, reserve);
    }
    std::string EDaten() const { return std::string(eDaten.data()); }

    // As large as the services may need: long enough for a ZVEI read-out of 1025 bytes with its
    // terminator.
    std::array<char, 1201> eDaten{};
};

TEST_F(LinkServices, SendDataFramesTheHexDataByModeAndCi) {
    // The first frame in numbers: L = 3 counts the C-field, address and CI, and the checksum is 53
    // + 01 + 51 = A5. Temex order swaps C-field and address, which leaves the sum alone; the
    // frame-count bit turns 53 into 73. The two data bytes of the last row raise L to 5 and the
    // sum to EB.
    struct Case {
        uint8_t mode;
        uint32_t ci;
        std::string sDaten;
        std::string frame;
    } cases[] = {
        {0x02, 0x51, "", "68 03 03 68 53 01 51 A5 16 "},
        {0x00, 0x51, "", "68 03 03 68 01 53 51 A5 16 "},  // Temex order
        {0x82, 0x51, "", "68 03 03 68 73 01 51 C5 16 "},  // frame-count bit
        {0xC2, 0x51, "", "68 03 03 68 53 01 51 A5 16 "},  // bit 6 wins over bit 7
        {0x03, 0x1F, "", "68 03 03 68 A3 01 1F C3 16 "},  // Quelmo variant
        {0x02, 0x72, "0a1B", "68 05 05 68 53 01 72 0A 1B EB 16 "},
    };
    OpenPort();
    // Given once for all rows, since Init clears the recorded events but not the line's answer.
    Reply(H("E5 "));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        Init(1, c.mode);
        SlavePara slave{};
        EXPECT_EQ(Send(c.ci, c.sDaten, slave), 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{H(c.frame)});
    }
}

TEST_F(LinkServices, SendDataRefusesBeforeSending) {
    // The limit in numbers: 506 digits are 253 bytes, and with the C-field, address and CI that
    // makes 256, one more than L can hold. A single digit is half a byte, and G is no hex digit.
    struct Case {
        uint8_t mode;
        uint32_t ci;
        std::string sDaten;
        int32_t result;
    } cases[] = {
        {0x02, 0x53, "", 2},  // CI outside the accepted set
        {0x03, 0x20, "", 2},  // Quelmo: above 1F
        {0x02, 0x51, "1", 1},
        {0x02, 0x51, "1G", 1},
        {0x02, 0x51, std::string(506, 'F'), 1},  // more than L can announce
        {0x06, 0x51, "", 1},                     // ZVEI with nothing to send
    };
    OpenPort();
    Reply(H("E5 "));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sDaten.substr(0, 8));
        Init(1, c.mode);
        // The sevens show that a refused call leaves the slave's fields alone, while EDaten is
        // emptied even then.
        SlavePara slave{7, 7, 7};
        EXPECT_EQ(Send(c.ci, c.sDaten, slave), c.result);
        EXPECT_EQ(line.Written(), "");
        EXPECT_EQ(EDaten(), "");
        EXPECT_EQ(slave.A_Feld, 7);
    }
}

TEST_F(LinkServices, SendDataTakes504HexDigits) {
    OpenPort();
    Init(1, 0x02);
    Reply(H("E5 "));
    SlavePara slave{};
    // The largest data that fits: 252 bytes and three fields make L = 255, or FF. Four start
    // bytes, the checksum and the stop byte bring the frame to 261 bytes.
    EXPECT_EQ(Send(0x51, std::string(504, 'F'), slave), 0);
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0].size(), 261u);
    EXPECT_EQ(Writes()[0].substr(0, 3), H("68 FF FF "));
}

TEST_F(LinkServices, SendDataDecodesTheReplyByItsFirstByte) {
    // E5 is handed back as the raw byte, a long frame as its data in hex, a short frame as its raw
    // C-field and address, and anything else in hex with result 7. Results 12 and 13 still deliver
    // the data and the slave's fields, so a caller can see who answered. Address 254 takes an
    // answer from any slave, and C-field 28 passes where 09 does not.
    struct Case {
        const char* what;
        uint8_t aFeld;
        std::string reply;
        int32_t result;
        std::string eDaten;
        SlavePara slave;
    } cases[] = {
        {"ack", 1, H("E5 "), 0, H("E5 "), {0, 0, 0}},
        {"langsatz", 1, H("68 04 04 68 08 01 72 55 D0 16 "), 0, "55", {0x08, 0x01, 0x72}},
        {"C-field with ACD", 1, H("68 04 04 68 28 01 72 55 F0 16 "), 0, "55", {0x28, 0x01, 0x72}},
        {"other address", 1, H("68 04 04 68 08 05 72 55 D4 16 "), 12, "55", {0x08, 0x05, 0x72}},
        {"any address accepted",
         254,
         H("68 04 04 68 08 05 72 55 D4 16 "),
         0,
         "55",
         {0x08, 0x05, 0x72}},
        {"C-field 09", 1, H("68 04 04 68 09 01 72 55 D1 16 "), 13, "55", {0x09, 0x01, 0x72}},
        {"short frame", 1, H("10 08 01 09 16 "), 0, H("08 01 "), {0x08, 0x01, 0x00}},
        {"no frame start", 1, H("6A 01 "), 7, "6A01", {0, 0, 0}},
    };
    OpenPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Init(c.aFeld, 0x02);
        Reply(c.reply);
        SlavePara slave{7, 7, 7};
        EXPECT_EQ(Send(0x51, "", slave), c.result);
        EXPECT_EQ(EDaten(), c.eDaten);
        EXPECT_EQ(slave.C_Feld, c.slave.C_Feld);
        EXPECT_EQ(slave.A_Feld, c.slave.A_Feld);
        EXPECT_EQ(slave.CI_Feld, c.slave.CI_Feld);
        // One write in each row: a reply that came in whole is not asked for again, even when its
        // content gives an error.
        EXPECT_EQ(Writes().size(), 1u);
    }
}

TEST_F(LinkServices, SendDataRepeatsFailedReceptionsAndKeepsNothing) {
    const std::string frame = H("68 03 03 68 53 01 51 A5 16 ");
    // Result 6 stands for a damaged or short reply, 5 for silence, and 8 for nothing but the
    // frame's own echo. The first row is off by one: 08 + 01 + 72 + 55 is D0, not D1. The second
    // has eight bytes where L = 4 asks for ten.
    struct Case {
        const char* what;
        std::string reply;
        int32_t result;
    } cases[] = {
        {"wrong checksum", H("68 04 04 68 08 01 72 55 D1 16 "), 6},
        {"fewer than L + 6 bytes", H("68 04 04 68 08 01 72 55 "), 6},
        {"L 0", H("68 00 00 68 08 16 "), 6},
        // As many bytes as L + 6 but the sum taken over them would match: still too short.
        {"nine bytes of a longer frame", H("68 05 05 68 08 01 00 33 F7 "), 6},
        {"short frame of two bytes", H("10 08 "), 6},
        {"silence", "", 5},
        {"only the echo", frame, 8},
    };
    OpenPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Init(1, 0x02);
        Reply(c.reply);
        SlavePara slave{7, 7, 7};
        EXPECT_EQ(Send(0x51, "", slave), c.result);
        // The first transmission and two repetitions, each the same frame.
        EXPECT_EQ(Writes(), std::vector<std::string>(3, frame));
        EXPECT_EQ(EDaten(), "");
        EXPECT_EQ(slave.C_Feld, 7);
        EXPECT_EQ(slave.A_Feld, 7);
    }
}

TEST_F(LinkServices, RepetitionsFollowTheReserveDigit) {
    OpenPort();
    for (const char* reserve : {"0", "5"}) {
        Init(1, 0x02, reserve);
        Reply("");
        SlavePara slave{};
        EXPECT_EQ(Send(0x51, "", slave), 5);
        // The digit counts repetitions, so the first transmission comes on top: "0" gives one
        // write and "5" gives six.
        EXPECT_EQ(Writes().size(), static_cast<std::size_t>(reserve[0] - '0' + 1)) << reserve;
    }
}

TEST_F(LinkServices, RetryWaitIs330BitTimesPlus50OrTheDelayzeit) {
    // At 9600 baud 330 bit times are 34 ms in whole milliseconds; with 50 that makes 84, and the
    // next write comes in the millisecond after, at 85. At 300 baud it is 1100 + 50, so 1151. Mode
    // 12 waits for the Delayzeit instead, which gives 4 ms at 9600.
    struct Case {
        int32_t baud;
        uint8_t mode;
        uint32_t gap;  // from one write to the next: read time-out plus more than the wait
    } cases[] = {
        {9600, 0x02, 1100 + 85},  {2400, 0x02, 1100 + 188},
        {300, 0x02, 1100 + 1151}, {9600, 0x12, 1100 + 4},  // Delayzeit 3 ms
        {2400, 0x12, 1100 + 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        // The baud rate changes from row to row, so each one starts from a reset link and opens
        // its port again.
        Core().Reset();
        OpenPort(c.baud);
        Init(1, c.mode);
        Reply("");
        SlavePara slave{};
        EXPECT_EQ(Send(0x51, "", slave), 5);
        const auto t = WriteTimes();
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[1] - t[0], c.gap);
        EXPECT_EQ(t[2] - t[1], c.gap);
    }
}

TEST_F(LinkServices, WaitsForTheDelayzeitAndTheWarmUpBeforeSending) {
    OpenPort(9600);
    Init(1, 0x12);  // Delayzeit 3 ms at 9600
    Reply(H("E5 "));
    SlavePara slave{};
    ASSERT_EQ(Send(0x51, "", slave), 0);
    const uint32_t received = clock.NowMs();
    ASSERT_EQ(Send(0x51, "", slave), 0);
    // The pause of 3 ms counts from the last reception and has to be exceeded, so the write comes
    // at 4 ms.
    EXPECT_EQ(WriteTimes().back() - received, 4u);

    ASSERT_EQ(SetKopfOn(2000), 0);
    const uint32_t headOn = clock.NowMs();
    // Drops the earlier writes, so that index 0 below is the one sent after the head was switched
    // on. SetKopfOn itself does not wait out the 2000 ms; the next SendData does, and writes one
    // millisecond later.
    line.ClearEvents();
    ASSERT_EQ(Send(0x51, "", slave), 0);
    ASSERT_EQ(WriteTimes().size(), 1u);
    EXPECT_EQ(WriteTimes()[0] - headOn, 2001u);
}

TEST_F(LinkServices, SendOnlyTransmitsWithoutWaitingForAReply) {
    OpenPort();
    // Address 255 is send-only: silence is then no error, and the services return 0 right after
    // the transmission.
    Init(255, 0x02);
    Reply("");
    SlavePara slave{};
    const uint32_t start = clock.NowMs();
    EXPECT_EQ(Send(0x51, "", slave), 0);
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Normalize(0), 0);
    EXPECT_EQ(Writes().size(), 4u);  // Normalize sends Wiederholungsrate + 1 times
    std::array<char, 600> e{};
    EXPECT_EQ(RequestData(e.data(), nullptr), 0);
    EXPECT_EQ(Writes().size(), 5u);
    // All six transmissions... one reply time-out alone would take 1100 ms, so a smaller total
    // shows that none of the three services waited for one.
    EXPECT_LT(clock.NowMs() - start, 1100u);

    Init(1, 0x02, nullptr, 0);  // Timeout 0 is send-only too
    EXPECT_EQ(Send(0x51, "", slave), 0);
    EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(LinkServices, TransparentSendsTheFrameAsItIs) {
    // L = F0 is 240, and 240 + 6 makes the frame's 246 bytes. The bytes behind the header are mere
    // filler: this mode takes the length from the header and checks nothing else.
    std::string longFrame = H("68 F0 F0 68 ");
    longFrame.resize(246, '\x11');
    const std::string shortFrame = H("10 5B 01 5C 16 ");
    // The number of bytes comes from the frame's own start, or from the first byte of Reserve when
    // that is not zero. FF has to be read as 255 and not as a negative char. An empty Reserve
    // counts like none.
    struct Case {
        std::string sDaten;
        const char* reserve;
        std::size_t sent;
    } cases[] = {
        {longFrame + std::string(40, '\x22'), nullptr, 246},
        {longFrame, "", 246},
        {shortFrame + "xyz", nullptr, 5},
        {longFrame, "\x07", 7},
        {longFrame, "\xFF", 255},
    };
    OpenPort();
    Init(1, 0x0A);
    for (const auto& c : cases) {
        line.ClearEvents();
        line.OnWrite([](const std::string& w) { return w + H("E5 "); });  // echo, then ack
        eDaten.fill('#');
        SlavePara slave{7, 7, 7};
        // The filler behind the data lets a wrong length show as extra bytes, and gives the row
        // with 255 bytes enough to read.
        std::string buffer = c.sDaten + std::string(300, '\x33');
        // The length argument is 0 here and still the whole frame goes out: this mode does not use
        // it.
        EXPECT_EQ(SendData(0x51, buffer.data(), 0, eDaten.data(), &slave, c.reserve), 0);
        ASSERT_EQ(Writes().size(), 1u);
        EXPECT_EQ(Writes()[0], buffer.substr(0, c.sent));
        EXPECT_EQ(EDaten(), H("E5 "));
        // Unlike in the framed modes, where an acknowledgement sets the slave's fields to 0, they
        // stay as the caller had them.
        EXPECT_EQ(slave.A_Feld, 7);
    }
}

TEST_F(LinkServices, TransparentShowsSDatenOnlyAsFarAsItIsSent) {
    OpenPort();
    Init(1, 0x0A);
    Reply(H("E5 "));
    std::string buffer = H("68 F0 F0 68 ");
    buffer.resize(246, '\x41');
    buffer += std::string(100, '\x42');  // behind the frame, no terminator in reach
    SlavePara slave{};
    EXPECT_EQ(SendData(0x51, buffer.c_str(), 0, eDaten.data(), &slave, nullptr), 0);
    // The SDaten line is the fourth output, after the parameters, "Reserve=" and its value. The
    // size is asserted so that index 3 exists.
    ASSERT_GE(outputs.size(), 4u);
    EXPECT_EQ(outputs[3], "\nSDaten: " + buffer.substr(0, 246) + "\n");
}

TEST_F(LinkServices, TransparentDoesNotRepeat) {
    OpenPort();
    Init(1, 0x0A);
    Reply("");
    SlavePara slave{};
    const std::string frame = H("10 5B 01 5C 16 ");
    // No Reserve is given, which in the framed mode would mean three transmissions; here the first
    // silence is final.
    EXPECT_EQ(SendData(0x51, frame.c_str(), 0, eDaten.data(), &slave, nullptr), 5);
    EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(LinkServices, FramedTraceAndProgressLines) {
    OpenPort();
    Init(1, 0x22);
    Reply(H("E5 "));
    // The CI value 3C shows that the slave's fields are printed in hex, and as the caller passed
    // them in, before the reply overwrites them.
    SlavePara slave{1, 2, 0x3C};
    EXPECT_EQ(Send(0x51, "", slave), 0);
    const std::vector<std::string> expected = {
        "\nSendData() aufgerufen! Parameter:\n  CI_Feld=51\n  LenSDaten=0\n  SlavePara.C_Feld=1\n"
        "  SlavePara.A_Feld=2\n  SlavePara.CI_Feld=3C\n",
        "  Reserve=",
        "<NULL>",
        "\nSDaten: \n",
        "\nTestausgaben beendet",
        "\nEDaten deklariert",
        "\nSetzen beendet",
        "\nBeginn Parameter auswerten C-Feld A3",
        "\nBeginn Parameter auswerten C-Feld aus CI",
        "\nVor Aufruf Langsatz",
        "\nNach TC176_Direkt",
        "\nVor Einzelzeichen",
        "\nVor EDaten0",
        "\nVor EDaten1",
        "\nNach EDaten1",
        "\nSendData Ende, Ausgaben folgen...",
        kStars + "\nFunktion SendData:  Returnwert  =  " + kOkRow +
            "\nSendedaten:\n68030368530151A516\n\nEmpfangsdaten:\nE5\n" + kStars + "\n",
    };
    // Comparing the whole list fixes the number, order and limits of the outputs: two lines joined
    // into one output would fail as well.
    EXPECT_EQ(outputs, expected);
}

TEST_F(LinkServices, WithoutTraceOnlyTheUnconditionalLinesRemain) {
    OpenPort();
    Init(1, 0x02);
    Reply(H("68 04 04 68 08 01 72 55 D0 16 "));
    SlavePara slave{};
    // Reserve holds a character that is no digit; the call accepts it and the trace shows it as
    // given.
    EXPECT_EQ(Send(0x51, "AB", slave, "r"), 0);
    const std::vector<std::string> expected = {
        "\nSendData() aufgerufen! Parameter:\n  CI_Feld=51\n  LenSDaten=2\n  SlavePara.C_Feld=0\n"
        "  SlavePara.A_Feld=0\n  SlavePara.CI_Feld=0\n",
        "  Reserve=",
        "r",
        "\nSDaten: AB\n",
        "\nTestausgaben beendet",
        "\nEDaten deklariert",
        "\nSetzen beendet",
        "\nVor Langsatz",
    };
    // The reply is a long frame, hence the closing "Vor Langsatz", which appears even in this
    // mode. The result block with the frames is missing.
    EXPECT_EQ(outputs, expected);
}

TEST_F(LinkServices, ZveiChecksTheBlockAndCutsIt) {
    const std::string ident = "/KLVC100\r\n";  // shorter than 20: the check starts after STX
    const std::string good = Telegram(ident, "1.8.0(1)\r\n!\r\n");
    // The cut takes off the last two bytes, normally ETX and the check character. It does so
    // without an ETX too: "ABC" becomes "A", and a single byte becomes nothing. A wrong check
    // character is worth a repetition; a reply that is too long is not, and its first 1024 bytes
    // are kept.
    struct Case {
        const char* what;
        std::string reply;
        int32_t result;
        std::string eDaten;
        std::size_t writes;
    } cases[] = {
        {"good block", good, 0, good.substr(0, good.size() - 2), 1},
        {"wrong check character", Telegram(ident, "1.8.0(1)\r\n!\r\n", 1), 6, "", 3},
        {"no ETX", "ABC", 0, "A", 1},
        {"one byte", "A", 0, "", 1},
        {"silence", "", 5, "", 3},
        {"only the echo", "/?!\r\n", 8, "", 3},
        {"too long", std::string(1025, 'x'), 10, std::string(1024, 'x'), 1},
    };
    OpenPort();
    Init(1, 0x06);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.ClearEvents();
        Reply(c.reply);
        SlavePara slave{7, 7, 7};
        EXPECT_EQ(Send(0, "/?!\r\n", slave), c.result);
        EXPECT_EQ(EDaten(), c.eDaten);
        EXPECT_EQ(Writes(), std::vector<std::string>(c.writes, "/?!\r\n"));
        EXPECT_EQ(slave.A_Feld, 7);
    }
}

TEST_F(LinkServices, ZveiReadOutsOf1024And1025BytesThroughBothEntryPoints) {
    const std::string ident = "/KLV5100\r\n";
    OpenPort();
    for (const std::size_t total : {std::size_t{1024}, std::size_t{1025}}) {
        // ETX as byte total - 1, the block check character behind it as byte total.
        const std::string text = Telegram(ident, std::string(total - ident.size() - 3, '1'));
        ASSERT_EQ(text.size(), total);
        SCOPED_TRACE(total);
        Reply(text);

        // ZVEI_Direkt's caller gives limit + 1 bytes: no room for a 1025th byte and its end.
        std::array<char, 1100> area;
        area.fill('#');
        uint32_t len = 1024;
        // At 1024 bytes the text just fits the limit. At 1025 the check character is the byte too
        // many, so the call returns 11 with the first 1024.
        EXPECT_EQ(ZVEI_Direkt("/?!\r\n", 5, area.data(), &len), total == 1024 ? 0 : 11);
        EXPECT_EQ(len, 1024u);
        // The caller's area ends at index 1024, the place for the terminator; the mark behind it
        // must survive.
        EXPECT_EQ(area[1025], '#');

        // SendData's EDaten holds 1201 bytes: the whole read-out in both ZVEI modes.
        SlavePara slave{};
        Init(1, 0x06);
        EXPECT_EQ(Send(0, "/?!\r\n", slave), 0);
        // ETX and the check character are cut in mode 06, while mode 0E hands over both. Unlike
        // the 1025 bytes without an ETX in the test above, this text is taken, as its ETX is byte
        // 1024.
        EXPECT_EQ(EDaten(), text.substr(0, total - 2));
        Init(1, 0x0E);
        EXPECT_EQ(Send(0, "/?!\r\n", slave), 0);
        EXPECT_EQ(EDaten(), text);
        // Leaves the ZVEI mode, so the next round's ZVEI_Direkt does not run under the settings of
        // this one.
        Init(1, 0x02);
    }
}

TEST_F(LinkServices, ZveiTransparentKeepsTheWholeTextAndDoesNotRepeat) {
    // The check character is wrong by one, and the call still has to return 0 with the full text:
    // this mode does not check it.
    const std::string good = Telegram("/KLV5100\r\n", "!\r\n", 1);
    OpenPort();
    Init(1, 0x0E);
    SlavePara slave{};
    Reply(good);
    EXPECT_EQ(Send(0, "/?!\r\n", slave), 0);
    EXPECT_EQ(EDaten(), good);
    line.ClearEvents();
    Reply("");
    EXPECT_EQ(Send(0, "/?!\r\n", slave), 5);
    EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(LinkServices, ZveiTraceShowsTheTextBeforeTheCut) {
    const std::string good = Telegram("/KLV5100\r\n", "!\r\n");
    OpenPort();
    Init(1, 0x26);
    Reply(good);
    SlavePara slave{};
    EXPECT_EQ(Send(0, "/?!\r\n", slave), 0);
    ASSERT_FALSE(outputs.empty());
    // The block shows the reply with its ETX and check character, although EDaten has lost them.
    EXPECT_EQ(outputs.back(), kStars + "\nFunktion SendData:  Returnwert  =  " + kOkRow +
                                  "\nSendedaten:\n/?!\r\n\n\nEmpfangsdaten:\n" + good + "\n" +
                                  kStars + "\n");
}

TEST_F(LinkServices, RequestDataSendsTheShortFrame) {
    // The checksum covers C-field and address: 5B + 01 = 5C. The frame-count bit makes it 7B + 01
    // = 7C, and Temex order swaps the two without changing the sum.
    struct Case {
        uint8_t mode;
        std::string frame;
    } cases[] = {
        {0x02, "10 5B 01 5C 16 "},
        {0x82, "10 7B 01 7C 16 "},
        {0x00, "10 01 5B 5C 16 "},
    };
    OpenPort();
    Reply(H("68 04 04 68 08 01 72 55 D0 16 "));
    for (const auto& c : cases) {
        Init(1, c.mode);
        std::array<char, 600> e{};
        EXPECT_EQ(RequestData(e.data(), nullptr), 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{H(c.frame)});
        EXPECT_EQ(std::string(e.data()), "55");
    }
}

TEST_F(LinkServices, RequestDataAcceptsOnlyACompleteLongFrame) {
    // The largest frame: seven bytes up to the CI, 252 data bytes to reach 259, then checksum and
    // stop byte, 261 in all. The sum is above 255, and the cast keeps its low byte.
    std::string full = H("68 FF FF 68 08 01 72 ");
    full.resize(259, '\x01');
    full += static_cast<char>(0x08 + 0x01 + 0x72 + 252);
    full += '\x16';
    // The codes differ from those of SendData: 5 for a reply that is no complete long frame, an E5
    // included, 3 for silence and 4 for an echo. The first row answers from address 5 though
    // address 1 was asked, and is accepted.
    struct Case {
        const char* what;
        std::string reply;
        int32_t result;
        std::string eDaten;
        std::size_t writes;
    } cases[] = {
        {"langsatz", H("68 04 04 68 08 05 72 55 D4 16 "), 0, "55", 1},
        {"largest langsatz", full, 0,
         [] {
             std::string s;
             for (int i = 0; i < 252; ++i) s += "01";
             return s;
         }(),
         1},
        {"six zero bytes", std::string(6, '\0'), 5, "", 3},
        {"nine bytes of a longer frame", H("68 05 05 68 08 01 00 33 F7 "), 5, "", 3},
        {"wrong checksum", H("68 04 04 68 08 05 72 55 D5 16 "), 5, "", 3},
        {"ack", H("E5 "), 5, "", 3},
        {"silence", "", 3, "", 3},
        {"only the echo", H("10 5B 01 5C 16 "), 4, "", 3},
    };
    OpenPort();
    Init(1, 0x02);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.ClearEvents();
        Reply(c.reply);
        std::array<char, 600> e;
        e.fill('#');
        char fields[8] = "abc";
        EXPECT_EQ(RequestData(e.data(), fields), c.result);
        EXPECT_EQ(std::string(e.data()), c.eDaten);
        EXPECT_EQ(Writes().size(), c.writes);
        if (c.result == 0) {
            // On success the three characters become the raw C-field, address and CI, with the
            // terminator kept behind them; on failure the caller's text stays.
            EXPECT_EQ(std::string(fields, 4), c.reply.substr(4, 3) + '\0');
        } else {
            EXPECT_STREQ(fields, "abc");
        }
    }
}

TEST_F(LinkServices, RequestDataFillsFieldsOnlyWhenTheyHoldThreeCharacters) {
    OpenPort();
    Init(1, 0x02);
    Reply(H("68 04 04 68 08 05 72 55 D4 16 "));
    std::array<char, 600> e{};
    // Two characters are one too few for the three fields, so the text is left as it is. The
    // request succeeds all the same, and a null pointer is accepted too.
    char fields[8] = "ab";
    EXPECT_EQ(RequestData(e.data(), fields), 0);
    EXPECT_STREQ(fields, "ab");
    EXPECT_EQ(RequestData(e.data(), nullptr), 0);
}

TEST_F(LinkServices, RequestDataTrace) {
    OpenPort();
    Init(1, 0x22);
    Reply(H("68 04 04 68 08 05 72 55 D4 16 "));
    std::array<char, 600> e{};
    EXPECT_EQ(RequestData(e.data(), nullptr), 0);
    // A single output, unlike the many of SendData. It shows the reply as the whole frame in hex,
    // where the caller gets just the data "55".
    EXPECT_EQ(outputs, std::vector<std::string>{
                           kStars + "\nFunktion RequestData:  Returnwert  =  " + kOkRow +
                           "\nSendedaten: 105B015C16\n\nEmpfangsdaten: 68040468080572" +
                           "55D416\n" + kStars + "\n"});
}

TEST_F(LinkServices, NormalizeRepeatsUntilAcknowledged) {
    const std::string reset = H("10 40 01 41 16 ");
    // Only E5 ends the repetitions early, and an echo in front of it is skipped. Another reply is
    // sent for again until the attempts are used up, yet counts as success; silence gives 3 and a
    // bare echo 4.
    struct Case {
        const char* what;
        uint8_t mode;
        std::string reply;
        int32_t result;
        std::vector<std::string> writes;
    } cases[] = {
        {"ack", 0x02, H("E5 "), 0, {reset}},
        {"Temex order", 0x00, H("E5 "), 0, {H("10 01 40 41 16 ")}},
        {"echo then ack", 0x02, reset + H("E5 "), 0, {reset}},
        {"other reply", 0x02, H("10 08 01 09 16 "), 0, {reset, reset, reset}},
        {"silence", 0x02, "", 3, {reset, reset, reset}},
        {"only the echo", 0x02, reset, 4, {reset, reset, reset}},
    };
    OpenPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Init(1, c.mode);
        Reply(c.reply);
        EXPECT_EQ(Normalize(0), c.result);
        EXPECT_EQ(Writes(), c.writes);
    }
}

TEST_F(LinkServices, NormalizeTrace) {
    OpenPort();
    Init(1, 0x22);
    Reply(H("E5 "));
    EXPECT_EQ(Normalize(0), 0);
    // There is no blank after "Sendedaten:" here, while RequestData's block has one; the texts are
    // compared exactly, so the difference has to stay.
    EXPECT_EQ(outputs, std::vector<std::string>{
                           kStars + "\nFunktion Normalize:  Returnwert  =  " + kOkRow +
                           "\nSendedaten:1040014116\n\nEmpfangsdaten: E5\n" + kStars + "\n"});
}

TEST_F(LinkServices, WithoutAPortTheServicesSayIt) {
    // No port is opened in this test. SendData reports that with 3, the other two with 1, and the
    // trace shows no sent data because nothing went out.
    Init(1, 0x22);
    SlavePara slave{};
    EXPECT_EQ(Send(0x51, "", slave), 3);
    EXPECT_EQ(outputs.back(),
              kStars + "\nFunktion SendData:  Returnwert  =  3 Fehler : Port nicht initialisiert" +
                  "\nSendedaten:\n\n\nEmpfangsdaten:\n\n" + kStars + "\n");
    std::array<char, 600> e{};
    EXPECT_EQ(RequestData(e.data(), nullptr), 1);
    EXPECT_EQ(Normalize(0), 1);
}

// Each repetition's frame must have left the port before the next one's purge, or the purge
// cuts it on a real UART.
TEST_F(LinkServices, SendOnlyRepetitionsDrainBeforeTheNextPurge) {
    OpenPort(2400);
    // Address 255 waits for no reply, so nothing but the drain separates one frame from the purge
    // of the next. Reserve "2" gives three transmissions, hence three groups of purge, write and
    // drain.
    Init(255, 0x02, "2");
    EXPECT_EQ(Normalize(0), 0);
    std::vector<LineEvent::Kind> kinds;
    for (const auto& e : line.Events()) kinds.push_back(e.kind);
    using K = LineEvent::Kind;
    EXPECT_EQ(kinds, (std::vector<K>{K::Discard, K::Write, K::Drain, K::Discard, K::Write, K::Drain,
                                     K::Discard, K::Write, K::Drain}));
}

}  // namespace
}  // namespace kolvex_test
