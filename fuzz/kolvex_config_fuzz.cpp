// InitSchicht2 in any order of calls, with and without an open port, with any Reserve text.

#include <cstdint>
#include <string>

#include "Kolvex.h"
#include "fuzz_input.hpp"
#include "kolvex_fake_link.hpp"

namespace {

constexpr std::int32_t kRates[] = {300, 1200, 2400, 9600, 115200, 0, 110, 57600};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietKolvexAtFixedTime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const fuzz::KolvexOnFakeLine link;

    for (int call = 0; call < 8 && in.Left() > 0; ++call) {
        const std::uint8_t what = in.Byte();
        if (what & 0x80) {
            // Open (or reopen) the port at one of the rates, or close it.
            if (what & 0x40) {
                CloseCom(0);
            } else {
                const ComPara p{1, kRates[what % 8], 8, 0, 0};
                FUZZ_CHECK(InitCom(&p, nullptr) == 0);
            }
            continue;
        }
        InitPara para{};
        para.A_Feld = in.Byte();
        para.Mode = in.Byte();
        para.Timeout = in.Take<std::int32_t>();
        const std::string reserve(in.Chunk8());
        const bool open = GetCommHnd() != 0;
        const std::int32_t r = InitSchicht2(&para, (what & 1) ? nullptr : reserve.c_str());
        FUZZ_CHECK(r == 0 || r == 256);
        if (open) FUZZ_CHECK(r == 0);
    }
    FUZZ_CHECK(GetDLLVersion() == 6);
    return 0;
}
