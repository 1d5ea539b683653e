// Port set-up and read-out head / opto line control: InitCom, CloseCom, GetCommHnd, SetKopfOn,
// SetKopfOff, SetStLeitOff, SwitchOpto, SendOptoHeader, delaytime.

#include <array>
#include <cstdint>
#include <string>

#include "Kolvex.h"
#include "link.hpp"
#include "operations.hpp"
#include "result_texts.hpp"
#include "results.hpp"
#include "settings_text.hpp"
#include "timings.hpp"

namespace kolvex::core {

namespace {

namespace head = results::head;

constexpr char kStars[] = "********************************";

using timings::kOptoHeaderByte;
using timings::kOptoHeaderLength;

// Line states of the read-out head; only the DTR and RTS entries change.
void SetHeadOnLines(platform::LineSettings& s) {
    // InitCom also picks these states when no head mode is set. Only the record changes here; the
    // port gets it with the caller's ApplySettings.
    s.dtr = true;
    s.rts = false;
}

void SetHeadOffLines(platform::LineSettings& s) {
    s.dtr = false;
    s.rts = true;
}

// The read-out head's sign-off settings: 300 baud, 7 data bits, even parity, one stop bit.
void Set300_7E1(platform::LineSettings& s) {
    // DTR and RTS stay as they are in the record, so the sign-off changes the character format
    // without switching the head's lines.
    s.baudRate = timings::kHeadSignOffBaud;
    s.dataBits = 7;
    s.parity = platform::Parity::Even;
    s.stopBits = platform::StopBits::One;
}

// Parity and stop bits print as the numeric codes of ComPara, which the enumerations follow.
int ParityCode(const platform::LineSettings& s) {
    return static_cast<int>(s.parity);
}
int StopCode(const platform::LineSettings& s) {
    return static_cast<int>(s.stopBits);
}

// InitCom, and OpenPort when name is set: the device of that name in place of port ComPort's.
std::int32_t InitComBody(Link& link, const ComPara& para, const char* reserve,
                         const char* name = nullptr) {
    // A created link's trace names the port it is about to open.
    if (link.trace.Labelled()) {
        const std::string path = name ? name : platform::DevicePathForPort(para.ComPort);
        link.trace.SetLabel(path.empty() ? "COM" + std::to_string(para.ComPort) : path);
    }

    // One output each, as the process-wide link writes them.
    if (name) {
        link.trace.Outputf(
            "\nOpenPort() aufgerufen! Parameter:\n  Port=%s\n  ComPara.BaudRate=%ld\n"
            "  ComPara.ByteSize=%ld\n  ComPara.Parity=%ld\n  ComPara.StopBits=%ld\n",
            name, static_cast<long>(para.BaudRate), static_cast<long>(para.ByteSize),
            static_cast<long>(para.Parity), static_cast<long>(para.StopBits));
    } else {
        link.trace.Outputf(
            "\nInitCom() aufgerufen! Parameter:\n  ComPara.ComPort=%ld\n  ComPara.BaudRate=%ld\n"
            "  ComPara.ByteSize=%ld\n  ComPara.Parity=%ld\n  ComPara.StopBits=%ld\n",
            static_cast<long>(para.ComPort), static_cast<long>(para.BaudRate),
            static_cast<long>(para.ByteSize), static_cast<long>(para.Parity),
            static_cast<long>(para.StopBits));
    }
    link.trace.Output("  Reserve=");
    link.trace.Output(reserve ? reserve : "<NULL>");
    link.trace.Output("\n");

    // Reopening drops the opto mode but keeps the head mode and an armed warm-up.
    link.port.Close();
    link.port.head.optoOn = false;
    link.port.head.optoHeader = false;

    char text[kSettingsTextSize];
    std::uint32_t rateOverride = 0;
    BuildSettingsText(para, text, rateOverride);

    namespace r = results::init_com;
    std::int32_t result = r::kOk;
    if (!(name ? link.port.Open(std::string_view(name)) : link.port.Open(para.ComPort))) {
        result = r::kOpenFailed;
    } else {
        link.port.settings = kZeroSettings;
        if (!platform::ParseSettingsText(text, platform::kLinkSettings, link.port.settings)) {
            link.port.NoteFailure(std::string(link.port.Path()) + ": the settings \"" + text +
                                  "\" are not understood");
            link.port.Close();
            result = r::kSettingsRefused;
        } else {
            if (rateOverride != 0) link.port.settings.baudRate = rateOverride;
            if (link.port.head.auslesekopf && !link.port.head.warmupArmed)
                SetHeadOffLines(link.port.settings);
            else
                SetHeadOnLines(link.port.settings);
            if (!link.port.ApplySettings()) {
                link.port.Close();
                result = r::kApplyFailed;
            }
        }
    }

    if (link.trace.on) {
        link.trace.Clear();
        link.trace.Appendf("%s\nFunktion Init Com:  Returnwert  =  %s\n", kStars,
                           ResultText(ResultTable::InitCom, result));
        link.trace.Appendf(
            "Portparameter: \nBaudrate=%d; ByteSize=%d; Parity=%d; StopBits=%d; \n"
            "AusleseKopf=%d;\n%s\n",
            static_cast<int>(link.port.settings.baudRate),
            static_cast<int>(link.port.settings.dataBits), ParityCode(link.port.settings),
            StopCode(link.port.settings), link.port.head.auslesekopf ? 1 : 0, kStars);
        link.trace.Emit();
    }
    return result;
}

// Signs off a head if head mode is set, then closes the port whatever failed before. One result is
// kept and the latest failure wins: refused settings give 2, a failed write after them turns that
// into 3, and a failed close turns either into 1.
std::int32_t CloseComBody(Link& link) {
    namespace r = results::close_com;
    std::int32_t result = r::kOk;
    // SetKopfOff and SetStLeitOff end with the break on. It has to be released first, because a
    // line held in break carries no characters and the sign-off could not go out.
    link.port.SetBreak(false);
    if (link.port.head.auslesekopf) {
        // Sign the head off before the port goes.
        link.port.ReadSettings();
        Set300_7E1(link.port.settings);
        if (!link.port.ApplySettings()) result = r::kSignOffSettings;
        link.port.Discard();
        if (link.port.WriteBlock("/", 1) != 0) result = r::kSignOffWrite;
    }
    if (!link.port.Close()) result = r::kCloseFailed;
    // Both flags fall even when the sign-off or the close failed, so the next InitCom starts with
    // the head-on lines unless SetKopfOn or SetKopfOff is called in between.
    link.port.head.warmupArmed = false;
    link.port.head.auslesekopf = false;

    if (link.trace.on) {
        link.trace.Output("\n********************************");
        link.trace.Output("\nCloseComm aufgerufen\n");
        link.trace.Output("********************************\n");
    }
    return result;
}

// The result block shared by the head and line functions.
void TraceResult(Link& link, const char* name, ResultTable table, std::int32_t result) {
    if (!link.trace.on) return;
    link.trace.Clear();
    // A result without a row prints as empty text after the equals sign.
    link.trace.Appendf("%s\nFunktion %s:  Returnwert  =  %s\n\n%s\n", kStars, name,
                       ResultText(table, result), kStars);
    link.trace.Emit();
}

// Switches the head's lines on and starts the warm-up period. While opto mode is on it returns -1
// at once, with no trace and no change.
std::int32_t SetKopfOnBody(Link& link, std::uint32_t warmupMs) {
    if (link.port.head.optoOn) return head::kOptoOn;
    std::int32_t result;
    if (!link.port.IsOpen()) {
        link.port.head.warmupArmed = false;
        result = head::kNoPort;
    } else {
        // Undoes the break that SetKopfOff or SetStLeitOff left on the line.
        link.port.SetBreak(false);
        link.port.ReadSettings();
        SetHeadOnLines(link.port.settings);
        if (!link.port.ApplySettings()) {
            result = head::kSettings;
        } else {
            // Start and length of the warm-up are only recorded; nothing waits here. They are set
            // after the settings took effect, so a refused change leaves the earlier head state as
            // it was.
            link.port.head.warmupMs = warmupMs;
            link.port.head.warmupStart = link.port.Now();
            link.port.head.auslesekopf = true;
            link.port.head.warmupArmed = true;
            result = head::kOk;
        }
    }
    TraceResult(link, "SetKopfOn", ResultTable::SetKopfOn, result);
    return result;
}

// Works in two stages. Without head mode it sets the mode, touches no line and returns 0, even on
// an open port. With head mode and an open port it sends the sign-off, switches the lines off and
// sets the break.
std::int32_t SetKopfOffBody(Link& link) {
    if (link.port.head.optoOn) return head::kOptoOn;
    std::int32_t result = head::kOk;
    if (!link.port.head.auslesekopf) {
        // Only marks the head mode, so that the next InitCom opens head-off.
        link.port.head.warmupArmed = false;
        link.port.head.auslesekopf = true;
    } else if (!link.port.IsOpen()) {
        result = head::kNoPort;
    } else {
        link.port.ReadSettings();
        Set300_7E1(link.port.settings);
        // A failure does not end the sequence; each later step still runs and may replace the
        // result. If the settings fail here and the write fails too, 3 is returned, unless the
        // line change below fails and makes it 2 again.
        if (!link.port.ApplySettings()) result = head::kSettings;
        link.port.Discard();
        if (link.port.WriteBlock("/?!", 3) != 0) result = head::kWrite;
        // The write may return before the characters have left the UART, so the lines must not
        // change yet. The three characters need 100 ms of these 170.
        link.port.Delay(timings::kHeadSignOffWaitMs);
        link.port.ReadSettings();
        SetHeadOffLines(link.port.settings);
        if (!link.port.ApplySettings()) result = head::kSettings;
        // The break comes last, since it would cut off the sign-off if it were set earlier.
        link.port.SetBreak(true);
        // After a failure the warm-up stays armed, so a following InitCom opens with the head-on
        // lines instead of head-off.
        if (result == head::kOk) link.port.head.warmupArmed = false;
    }
    if (link.trace.on) {
        link.trace.Clear();
        link.trace.Appendf("%s\nFunktion SetKopfOff (%d):  Returnwert  =  %s\n\n%s\n", kStars, 0,
                           ResultText(ResultTable::SetKopfOff, result), kStars);
        link.trace.Emit();
    }
    return result;
}

// Drops the lines and sets the break without sending a sign-off. Unlike SetKopfOff it does not
// test for opto mode and leaves the head flags alone, so a later InitCom is not affected by it.
std::int32_t SetStLeitOffBody(Link& link) {
    std::int32_t result = head::kOk;
    if (!link.port.IsOpen()) {
        result = head::kNoPort;
    } else {
        link.port.ReadSettings();
        SetHeadOffLines(link.port.settings);
        if (!link.port.ApplySettings()) result = head::kSettings;
        // The break is set even if the line change was refused; the result still reports 2.
        link.port.SetBreak(true);
    }
    TraceResult(link, "SetStLeitOff", ResultTable::SetStLeitOff, result);
    return result;
}

// Any mode other than 0 turns opto on, and 2 also asks for the header. Only RTS is changed.
std::int32_t SwitchOptoBody(Link& link, std::int32_t mode) {
    namespace r = results::switch_opto;
    // No test for an open port: without one the settings change fails and gives 2.
    link.port.ReadSettings();
    link.port.settings.rts = mode != 0;
    const bool applied = link.port.ApplySettings();
    if (mode != 0) {
        // The flag is set even when the settings were refused, so after a result of 2 SetKopfOn
        // and SetKopfOff still return -1 until opto is switched off or InitCom runs.
        link.port.head.optoOn = true;
        link.port.head.optoHeader = mode == 2;
        const std::int32_t result = applied ? r::kOn : r::kSettings;
        if (link.trace.on) {
            link.trace.Clear();
            if (mode == 2)
                link.trace.Append(
                    "********************************\nFunktion SwitchOpto on mit Header "
                    "ausgef\xFC"
                    "hrt\n\n*********************\n");
            else
                link.trace.Append(
                    "********************************\nFunktion SwitchOpto on ausgef\xFC"
                    "hrt\n\n********************************\n");
            link.trace.Emit();
        }
        return result;
    }
    // The header flag stays; it has no effect while opto is off.
    link.port.head.optoOn = false;
    const std::int32_t result = applied ? r::kOff : r::kSettings;
    if (link.trace.on) {
        link.trace.Clear();
        link.trace.Append(
            "********************************\nFunktion SwitchOpto off ausgef\xFC"
            "hrt \n\n*******************************\n");
        link.trace.Emit();
        // Switching off adds a second block with the result row, such as "0 Opto aus"; switching
        // on writes a single block.
        TraceResult(link, "SwitchOpto", ResultTable::SwitchOpto, result);
    }
    return result;
}

// Sends the header at its own rate and format, then puts the link's settings back. With opto off
// it sends nothing and returns 0. The optoHeader flag is not tested here.
std::int32_t SendOptoHeaderBody(Link& link) {
    namespace r = results::opto_header;
    if (!link.port.head.optoOn) return r::kOk;
    std::int32_t result = r::kOk;
    link.port.ReadSettings();  // the record is the copy restored afterwards
    platform::LineSettings header = link.port.settings;
    header.baudRate = timings::kOptoHeaderBaud;
    header.dataBits = 8;
    header.parity = platform::Parity::None;
    header.stopBits = platform::StopBits::One;
    // The temporary copy is applied, not the record, which must keep the link's settings for the
    // restore. A refusal is noted, but the bytes are still written.
    if (!link.port.Apply(header)) result = r::kSettings;
    link.port.Discard();
    std::array<std::uint8_t, kOptoHeaderLength> bytes;
    // With the start bit 0 and the stop bit 1 around it, 0x55 sent lowest bit first gives
    // 0101010101, so the level changes at every bit across all 17 bytes.
    bytes.fill(kOptoHeaderByte);
    if (link.port.WriteBlock(bytes.data(), bytes.size()) != 0) result = r::kWrite;
    // Restoring the rate before the last byte has left would garble the rest of the header.
    link.port.Delay(timings::kOptoHeaderWaitMs);
    // A failed restore outranks a failed write: it returns 2 even if 3 was noted, and skips the
    // trace.
    if (!link.port.ApplySettings()) return r::kSettings;
    if (link.trace.on) {
        link.trace.Clear();
        link.trace.Appendf("%s\nOpto Header gesendet\n\n%s\n", kStars, kStars);
        link.trace.Emit();
    }
    return result;
}

}  // namespace

std::int32_t InitCom(Link& link, const ComPara* para, const char* reserve) noexcept {
    // A null para is answered with 1 before anything is closed or traced, so a port that is open
    // stays open.
    if (para == nullptr) return results::init_com::kOpenFailed;
    return Boundary(results::init_com::kOpenFailed,
                    [&] { return InitComBody(link, *para, reserve); });
}

std::int32_t OpenPort(Link& link, const char* name, const ComPara* para,
                      const char* reserve) noexcept {
    if (name == nullptr || *name == 0 || para == nullptr) return results::kBadArgument;
    return Boundary(results::init_com::kOpenFailed,
                    [&] { return InitComBody(link, *para, reserve, name); });
}

std::int32_t CloseCom(Link& link) noexcept {
    return Boundary(results::close_com::kCloseFailed, [&] { return CloseComBody(link); });
}

std::int32_t GetCommHnd(Link& link) noexcept {
    return link.port.Handle();
}

std::int32_t SetKopfOn(Link& link, std::uint32_t warmupMs) noexcept {
    return Boundary(results::head::kSettings, [&] { return SetKopfOnBody(link, warmupMs); });
}

std::int32_t SetKopfOff(Link& link) noexcept {
    return Boundary(results::head::kSettings, [&] { return SetKopfOffBody(link); });
}

std::int32_t SetStLeitOff(Link& link) noexcept {
    return Boundary(results::head::kSettings, [&] { return SetStLeitOffBody(link); });
}

std::int32_t SwitchOpto(Link& link, std::int32_t mode) noexcept {
    return Boundary(results::switch_opto::kSettings, [&] { return SwitchOptoBody(link, mode); });
}

std::int32_t SendOptoHeader(Link& link) noexcept {
    return Boundary(results::opto_header::kSettings, [&] { return SendOptoHeaderBody(link); });
}

// Waits through the port's Delay, as the sign-off and the header do, and hands back the figure
// Delay returns.
std::uint32_t Delaytime(Link& link, std::uint32_t ms) noexcept {
    return Boundary(std::uint32_t{0}, [&] { return link.port.Delay(ms); });
}

}  // namespace kolvex::core
