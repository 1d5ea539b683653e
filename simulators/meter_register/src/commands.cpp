#include "commands.hpp"

#include <initializer_list>

#include "velmorif/register_commands.hpp"

namespace meter_register {

namespace {

namespace cmd = velmorif::command;

// A command's key: its command byte, or FD and the command byte.
Bytes Cmd(std::initializer_list<std::uint8_t> bytes) {
    Bytes key;
    for (std::uint8_t b : bytes) key += static_cast<char>(b);
    return key;
}

Answer Ok(Bytes payload = {}) {
    return {kOk, std::move(payload)};
}
const Answer kMalformed{kCannotExecute, {}};

std::uint8_t At(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint8_t>(bytes[i]);
}

void PutBigEndian(Bytes& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

Handler ReadText(Bytes RegisterState::*field) {
    return [field](RegisterState& s, std::string_view args) {
        return args.empty() ? Ok(s.*field) : kMalformed;
    };
}

// Set commands of the identity texts end with 00; the AMR digits do not.
Handler WriteText(Bytes RegisterState::*field, bool closingZero) {
    return [field, closingZero](RegisterState& s, std::string_view args) {
        if (closingZero) {
            if (args.empty() || args.back() != '\0') return kMalformed;
            args.remove_suffix(1);
        }
        s.*field = Bytes(args);
        return Ok();
    };
}

Handler ReadByte(std::uint8_t RegisterState::*field) {
    return [field](RegisterState& s, std::string_view args) {
        return args.empty() ? Ok(Bytes(1, static_cast<char>(s.*field))) : kMalformed;
    };
}

Handler WriteByte(std::uint8_t RegisterState::*field) {
    return [field](RegisterState& s, std::string_view args) {
        if (args.size() != 1) return kMalformed;
        s.*field = At(args, 0);
        return Ok();
    };
}

// The read sends the caller's current value as decimal text; the register ignores it.
Handler ReadCorrection(std::uint8_t RegisterState::*field) {
    return [field](RegisterState& s, std::string_view) {
        return Ok(Bytes(1, static_cast<char>(s.*field)));
    };
}

Answer ReadFactoryId(RegisterState& s, std::string_view args) {
    if (!args.empty()) return kMalformed;
    Bytes id = s.factoryId;
    if (id.size() < s.factoryIdWidth) id.resize(s.factoryIdWidth, '\0');
    return Ok(std::move(id));
}

Answer SealStatus(RegisterState& s, std::string_view args) {
    return args.empty() ? Ok(Bytes(1, s.sealOpen ? '\x01' : '\x00')) : kMalformed;
}

Answer CloseSeal(RegisterState& s, std::string_view args) {
    if (args != Cmd({cmd::kSealCloseArgument})) return kMalformed;
    s.sealOpen = false;
    return Ok();
}

Answer ReadVpr(RegisterState& s, std::string_view args) {
    if (!args.empty()) return kMalformed;
    Bytes out;
    PutBigEndian(out, s.vpr, 4);
    out += static_cast<char>(s.meterSize);
    return Ok(std::move(out));
}

// FD 03, 4 VPR bytes, meter size, 00.
Answer WriteVpr(RegisterState& s, std::string_view args) {
    if (args.size() != 6 || args[5] != '\0') return kMalformed;
    s.vpr = static_cast<std::uint32_t>(At(args, 0)) << 24 | At(args, 1) << 16 | At(args, 2) << 8 |
            At(args, 3);
    s.meterSize = At(args, 4);
    return Ok();
}

Answer ReadAngle(RegisterState& s, std::string_view args) {
    if (args != Cmd({cmd::kDisplayAngle})) return kMalformed;
    Bytes out = Cmd({cmd::kDisplayAngle});
    PutBigEndian(out, s.angle, 2);
    return Ok(std::move(out));
}

Answer ReadTestRecord(RegisterState& s, std::string_view args) {
    if (!args.empty()) return kMalformed;
    const TestRecord& r = s.testRecord;
    Bytes out;
    PutBigEndian(out, r.volume, 8);
    out += static_cast<char>(r.exponent);
    out += static_cast<char>(r.unit);
    PutBigEndian(out, r.ticks, 4);
    if (r.clockExponent) out += static_cast<char>(*r.clockExponent);
    return Ok(std::move(out));
}

Answer TestMode(RegisterState& s, std::string_view args) {
    if (args.size() != 1 || At(args, 0) > cmd::kTestModeStart) return kMalformed;
    s.testMode = At(args, 0) == cmd::kTestModeStart;
    return Ok();
}

}  // namespace

void DefineStandardCommands(Register& reg) {
    // The clock commands need the register's time source, the rest only the state.
    const Handler readClock = [&reg](RegisterState&, std::string_view args) {
        return args == Cmd({cmd::kGetDateTimeArgument}) ? Ok(reg.ClockDigits()) : kMalformed;
    };
    const Handler setClock = [&reg](RegisterState&, std::string_view args) {
        if (args.size() != 15 || args.back() != '\0') return kMalformed;
        return reg.SetClock(args.substr(0, 14)) ? Ok() : kMalformed;
    };

    const std::initializer_list<std::pair<Bytes, Handler>> table = {
        {Cmd({cmd::kGetFactoryID}), ReadFactoryId},
        {Cmd({cmd::kSetFactoryID}), WriteText(&RegisterState::factoryId, true)},
        {Cmd({cmd::kGetMeterID}), ReadText(&RegisterState::meterId)},
        {Cmd({cmd::kSetMeterID}), WriteText(&RegisterState::meterId, true)},
        {Cmd({cmd::kGetText}), ReadText(&RegisterState::text)},
        {Cmd({cmd::kSetText}), WriteText(&RegisterState::text, true)},
        {Cmd({cmd::kGetAMRdigits}), ReadText(&RegisterState::amrDigits)},
        {Cmd({cmd::kSetAMRdigits}), WriteText(&RegisterState::amrDigits, false)},
        {Cmd({cmd::kGetIndexUnit}), ReadByte(&RegisterState::indexUnit)},
        {Cmd({cmd::kSetIndexUnit}), WriteByte(&RegisterState::indexUnit)},
        {Cmd({cmd::kPrefix, cmd::kGetSealStatus}), SealStatus},
        {Cmd({cmd::kPrefix, cmd::kSealClose}), CloseSeal},
        {Cmd({cmd::kPrefix, cmd::kGetMetersizeVPRin}), ReadVpr},
        {Cmd({cmd::kPrefix, cmd::kSetMetersizeVPRin}), WriteVpr},
        {Cmd({cmd::kPrefix, cmd::kGetFactoryCorrection}),
         ReadCorrection(&RegisterState::factoryCorrection)},
        {Cmd({cmd::kPrefix, cmd::kSetFactoryCorrection}),
         WriteByte(&RegisterState::factoryCorrection)},
        {Cmd({cmd::kPrefix, cmd::kGetFieldcorrection}),
         ReadCorrection(&RegisterState::fieldCorrection)},
        {Cmd({cmd::kPrefix, cmd::kSetFieldcorrection}), WriteByte(&RegisterState::fieldCorrection)},
        {Cmd({cmd::kPrefix, cmd::kGetPulseOutput}), ReadByte(&RegisterState::pulseOutput)},
        {Cmd({cmd::kPrefix, cmd::kSetPulseOutput}), WriteByte(&RegisterState::pulseOutput)},
        {Cmd({cmd::kPrefix, cmd::kGetDateTime}), readClock},
        {Cmd({cmd::kPrefix, cmd::kSetDateTime}), setClock},
        {Cmd({cmd::kPrefix, cmd::kGetAngle}), ReadAngle},
        {Cmd({cmd::kPrefix, cmd::kGetDisplayMode}), ReadByte(&RegisterState::displayMode)},
        {Cmd({cmd::kPrefix, cmd::kSetDisplayMode}), WriteByte(&RegisterState::displayMode)},
        {Cmd({cmd::kPrefix, cmd::kReadTestRecord}), ReadTestRecord},
        {Cmd({cmd::kPrefix, cmd::kTestMode}), TestMode},
    };
    for (const auto& [command, handler] : table) reg.Define(command, handler);
}

}  // namespace meter_register
