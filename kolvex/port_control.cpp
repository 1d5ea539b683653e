// Port set-up and read-out head / opto line control: InitCom, CloseCom, GetCommHnd, SetKopfOn,
// SetKopfOff, SetStLeitOff, SwitchOpto, SendOptoHeader, delaytime.

#include <array>
#include <cstdint>
#include <string>

#include "Kolvex.h"
#include "port.hpp"
#include "settings_text.hpp"
#include "state.hpp"
#include "trace.hpp"

namespace kolvex {

namespace {

constexpr char kStars[] = "********************************";

// Parity and stop bits print as the numeric codes of ComPara, which the enumerations follow.
int ParityCode(const platform::LineSettings& s) {
    return static_cast<int>(s.parity);
}
int StopCode(const platform::LineSettings& s) {
    return static_cast<int>(s.stopBits);
}

std::int32_t InitComBody(const ComPara& para, const char* reserve) {
    auto& st = State();
    trace::Outputf(
        "\nInitCom() aufgerufen! Parameter:\n  ComPara.ComPort=%ld\n  ComPara.BaudRate=%ld\n"
        "  ComPara.ByteSize=%ld\n  ComPara.Parity=%ld\n  ComPara.StopBits=%ld\n",
        static_cast<long>(para.ComPort), static_cast<long>(para.BaudRate),
        static_cast<long>(para.ByteSize), static_cast<long>(para.Parity),
        static_cast<long>(para.StopBits));
    trace::Output("  Reserve=");
    trace::Output(reserve ? reserve : "<NULL>");
    trace::Output("\n");

    // Reopening drops the opto mode but keeps the head mode and an armed warm-up.
    port::Close();
    st.optoOn = false;
    st.optoHeader = false;

    char text[kSettingsTextSize];
    std::uint32_t rateOverride = 0;
    BuildSettingsText(para, text, rateOverride);

    std::int32_t result = 0;
    if (!port::Open(para.ComPort)) {
        result = 1;
    } else {
        st.settings = kZeroSettings;
        if (!platform::ParseSettingsText(text, platform::kLinkSettings, st.settings)) {
            port::NoteFailure(std::string(st.port->Path()) + ": the settings \"" + text +
                              "\" are not understood");
            port::Close();
            result = 2;
        } else {
            if (rateOverride != 0) st.settings.baudRate = rateOverride;
            if (st.auslesekopf && !st.warmupArmed)
                port::SetHeadOffLines(st.settings);
            else
                port::SetHeadOnLines(st.settings);
            if (!port::ApplySettings()) {
                port::Close();
                result = 4;
            }
        }
    }

    if (trace::Enabled()) {
        trace::Clear();
        trace::Appendf("%s\nFunktion Init Com:  Returnwert  =  %s\n", kStars,
                       ResultText(ResultTable::InitCom, result));
        trace::Appendf(
            "Portparameter: \nBaudrate=%d; ByteSize=%d; Parity=%d; StopBits=%d; \n"
            "AusleseKopf=%d;\n%s\n",
            static_cast<int>(st.settings.baudRate), static_cast<int>(st.settings.dataBits),
            ParityCode(st.settings), StopCode(st.settings), st.auslesekopf ? 1 : 0, kStars);
        trace::Emit();
    }
    return result;
}

std::int32_t CloseComBody() {
    auto& st = State();
    std::int32_t result = 0;
    port::SetBreak(false);
    if (st.auslesekopf) {
        // Sign the head off before the port goes.
        port::ReadSettings();
        port::Set300_7E1(st.settings);
        if (!port::ApplySettings()) result = 2;
        port::Discard();
        if (port::WriteBlock("/", 1) != 0) result = 3;
    }
    if (!port::Close()) result = 1;
    st.warmupArmed = false;
    st.auslesekopf = false;

    if (trace::Enabled()) {
        trace::Output("\n********************************");
        trace::Output("\nCloseComm aufgerufen\n");
        trace::Output("********************************\n");
    }
    return result;
}

// The result block shared by the head and line functions.
void TraceResult(const char* name, ResultTable table, std::int32_t result) {
    if (!trace::Enabled()) return;
    trace::Clear();
    trace::Appendf("%s\nFunktion %s:  Returnwert  =  %s\n\n%s\n", kStars, name,
                   ResultText(table, result), kStars);
    trace::Emit();
}

std::int32_t SetKopfOnBody(std::uint32_t warmupMs) {
    auto& st = State();
    if (st.optoOn) return -1;
    std::int32_t result;
    if (!port::IsOpen()) {
        st.warmupArmed = false;
        result = 1;
    } else {
        port::SetBreak(false);
        port::ReadSettings();
        port::SetHeadOnLines(st.settings);
        if (!port::ApplySettings()) {
            result = 2;
        } else {
            st.warmupMs = warmupMs;
            st.warmupStart = port::Now();
            st.auslesekopf = true;
            st.warmupArmed = true;
            result = 0;
        }
    }
    TraceResult("SetKopfOn", ResultTable::SetKopfOn, result);
    return result;
}

std::int32_t SetKopfOffBody() {
    auto& st = State();
    if (st.optoOn) return -1;
    std::int32_t result = 0;
    if (!st.auslesekopf) {
        // Only marks the head mode, so that the next InitCom opens head-off.
        st.warmupArmed = false;
        st.auslesekopf = true;
    } else if (!port::IsOpen()) {
        result = 1;
    } else {
        port::ReadSettings();
        port::Set300_7E1(st.settings);
        if (!port::ApplySettings()) result = 2;
        port::Discard();
        if (port::WriteBlock("/?!", 3) != 0) result = 3;
        // Covers the 100 ms the sign-off takes at 300 baud before the lines change.
        port::Delay(170);
        port::ReadSettings();
        port::SetHeadOffLines(st.settings);
        if (!port::ApplySettings()) result = 2;
        port::SetBreak(true);
        if (result == 0) st.warmupArmed = false;
    }
    if (trace::Enabled()) {
        trace::Clear();
        trace::Appendf("%s\nFunktion SetKopfOff (%d):  Returnwert  =  %s\n\n%s\n", kStars, 0,
                       ResultText(ResultTable::SetKopfOff, result), kStars);
        trace::Emit();
    }
    return result;
}

std::int32_t SetStLeitOffBody() {
    std::int32_t result = 0;
    if (!port::IsOpen()) {
        result = 1;
    } else {
        port::ReadSettings();
        port::SetHeadOffLines(State().settings);
        if (!port::ApplySettings()) result = 2;
        port::SetBreak(true);
    }
    TraceResult("SetStLeitOff", ResultTable::SetStLeitOff, result);
    return result;
}

std::int32_t SwitchOptoBody(std::int32_t mode) {
    auto& st = State();
    // No test for an open port: without one the settings change fails and gives 2.
    port::ReadSettings();
    st.settings.rts = mode != 0;
    const bool applied = port::ApplySettings();
    if (mode != 0) {
        st.optoOn = true;
        st.optoHeader = mode == 2;
        const std::int32_t result = applied ? 1 : 2;
        if (trace::Enabled()) {
            trace::Clear();
            if (mode == 2)
                trace::Append(
                    "********************************\nFunktion SwitchOpto on mit Header "
                    "ausgef\xFC"
                    "hrt\n\n*********************\n");
            else
                trace::Append(
                    "********************************\nFunktion SwitchOpto on ausgef\xFC"
                    "hrt\n\n********************************\n");
            trace::Emit();
        }
        return result;
    }
    // The header flag stays; it has no effect while opto is off.
    st.optoOn = false;
    const std::int32_t result = applied ? 0 : 2;
    if (trace::Enabled()) {
        trace::Clear();
        trace::Append(
            "********************************\nFunktion SwitchOpto off ausgef\xFC"
            "hrt \n\n*******************************\n");
        trace::Emit();
        TraceResult("SwitchOpto", ResultTable::SwitchOpto, result);
    }
    return result;
}

std::int32_t SendOptoHeaderBody() {
    auto& st = State();
    if (!st.optoOn) return 0;
    std::int32_t result = 0;
    port::ReadSettings();  // the record is the copy restored afterwards
    platform::LineSettings header = st.settings;
    header.baudRate = 300;
    header.dataBits = 8;
    header.parity = platform::Parity::None;
    header.stopBits = platform::StopBits::One;
    if (!port::Apply(header)) result = 2;
    port::Discard();
    std::array<std::uint8_t, 17> bytes;
    bytes.fill(0x55);
    if (port::WriteBlock(bytes.data(), bytes.size()) != 0) result = 3;
    // Covers the 567 ms the header takes at 300 baud.
    port::Delay(600);
    if (!port::ApplySettings()) return 2;
    if (trace::Enabled()) {
        trace::Clear();
        trace::Appendf("%s\nOpto Header gesendet\n\n%s\n", kStars, kStars);
        trace::Emit();
    }
    return result;
}

}  // namespace

}  // namespace kolvex

