// Automation values from a careless caller, and a class registration from a damaged file: every
// conversion of any value (any bits of a Double or DATE, any bytes of a string) to every type
// ends in a value or in error 5, 6 or 13, and a DATE that becomes text reads back as the same
// second; reading a registration ends in its lines or in 429, within its bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "VelmorAuto.h"
#include "automation/errors.hpp"
#include "automation/registration.hpp"
#include "automation/values.hpp"
#include "fuzz_input.hpp"

namespace {

constexpr std::uint16_t kTypes[] = {VM_EMPTY, VM_LONG, VM_DOUBLE, VM_DATE, VM_BSTR,
                                    VM_ERROR, VM_BOOL, VM_BYTE,   99};

void Conversions(fuzz::Input& in) {
    VmValue src;
    VmValue_Init(&src);
    switch (in.Byte() % 7) {
        case 0:
            VmValue_SetLong(&src, in.Take<std::int32_t>());
            break;
        case 1:
            VmValue_SetByte(&src, in.Byte());
            break;
        case 2:
            VmValue_SetDouble(&src, in.Double());
            break;
        case 3:
            VmValue_SetDate(&src, in.Double());
            break;
        case 4:
            VmValue_SetBool(&src, in.Flag());
            break;
        case 5: {
            const std::string_view text = in.Chunk8();
            FUZZ_CHECK(VmValue_SetBytes(&src, text.data(), static_cast<uint32_t>(text.size())) ==
                       0);
            break;
        }
        default:
            VmValue_SetMissing(&src);
            break;
    }
    for (const std::uint16_t vt : kTypes) {
        VmValue dst;
        VmValue_Init(&dst);
        VmError e{};
        const std::int32_t r = VmValue_ChangeType(&dst, &src, vt, &e);
        FUZZ_CHECK(r == 0 || r == 5 || r == 6 || r == 13);
        FUZZ_CHECK(r != 0 || dst.vt == vt);
        if (r == 0 && vt == VM_BSTR && src.vt == VM_DATE) {
            // The text of a DATE is a date, and the same second.
            double back = 0;
            const std::string text(dst.u.bstr.ptr, dst.u.bstr.len);
            FUZZ_CHECK(automation::ParseDate(text, back));
            const double day = 86400.0;
            const auto linear = [](double d) {
                const double whole = std::trunc(d);
                return d >= 0 ? d : whole + std::fabs(d - whole);
            };
            FUZZ_CHECK(std::fabs(linear(back) - linear(src.u.date)) * day <= 0.5 + 1e-3);
        }
        VmValue_Clear(&dst);
    }
    VmValue_Clear(&src);
}

void Registration(std::string_view text) {
    const int fd = memfd_create("classes", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        try {
            for (const auto& r :
                 automation::ReadRegistrations("/proc/self/fd/" + std::to_string(fd))) {
                FUZZ_CHECK(!r.progid.empty() && !r.clsid.empty() && !r.library.empty());
                FUZZ_CHECK(r.library.size() <= 2u * automation::kRegistrationMaxLine);
            }
        } catch (const automation::AutoError& e) {
            FUZZ_CHECK(e.Number() == automation::errnum::CannotCreate);
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    if (in.Flag()) {
        Registration(in.Rest());
    } else {
        Conversions(in);
    }
    return 0;
}
