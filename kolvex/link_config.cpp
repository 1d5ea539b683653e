// Link configuration: InitSchicht2 and GetDLLVersion.

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "Kolvex.h"
#include "port.hpp"
#include "state.hpp"
#include "trace.hpp"

namespace kolvex {

namespace {

constexpr char kStars[] = "********************************";
constexpr char kChangeNote[] =
    "Letzte \xC4"
    "nderung : 31.10.00 19:30";

// Description texts of the Mode bits: [bit][set].
constexpr const char* kBitTexts[8][2] = {
    {"Bit 0 = 0; IEC Standard C-Feld aus CI-Feld.", "Bit 0 = 1; Quelmo Standard C-Feld=A3."},
    {"Bit 1 = 0; Temex.", "Bit 1 = 1; IEC Standard."},
    {"Bit 2 = 0; TC 176 Protokoll.", "Bit 2 = 1; ZVEI Protokoll."},
    {"Bit 3 = 0; Transparentmode aus.", "Bit 3 = 1; Transparentmode ein."},
    {"Bit 4 = 0; Delayzeit aus.", "Bit 4 = 1; Delayzeit ein."},
    {"Bit 5 = 0; Trace ist ausgeschaltet.", "Bit 5 = 1; Trace ist eingeschaltet."},
    {"Bit 6 = 0; FCB mit Bit 7 toggeln.", "Bit 6 = 1; FCB automatisch toggeln."},
    {"Bit 7 = 0; FCB Bit nicht gesetzt.", "Bit 7 = 1; FCB Bit gesetzt."},
};

void SetText(DescText index, const char* text) {
    std::snprintf(State().descTexts[index].data(), kDescTextSize, "%s", text);
}

// Decodes bit n of mode into its flag and description text; returns the bit.
bool DecodeBit(std::uint8_t mode, int n, bool& flag) {
    flag = (mode >> n) & 1;
    SetText(static_cast<DescText>(kDescBit0 + n), kBitTexts[n][flag ? 1 : 0]);
    return flag;
}

void TraceHeader() {
    const auto& st = State();
    const std::tm now = LocalTimeNow();
    trace::Clear();
    trace::Appendf(
        "%s\nDLL Version : %d  %s\nTrace aktiv:  %02d.%02d.%02d - %02d:%02d:%02d\n"
        "Serielle Schnittstelle = %d (1 = Ein,0 = Aus)\n",
        kStars, kVersion, kChangeNote, now.tm_mday, now.tm_mon + 1, (now.tm_year + 1900) % 100,
        now.tm_hour, now.tm_min, now.tm_sec, port::IsOpen() ? 1 : 0);
    trace::Appendf(
        "Portparameter: \nBaudrate=%d; ByteSize=%d; Parity=%d;StopBits=%d\nAusleseKopf=%d\n%s\n",
        static_cast<int>(st.settings.baudRate), static_cast<int>(st.settings.dataBits),
        static_cast<int>(st.settings.parity), static_cast<int>(st.settings.stopBits),
        st.auslesekopf ? 1 : 0, kStars);
    trace::Emit();
}

// Decodes a changed Mode; false when bit 4 asks for Delayzeit without an open port.
bool DecodeMode(std::uint8_t mode) {
    auto& st = State();
    DecodeBit(mode, 0, st.quelmo);
    DecodeBit(mode, 1, st.iecOrder);
    DecodeBit(mode, 2, st.zvei);
    DecodeBit(mode, 3, st.transparent);

    st.delayOn = false;
    st.delayMs = 0;
    SetText(static_cast<DescText>(kDescBit0 + 4), kBitTexts[4][0]);
    if (mode & 0x10) {
        if (!port::IsOpen()) return false;  // no baud rate known
        st.delayOn = true;
        SetText(static_cast<DescText>(kDescBit0 + 4), kBitTexts[4][1]);
        st.delayMs = BitTimesMs(33, st.settings.baudRate);
    }

    if (DecodeBit(mode, 5, st.traceOn)) TraceHeader();
    DecodeBit(mode, 6, st.fcbAuto);
    DecodeBit(mode, 7, st.fcbSet);
    return true;
}

std::int32_t InitSchicht2Body(const InitPara& para, const char* reserve) {
    auto& st = State();
    trace::Outputf(
        "\nInitSchicht2() aufgerufen! Parameter:\n  InitPara.A_Feld=%d\n  InitPara.Mode=%d\n"
        "  InitPara.Timeout=%ld\n",
        para.A_Feld, para.Mode, static_cast<long>(para.Timeout));
    trace::Output("  Reserve=");
    trace::Output(reserve ? reserve : "<NULL>");
    trace::Output("\n");

    std::int32_t result = 0;
    if (para.Mode != st.lastMode && !DecodeMode(para.Mode)) {
        result = 256;
    } else {
        st.timeout = para.Timeout;
        st.aFeld = para.A_Feld;
        st.sendOnly = para.A_Feld == 255 || para.Timeout == 0;
        SetText(kDescSendMode, st.sendOnly ? "Daten nur senden." : "Daten senden und empfangen.");
        std::snprintf(st.descTexts[kDescTimeout].data(), kDescTextSize,
                      "Timeoutzeit betr\xE4"
                      "gt %d ms.",
                      static_cast<int>(st.timeout));
        st.lastMode = para.Mode;
        const bool digit = reserve && *reserve >= '0' && *reserve <= '9';
        st.wiederholungsrate = digit ? static_cast<std::uint32_t>(*reserve - '0') : 2;
        std::snprintf(st.descTexts[kDescRepetitions].data(), kDescTextSize,
                      "Wiederholungsrate = %d .", static_cast<int>(st.wiederholungsrate));
    }

    if (trace::Enabled()) {
        trace::Clear();
        trace::Appendf("%s\nFunktion InitSchicht2:  Returnwert  =  %s\n", kStars,
                       ResultText(ResultTable::InitSchicht2, result));
        trace::Emit();
        const auto& t = st.descTexts;
        trace::Clear();
        trace::Appendf("Parameter:\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n", t[0].data(),
                       t[1].data(), t[2].data(), t[3].data(), t[4].data(), t[5].data(), t[6].data(),
                       t[7].data(), t[kDescSendMode].data(), t[kDescRepetitions].data(),
                       t[kDescTimeout].data(), kStars);
        trace::Emit();
    }
    return result;
}

}  // namespace

}  // namespace kolvex

extern "C" {

int32_t InitSchicht2(const InitPara* para, const char* Reserve) {
    // 256 is the function's only failure result.
    if (para == nullptr) return 256;
    return kolvex::Boundary(int32_t{256}, [&] { return kolvex::InitSchicht2Body(*para, Reserve); });
}

int32_t GetDLLVersion(void) {
    return kolvex::kVersion;
}

}  // extern "C"
