#include "commands.hpp"

#include <initializer_list>

namespace meter_register {

namespace {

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
    if (args != Cmd({0x01})) return kMalformed;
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
    if (args != Cmd({0x06})) return kMalformed;
    Bytes out = Cmd({0x06});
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
    if (args.size() != 1 || At(args, 0) > 1) return kMalformed;
    s.testMode = At(args, 0) == 1;
    return Ok();
}

}  // namespace

void DefineStandardCommands(Register& reg) {
    // The clock commands need the register's time source, the rest only the state.
    const Handler readClock = [&reg](RegisterState&, std::string_view args) {
        return args == "\r" ? Ok(reg.ClockDigits()) : kMalformed;
    };
    const Handler setClock = [&reg](RegisterState&, std::string_view args) {
        if (args.size() != 15 || args.back() != '\0') return kMalformed;
        return reg.SetClock(args.substr(0, 14)) ? Ok() : kMalformed;
    };

    const std::initializer_list<std::pair<Bytes, Handler>> table = {
        {Cmd({0x01}), ReadFactoryId},
        {Cmd({0x02}), WriteText(&RegisterState::factoryId, true)},
        {Cmd({0x03}), ReadText(&RegisterState::meterId)},
        {Cmd({0x04}), WriteText(&RegisterState::meterId, true)},
        {Cmd({0x07}), ReadText(&RegisterState::text)},
        {Cmd({0x08}), WriteText(&RegisterState::text, true)},
        {Cmd({0x09}), ReadText(&RegisterState::amrDigits)},
        {Cmd({0x0A}), WriteText(&RegisterState::amrDigits, false)},
        {Cmd({0x0B}), ReadByte(&RegisterState::indexUnit)},
        {Cmd({0x0C}), WriteByte(&RegisterState::indexUnit)},
        {Cmd({0xFD, 0x00}), SealStatus},
        {Cmd({0xFD, 0x01}), CloseSeal},
        {Cmd({0xFD, 0x02}), ReadVpr},
        {Cmd({0xFD, 0x03}), WriteVpr},
        {Cmd({0xFD, 0x08}), ReadCorrection(&RegisterState::factoryCorrection)},
        {Cmd({0xFD, 0x09}), WriteByte(&RegisterState::factoryCorrection)},
        {Cmd({0xFD, 0x0A}), ReadCorrection(&RegisterState::fieldCorrection)},
        {Cmd({0xFD, 0x0B}), WriteByte(&RegisterState::fieldCorrection)},
        {Cmd({0xFD, 0x0E}), ReadByte(&RegisterState::pulseOutput)},
        {Cmd({0xFD, 0x0F}), WriteByte(&RegisterState::pulseOutput)},
        {Cmd({0xFD, 0x10}), readClock},
        {Cmd({0xFD, 0x11}), setClock},
        {Cmd({0xFD, 0x12}), ReadAngle},
        {Cmd({0xFD, 0x14}), ReadByte(&RegisterState::displayMode)},
        {Cmd({0xFD, 0x15}), WriteByte(&RegisterState::displayMode)},
        {Cmd({0xFD, 0x1A}), ReadTestRecord},
        {Cmd({0xFD, 0x1B}), TestMode},
    };
    for (const auto& [command, handler] : table) reg.Define(command, handler);
}

}  // namespace meter_register
