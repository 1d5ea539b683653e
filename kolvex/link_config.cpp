// Link configuration: InitSchicht2 and GetDLLVersion.

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "Kolvex.h"
#include "link.hpp"
#include "operations.hpp"
#include "result_texts.hpp"
#include "results.hpp"

namespace kolvex::core {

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

void SetText(Link& link, DescText index, const char* text) {
    std::snprintf(link.config.descTexts[index].data(), kDescTextSize, "%s", text);
}

// Decodes bit n of mode into its flag and description text; returns the bit.
bool DecodeBit(Link& link, std::uint8_t mode, int n, bool& flag) {
    flag = (mode >> n) & 1;
    SetText(link, static_cast<DescText>(kDescBit0 + n), kBitTexts[n][flag ? 1 : 0]);
    return flag;
}

void TraceHeader(Link& link) {
    const std::tm now = link.LocalTimeNow();
    link.trace.Clear();
    link.trace.Appendf(
        "%s\nDLL Version : %d  %s\nTrace aktiv:  %02d.%02d.%02d - %02d:%02d:%02d\n"
        "Serielle Schnittstelle = %d (1 = Ein,0 = Aus)\n",
        kStars, kVersion, kChangeNote, now.tm_mday, now.tm_mon + 1, (now.tm_year + 1900) % 100,
        now.tm_hour, now.tm_min, now.tm_sec, link.port.IsOpen() ? 1 : 0);
    link.trace.Appendf(
        "Portparameter: \nBaudrate=%d; ByteSize=%d; Parity=%d;StopBits=%d\nAusleseKopf=%d\n%s\n",
        static_cast<int>(link.port.settings.baudRate),
        static_cast<int>(link.port.settings.dataBits), static_cast<int>(link.port.settings.parity),
        static_cast<int>(link.port.settings.stopBits), link.port.head.auslesekopf ? 1 : 0, kStars);
    link.trace.Emit();
}

// Decodes a changed Mode; false when bit 4 asks for Delayzeit without an open port.
bool DecodeMode(Link& link, std::uint8_t mode) {
    DecodeBit(link, mode, 0, link.config.quelmo);
    DecodeBit(link, mode, 1, link.config.iecOrder);
    DecodeBit(link, mode, 2, link.config.zvei);
    DecodeBit(link, mode, 3, link.config.transparent);

    link.config.delayOn = false;
    link.config.delayMs = 0;
    SetText(link, static_cast<DescText>(kDescBit0 + 4), kBitTexts[4][0]);
    if (mode & 0x10) {
        if (!link.port.IsOpen()) return false;  // no baud rate known
        link.config.delayOn = true;
        SetText(link, static_cast<DescText>(kDescBit0 + 4), kBitTexts[4][1]);
        link.config.delayMs = BitTimesMs(33, link.port.settings.baudRate);
    }

    if (DecodeBit(link, mode, 5, link.trace.on)) TraceHeader(link);
    DecodeBit(link, mode, 6, link.config.fcbAuto);
    DecodeBit(link, mode, 7, link.config.fcbSet);
    return true;
}

std::int32_t InitSchicht2Body(Link& link, const InitPara& para, const char* reserve) {
    link.trace.Outputf(
        "\nInitSchicht2() aufgerufen! Parameter:\n  InitPara.A_Feld=%d\n  InitPara.Mode=%d\n"
        "  InitPara.Timeout=%ld\n",
        para.A_Feld, para.Mode, static_cast<long>(para.Timeout));
    link.trace.Output("  Reserve=");
    link.trace.Output(reserve ? reserve : "<NULL>");
    link.trace.Output("\n");

    std::int32_t result = results::init_schicht2::kOk;
    if (para.Mode != link.config.lastMode && !DecodeMode(link, para.Mode)) {
        result = results::init_schicht2::kDelayWithoutPort;
    } else {
        link.config.timeout = para.Timeout;
        link.config.aFeld = para.A_Feld;
        link.config.sendOnly = para.A_Feld == 255 || para.Timeout == 0;
        SetText(link, kDescSendMode,
                link.config.sendOnly ? "Daten nur senden." : "Daten senden und empfangen.");
        std::snprintf(link.config.descTexts[kDescTimeout].data(), kDescTextSize,
                      "Timeoutzeit betr\xE4"
                      "gt %d ms.",
                      static_cast<int>(link.config.timeout));
        link.config.lastMode = para.Mode;
        const bool digit = reserve && *reserve >= '0' && *reserve <= '9';
        link.config.wiederholungsrate = digit ? static_cast<std::uint32_t>(*reserve - '0') : 2;
        std::snprintf(link.config.descTexts[kDescRepetitions].data(), kDescTextSize,
                      "Wiederholungsrate = %d .", static_cast<int>(link.config.wiederholungsrate));
    }

    if (link.trace.on) {
        link.trace.Clear();
        link.trace.Appendf("%s\nFunktion InitSchicht2:  Returnwert  =  %s\n", kStars,
                           ResultText(ResultTable::InitSchicht2, result));
        link.trace.Emit();
        const auto& t = link.config.descTexts;
        link.trace.Clear();
        link.trace.Appendf("Parameter:\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n",
                           t[0].data(), t[1].data(), t[2].data(), t[3].data(), t[4].data(),
                           t[5].data(), t[6].data(), t[7].data(), t[kDescSendMode].data(),
                           t[kDescRepetitions].data(), t[kDescTimeout].data(), kStars);
        link.trace.Emit();
    }
    return result;
}

}  // namespace

std::int32_t InitSchicht2(Link& link, const InitPara* para, const char* reserve) noexcept {
    // 256 is the function's only failure result.
    if (para == nullptr) return results::init_schicht2::kDelayWithoutPort;
    return Boundary(results::init_schicht2::kDelayWithoutPort,
                    [&] { return InitSchicht2Body(link, *para, reserve); });
}

}  // namespace kolvex::core
