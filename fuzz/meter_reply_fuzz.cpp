// The meter interface's reply handling, both editions, over a fake line in virtual time: any
// bytes the register sends, in any timing, end each member in a result code (a status byte
// 0 to 255 or a library code) or in a raised error of a documented number.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/virtual_time.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/legacy/Interface.hpp"

namespace {

using velmorif::Long;

void CheckResult(Long r) {
    FUZZ_CHECK(r >= 0 && r <= 255);
}

// Runs one member; the members without an error path may raise invalid argument (5),
// overflow (6) or type mismatch (13) on a reply they cannot decode.
template <class Object>
void RunMember(Object& obj, std::uint8_t which) {
    try {
        std::string text;
        double d = 0;
        velmorif::Byte b = 0;
        velmorif::VARIANT_BOOL flag = 0;
        velmorif::VELMORIF_EINHEIT unit = velmorif::M3;
        switch (which % 18) {
            case 0:
                CheckResult(obj.SendCmd(std::string("\x03", 1), text));
                break;
            case 1:
                CheckResult(obj.GetVersion(text));
                break;
            case 2:
                CheckResult(obj.GetFactoryID(text));
                break;
            case 3:
                CheckResult(obj.GetMeterID(text));
                break;
            case 4:
                CheckResult(obj.GetIndexUnit(unit));
                break;
            case 5:
                CheckResult(obj.GetText(text));
                break;
            case 6: {
                velmorif::DATE date = 0;
                CheckResult(obj.GetDateTime(date));
                break;
            }
            case 7:
                CheckResult(obj.GetMetersizeVPRin(d, b));
                break;
            case 8:
                CheckResult(obj.GetFactoryCorrection(d));
                break;
            case 9:
                CheckResult(obj.GetFieldcorrection(d));
                break;
            case 10:
                CheckResult(obj.GetSealStatus(flag));
                break;
            case 11:
                CheckResult(obj.Do_SealOpen(text));
                break;
            case 12: {
                const velmorif::Variant v = obj.GetMode(text);
                FUZZ_CHECK(v.vt == velmorif::Variant::Type::Long);
                CheckResult(v.lVal);
                break;
            }
            case 13:
                CheckResult(obj.GetDisplayMode(b));
                break;
            case 14:
                CheckResult(obj.GetAMRdigits(text));
                break;
            case 15:
                CheckResult(obj.GetPulseOutput(b));
                break;
            case 16: {
                velmorif::VELMORIF_EINHEIT volumeUnit = velmorif::M3;
                double ms = 0;
                CheckResult(obj.Do_Nowa_Read_Volume_Time(d, volumeUnit, ms));
                break;
            }
            default:
                if constexpr (requires(Long & angle) { obj.GetAngle(angle); }) {
                    Long angle = 0;
                    CheckResult(obj.GetAngle(angle));
                } else {
                    CheckResult(obj.WarteAufCR(1000));
                }
                break;
        }
    } catch (const velmorif::Error& e) {
        FUZZ_CHECK(e.Number() == 5 || e.Number() == 6 || e.Number() == 13);
    }
}

template <class Object>
void Run(fuzz::Input& in, test_support::VirtualClock& clock, test_support::FakeLine& line,
         test_support::VirtualPump& pump) {
    const std::uint8_t which = in.Byte();
    const std::uint8_t flags = in.Byte();
    const std::uint32_t delay = in.Byte() * 25u;  // up to beyond the 5000 ms answer time-out
    const std::size_t split = in.Byte();
    const std::uint32_t gap = in.Byte() * 25u;
    const std::string reply(in.Rest());

    Object obj(velmorif::Environment{&line, &clock, &pump});
    obj.CommPortNr(3);
    if (flags & 1) {
        obj.OpenClosePort(velmorif::VARIANT_TRUE);
    } else {
        FUZZ_CHECK(obj.PortInit() == 1);
    }
    // The register answers every command (flag 2) or only the first one.
    auto answered = std::make_shared<bool>(false);
    const bool always = (flags & 2) != 0;
    line.OnWrite(
        [&line, reply, split, gap, delay, always, answered](const std::string&) {
            if (*answered && !always) return std::string();
            *answered = true;
            const std::size_t cut = split < reply.size() ? split : reply.size();
            if (cut < reply.size()) line.Arrive(reply.substr(cut), delay + gap);
            return reply.substr(0, cut);
        },
        delay);
    RunMember(obj, which);
    // The texts of every code the member may have given, the reply's hex dump included.
    for (Long code : {0L, 1L, 5L, 97L, 98L, 255L}) (void)obj.GetErrorMessage(code);
    (void)obj.lastOutput();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Log to no file: the file is written only when it exists.
    setenv("VELMORIF_LOG", "/nonexistent/velmorif-fuzz.log", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    test_support::VirtualClock clock;
    test_support::VirtualPump pump{clock};
    test_support::FakeLine line{clock};
    if (in.Byte() & 1) {
        Run<velmorif::legacy::Interface>(in, clock, line, pump);
    } else {
        Run<velmorif::Interface>(in, clock, line, pump);
    }
    return 0;
}
