#include "rfc2217_settings.hpp"

namespace platform::network::rfc2217 {

namespace {

using telnet::ComPortCommand;
namespace tv = telnet::value;

std::uint8_t ParityValue(Parity p) {
    static constexpr std::uint8_t kValues[] = {tv::kParityNone, tv::kParityOdd, tv::kParityEven,
                                               tv::kParityMark, tv::kParitySpace};
    return kValues[static_cast<int>(p)];
}

std::uint8_t StopValue(StopBits s) {
    static constexpr std::uint8_t kValues[] = {tv::kStopOne, tv::kStopOneAndHalf, tv::kStopTwo};
    return kValues[static_cast<int>(s)];
}

}  // namespace

std::optional<Slot> SlotOf(const telnet::ComPortReply& r) {
    switch (r.command) {
        case ComPortCommand::SetBaudRate:
            return Slot::Baud;
        case ComPortCommand::SetDataSize:
            return Slot::DataSize;
        case ComPortCommand::SetParity:
            return Slot::Parity;
        case ComPortCommand::SetStopSize:
            return Slot::StopSize;
        case ComPortCommand::PurgeData:
            return Slot::Purge;
        case ComPortCommand::SetControl:
            if (r.value.empty()) return std::nullopt;
            if (r.value[0] >= 4 && r.value[0] <= 6) return Slot::Break;
            if (r.value[0] >= 7 && r.value[0] <= 9) return Slot::Dtr;
            if (r.value[0] >= 10 && r.value[0] <= 12) return Slot::Rts;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

bool Optional(Slot slot) {
    return slot == Slot::Dtr || slot == Slot::Rts || slot == Slot::Break || slot == Slot::Purge;
}

std::vector<Ask> SettingsAsks(const LineSettings& s, const std::optional<LineSettings>& was) {
    const bool all = !was.has_value();
    const LineSettings before = was.value_or(LineSettings{});
    std::vector<Ask> asks;
    const auto ask = [&](Slot slot, ComPortCommand c, telnet::Bytes value) {
        asks.push_back(Ask{slot, telnet::ComPortRequest(c, value), std::move(value)});
    };
    if (all || s.baudRate != before.baudRate)
        ask(Slot::Baud, ComPortCommand::SetBaudRate, telnet::BaudValue(s.baudRate));
    if (all || s.dataBits != before.dataBits)
        ask(Slot::DataSize, ComPortCommand::SetDataSize, {s.dataBits});
    if (all || s.parity != before.parity)
        ask(Slot::Parity, ComPortCommand::SetParity, {ParityValue(s.parity)});
    if (all || s.stopBits != before.stopBits)
        ask(Slot::StopSize, ComPortCommand::SetStopSize, {StopValue(s.stopBits)});
    if (all || s.dtr != before.dtr)
        ask(Slot::Dtr, ComPortCommand::SetControl, {s.dtr ? tv::kDtrOn : tv::kDtrOff});
    if (all || s.rts != before.rts)
        ask(Slot::Rts, ComPortCommand::SetControl, {s.rts ? tv::kRtsOn : tv::kRtsOff});
    return asks;
}

Ask ControlAsk(Slot slot, ComPortCommand command, std::uint8_t value) {
    return Ask{slot, telnet::ComPortRequest(command, {&value, 1}), {value}};
}

std::string Describe(Slot slot, const LineSettings& s) {
    static constexpr const char* kParity[] = {"no", "odd", "even", "mark", "space"};
    static constexpr const char* kStop[] = {"1 stop bit", "1.5 stop bits", "2 stop bits"};
    switch (slot) {
        case Slot::Baud:
            return std::to_string(s.baudRate) + " baud";
        case Slot::DataSize:
            return std::to_string(s.dataBits) + " data bits";
        case Slot::Parity:
            return std::string(kParity[static_cast<int>(s.parity)]) + " parity";
        case Slot::StopSize:
            return kStop[static_cast<int>(s.stopBits)];
        default:
            return "the setting";
    }
}

}  // namespace platform::network::rfc2217