extern "C" {

int32_t InitCom(const ComPara* para, const char* Reserve) {
    if (para == nullptr) return 1;
    return kolvex::Boundary(int32_t{1}, [&] { return kolvex::InitComBody(*para, Reserve); });
}

int32_t CloseCom(int32_t) {
    return kolvex::Boundary(int32_t{1}, [] { return kolvex::CloseComBody(); });
}

int32_t GetCommHnd(void) {
    return kolvex::port::Handle();
}

int32_t SetKopfOn(uint32_t warmupMs) {
    return kolvex::Boundary(int32_t{2}, [&] { return kolvex::SetKopfOnBody(warmupMs); });
}

int32_t SetKopfOff(void) {
    return kolvex::Boundary(int32_t{2}, [] { return kolvex::SetKopfOffBody(); });
}

int32_t SetStLeitOff(void) {
    return kolvex::Boundary(int32_t{2}, [] { return kolvex::SetStLeitOffBody(); });
}

int32_t SwitchOpto(int32_t mode) {
    return kolvex::Boundary(int32_t{2}, [&] { return kolvex::SwitchOptoBody(mode); });
}

int32_t SendOptoHeader(void) {
    return kolvex::Boundary(int32_t{2}, [] { return kolvex::SendOptoHeaderBody(); });
}

uint32_t delaytime(uint32_t ms) {
    return kolvex::Boundary(uint32_t{0}, [&] { return kolvex::port::Delay(ms); });
}

}  // extern "C"
