// Clock, index unit and metrology settings of the meter register.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "automation_date.hpp"
#include "payload.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/codec.hpp"
#include "velmorif/register_commands.hpp"
#include "velmorif/result_codes.hpp"

namespace velmorif {
namespace {

// Correction values travel as a signed count of tenths in one byte.
constexpr double kCorrectionLimit = 12.7;

// Rounds to nearest, ties to even, after checking that the rounded value fits a Long: a value
// that does not, NaN and infinities included, is the overflow error.
Long RoundToLong(double value, const char* what) {
    // Exactly the doubles whose tie-to-even rounding lies in [-2^31, 2^31 - 1].
    if (!(value >= -2147483648.5 && value < 2147483647.5)) {
        throw Error(errnum::kOverflow, "Overflow: " + std::string(what) +
                                           (std::isfinite(value) ? " does not fit a 32-bit integer"
                                                                 : " is not a finite number"));
    }
    return static_cast<Long>(std::nearbyint(value));
}

std::string DecimalText(double value) {
    if (value == 0) return "0";  // -0 as well: a zero is always the single character 0
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

// One piece of the clock digits as a number; the meter sends ASCII digits only.
int ClockPiece(const std::string& reply, std::size_t pos, std::size_t len, const char* name) {
    const std::string piece = Field(reply, pos, len);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) {
        throw Error(errnum::kTypeMismatch, std::string("Type mismatch: the clock reply's ") + name +
                                               " is not a decimal number");
    }
    return std::atoi(piece.c_str());
}

}  // namespace

Long Interface::GetIndexUnit(VELMORIF_EINHEIT& byteEinheit) {
    std::string reply;
    const Long result = SendCmd(Payload({command::kGetIndexUnit}), reply);
    // Written whatever the result: no reply reads as M3.
    byteEinheit = static_cast<VELMORIF_EINHEIT>(reply.empty() ? 0 : ByteAt(reply, 0));
    return result;
}

Long Interface::SetIndexUnit(const VELMORIF_EINHEIT& byteEinheit) {
    const Long unit = byteEinheit;
    if (unit < 0 || unit > 255) {
        throw Error(errnum::kInvalidArgument, "Invalid procedure call or argument: index unit " +
                                                  std::to_string(unit) + " does not fit one byte");
    }
    std::string reply;
    return SendCmd(Payload({command::kSetIndexUnit, static_cast<Byte>(unit)}), reply);
}

Long Interface::GetDateTime(DATE& DateTime) {
    std::string reply;
    // The extra CR belongs to the command itself, before the frame's own CR.
    const Long result =
        SendCmd(Prefixed(command::kGetDateTime, {command::kGetDateTimeArgument}), reply);
    if (result != results::kOk) return result;
    const int year = ClockPiece(reply, 0, 4, "year");
    const int month = ClockPiece(reply, 4, 2, "month");
    const int day = ClockPiece(reply, 6, 2, "day");
    const int hour = ClockPiece(reply, 8, 2, "hour");
    const int minute = ClockPiece(reply, 10, 2, "minute");
    const int second = ClockPiece(reply, 12, 2, "second");
    DateTime = DateFromParts(year, month, day, hour, minute, second);
    return results::kOk;
}

Long Interface::SetDateTime(const DATE& DateTime) {
    std::string payload = Prefixed(command::kSetDateTime);
    payload += ClockDigits(DateTime);
    payload.push_back('\0');
    std::string reply;
    return SendCmd(payload, reply);
}

Long Interface::GetMetersizeVPRin(double& VPR_in, Byte& Metersize) {
    std::string reply;
    const Long result = SendCmd(Prefixed(command::kGetMetersizeVPRin), reply);
    if (result != results::kOk) return result;
    // The VPR value is written from whatever bytes came, even when the size byte is missing.
    VPR_in = BytesToNumber(Field(reply, 0, 4), 2, std::string());
    if (reply.size() < 5) {
        throw Error(errnum::kInvalidArgument,
                    "Invalid procedure call or argument: the meter size reply has " +
                        std::to_string(reply.size()) + " bytes, not 5");
    }
    Metersize = ByteAt(reply, 4);
    return results::kOk;
}

Long Interface::SetMetersizeVPRin(double VPR_in, Byte Metersize) {
    const Long fixed = RoundToLong(VPR_in * 65536.0, "the VPR value times 65536");
    std::string payload = Prefixed(command::kSetMetersizeVPRin);
    payload += NumberToBytes(fixed, 4);
    payload.push_back(static_cast<char>(Metersize));
    payload.push_back('\0');
    std::string reply;
    return SendCmd(payload, reply);
}

namespace {

Long SetCorrection(Interface& meter, Byte code, double value) {
    // Infinities end here too; only NaN passes this test and is refused by the rounding.
    if (std::fabs(value) > kCorrectionLimit) return results::kOutOfRange;
    const Long tenths = RoundToLong(value * 10.0, "the correction value times 10");
    std::string reply;
    return meter.SendCmd(Prefixed(code, {static_cast<Byte>(tenths & 0xFF)}), reply);
}

Long GetCorrection(Interface& meter, Byte code, double& value) {
    std::string reply;
    const Long result = meter.SendCmd(Prefixed(code) + DecimalText(value), reply);
    if (result != results::kOk) return result;
    if (reply.empty()) {
        throw Error(errnum::kInvalidArgument,
                    "Invalid procedure call or argument: the correction reply is empty");
    }
    value = SignedByte(ByteAt(reply, 0)) / 10.0;
    return results::kOk;
}

}  // namespace

Long Interface::GetFactoryCorrection(double& Value) {
    return GetCorrection(*this, command::kGetFactoryCorrection, Value);
}

Long Interface::SetFactoryCorrection(double Value) {
    return SetCorrection(*this, command::kSetFactoryCorrection, Value);
}

Long Interface::GetFieldcorrection(double& Value) {
    return GetCorrection(*this, command::kGetFieldcorrection, Value);
}

Long Interface::SetFieldcorrection(double Value) {
    return SetCorrection(*this, command::kSetFieldcorrection, Value);
}

}  // namespace velmorif
