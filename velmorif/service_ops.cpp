// Service functions of the meter register: NOWA test mode, seal, operating mode, display,
// pulse output and the angle measurement.

#include <cmath>
#include <exception>
#include <initializer_list>
#include <string>

#include "interface_state.hpp"
#include "payload.hpp"
#include "timings.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/codec.hpp"
#include "velmorif/register_commands.hpp"
#include "velmorif/result_codes.hpp"

namespace velmorif {
namespace {

// Do_SealOpen and GetMode pass this to SendSimpleCmd; it is 1000 ms.
constexpr Long kTextTimeoutMs = timings::kTextCommandTimeoutMs;
// Used by the GetAngle overload that takes no wait time.
constexpr Long kDefaultAngleWaitMs = 3000;

// Without a clock exponent in the test record the register counts 1024 ticks per second.
constexpr double kDefaultTicksPerSecond = 1024.0;

// Byte `index` of a reply the caller needs; a missing one is the invalid-argument error.
Byte RequiredByte(const std::string& reply, std::size_t index, const char* what) {
    // An index equal to the size is already out of range: a two-byte reply asked for index 2
    // raises the error and reports 2 bytes.
    if (index >= reply.size()) {
        throw Error(errnum::kInvalidArgument, "Invalid procedure call or argument: the " +
                                                  std::string(what) + " reply has " +
                                                  std::to_string(reply.size()) + " bytes, too few");
    }
    return ByteAt(reply, index);
}

}  // namespace

Long Interface::Do_NOWA_Start() {
    std::string reply;
    return SendCmd(Prefixed(command::kTestMode, {command::kTestModeStart}), reply);
}

// GetAngle also calls this as its last command, so a change here affects the angle measurement
// too.
Long Interface::Do_NOWA_Stop() {
    std::string reply;
    return SendCmd(Prefixed(command::kTestMode, {command::kTestModeStop}), reply);
}

// Reads one test record: volume field in bytes 0 to 7 with byte 8 passed along to scale it, unit
// in byte 9, tick count in bytes 10 to 13, clock exponent in byte 14. All three outputs are
// overwritten even when the command fails, so callers must check the result before using them.
Long Interface::Do_Nowa_Read_Volume_Time(double& dblVolumen, VELMORIF_EINHEIT& byteEinheit,
                                         double& dblTime_ms) {
    std::string reply;
    const Long result = SendCmd(Prefixed(command::kReadTestRecord), reply);
    // Decoded whatever the result, from the bytes present.
    const double volume = BytesToNumber(Field(reply, 0, 8), 2, Field(reply, 8, 1));
    const Byte unit = reply.size() >= 10 ? ByteAt(reply, 9) : 0;
    const double ticks = BytesToNumber(Field(reply, 10, 4), 0, std::string());
    // The exponent counts down from 256: byte 246 gives 2^10 = 1024 ticks per second, the same as
    // the default, and 2048 ticks then become 2000 ms.
    const double ticksPerSecond =
        reply.size() >= 15 ? std::pow(2.0, 256 - ByteAt(reply, 14)) : kDefaultTicksPerSecond;
    dblVolumen = volume;
    byteEinheit = static_cast<VELMORIF_EINHEIT>(unit);
    dblTime_ms = ticks * 1000.0 / ticksPerSecond;
    return result;
}

// On a failed command blnSeal keeps its old value; a successful command with an empty reply raises
// an error instead of guessing a state.
Long Interface::GetSealStatus(VARIANT_BOOL& blnSeal) {
    std::string reply;
    const Long result = SendCmd(Prefixed(command::kGetSealStatus), reply);
    if (result != results::kOk) return result;
    // Bit 0 set means open: the seal reads True only while that bit is clear.
    blnSeal = (RequiredByte(reply, 0, "seal status") & 1) ? VARIANT_FALSE : VARIANT_TRUE;
    return results::kOk;
}

Long Interface::Do_SealClose() {
    std::string reply;
    return SendCmd(Prefixed(command::kSealClose, {command::kSealCloseArgument}), reply);
}

Long Interface::Do_SealOpen(std::string& strAnswer) {
    return SendSimpleCmd(std::string(command::kSealOpen), strAnswer, kTextTimeoutMs);
}

// The Variant carries only the result code; the text of the reply comes back through strAnswer.
Variant Interface::GetMode(std::string& strAnswer) {
    return Variant{Variant::Type::Long,
                   SendSimpleCmd(std::string(command::kOperatingMode), strAnswer, kTextTimeoutMs)};
}

Long Interface::GetDisplayMode(Byte& byteMode) {
    std::string reply;
    const Long result = SendCmd(Prefixed(command::kGetDisplayMode), reply);
    if (result != results::kOk) return result;
    byteMode = RequiredByte(reply, 0, "display mode");
    return results::kOk;
}

Long Interface::SetDisplayMode(Byte byteMode) {
    std::string reply;
    return SendCmd(Prefixed(command::kSetDisplayMode, {byteMode}), reply);
}

Long Interface::GetPulseOutput(Byte& byteData) {
    std::string reply;
    const Long result = SendCmd(Prefixed(command::kGetPulseOutput), reply);
    // Unlike GetDisplayMode, an empty reply is no error here: byteData stays as it was and the
    // result is still kOk.
    if (result == results::kOk && !reply.empty()) byteData = ByteAt(reply, 0);
    return result;
}

Long Interface::SetPulseOutput(Byte byteData) {
    std::string reply;
    return SendCmd(Prefixed(command::kSetPulseOutput, {byteData}), reply);
}

// Switches the display to the angle, waits, reads the angle, then puts the billing display back
// and stops test mode. Those last two commands are sent even if switching or reading returned an
// error code.
Long Interface::GetAngle(Long& lngOutAngle, const Long& lngMillisec) {
    std::string reply;
    Long result = SendCmd(Prefixed(command::kSetDisplayMode, {command::kDisplayAngle}), reply);
    std::exception_ptr readError;
    if (result == results::kOk) {
        // Warte goes back to waiting until the full time has passed, so an early event does not
        // shorten it; 0 or less does not wait at all.
        s_->Warte(lngMillisec);
        reply.clear();
        result = SendCmd(Prefixed(command::kGetAngle, {command::kDisplayAngle}), reply);
        if (result == results::kOk) {
            try {
                // The first byte must echo the requested display code; another value counts as no
                // answer and leaves lngOutAngle untouched.
                if (RequiredByte(reply, 0, "angle") == command::kDisplayAngle) {
                    const Byte high = RequiredByte(reply, 1, "angle");
                    // Keeps the result within 0 to 32767: high byte 127 and low byte 255 give the
                    // maximum, while 1 and 44 give 300.
                    if (high >= 0x80) {
                        throw Error(errnum::kOverflow, "Overflow: angle high byte " +
                                                           std::to_string(high) +
                                                           " exceeds a 16-bit signed angle");
                    }
                    const Byte low = RequiredByte(reply, 2, "angle");
                    lngOutAngle = 256 * high + low;
                } else {
                    result = results::kNoAnswer;
                }
            } catch (const Error&) {
                // A bad reply must not leave the meter showing the angle and in test mode.
                readError = std::current_exception();
            }
        }
    }

    reply.clear();
    const Long display =
        SendCmd(Prefixed(command::kSetDisplayMode, {command::kDisplayBilling}), reply);
    // A later failure replaces an earlier code, so a failed stop wins over a failed display reset,
    // and success never hides an earlier failure.
    if (display != results::kOk) result = display;
    const Long stop = Do_NOWA_Stop();
    if (stop != results::kOk) result = stop;

    // Raised only after both restoring commands have been sent; it takes precedence over any
    // result code they returned.
    if (readError) std::rethrow_exception(readError);
    return result;
}

Long Interface::GetAngle(Long& lngOutAngle) {
    return GetAngle(lngOutAngle, kDefaultAngleWaitMs);
}

}  // namespace velmorif
