// Two created links on two fake lines, called in an order and with replies the input chooses:
// every call returns one of its documented results, and a call on one link never writes to,
// reads from or changes the other link's line.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "fuzz_input.hpp"
#include "kolvex_fake_link.hpp"

namespace {

struct Side {
    fuzz::CreatedLinkOnFakeLine link;
    std::size_t written = 0;  // bytes on its line after this side's last call
    std::size_t events = 0;
};

bool Untouched(Side& other) {
    return other.link.line.Written().size() == other.written &&
           other.link.line.Events().size() == other.events;
}

void Note(Side& side) {
    side.written = side.link.line.Written().size();
    side.events = side.link.line.Events().size();
}

void Call(fuzz::Input& in, Side& side) {
    KolvexLink* h = side.link.handle;
    const std::uint8_t op = in.Byte();
    const std::string data(in.Chunk8());
    switch (op % 9) {
        case 0: {
            const ComPara port{1, (op & 0x80) ? 2400 : 9600, 8, (op >> 4) & 3, 0};
            const std::int32_t r = KolvexLink_InitCom(h, &port, nullptr);
            FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 1: {
            const InitPara para{in.Byte(), in.Byte(), in.Byte()};
            const char repetitions[] = {static_cast<char>('0' + op % 3), '\0'};
            const std::int32_t r = KolvexLink_InitSchicht2(h, &para, repetitions);
            FUZZ_CHECK(r == 0 || r == 256);
            break;
        }
        case 2: {
            // The far end answers each write with the input's bytes, some time later.
            const std::uint32_t delay = in.Byte() * 5u;
            side.link.line.OnWrite([data](const std::string&) { return data; }, delay);
            break;
        }
        case 3: {
            // SDaten as its contract wants it: a transparent frame is read as far as its own
            // length byte says (up to 261 bytes), so the buffer holds that much.
            std::vector<char> sDaten(std::max<std::size_t>(data.size() + 1, 262), '\0');
            std::memcpy(sDaten.data(), data.data(), data.size());
            std::array<char, 1201> eDaten{};
            SlavePara slave{};
            const std::int32_t r = KolvexLink_SendData(h, in.Byte(), sDaten.data(),
                                                       static_cast<std::uint32_t>(data.size()),
                                                       eDaten.data(), &slave, nullptr);
            FUZZ_CHECK(r >= 0 && r <= 13);
            FUZZ_CHECK(std::memchr(eDaten.data(), 0, eDaten.size()) != nullptr);
            break;
        }
        case 4: {
            std::array<char, 600> eDaten{};
            char fields[4] = "abc";
            const std::int32_t r = KolvexLink_RequestData(h, eDaten.data(), fields);
            FUZZ_CHECK(r >= 0 && r <= 5);
            break;
        }
        case 5: {
            std::array<unsigned char, 601> eDaten{};
            std::uint32_t len = 0;
            const std::int32_t r = KolvexLink_TC176_Direkt(
                h, reinterpret_cast<const unsigned char*>(data.data()),
                static_cast<std::uint32_t>(data.size()), eDaten.data(), &len);
            FUZZ_CHECK(r >= 0 && r <= 4);
            if (r == 0) FUZZ_CHECK(len <= 600 && eDaten[len] == 0);
            break;
        }
        case 6: {
            std::array<unsigned char, 601> eDaten{};
            const std::int32_t r = KolvexLink_Get_Spy(h, eDaten.data(), 0);
            FUZZ_CHECK((r >= 1 && r <= 600) || r == 768);
            break;
        }
        case 7: {
            // A read-out bounded by a buffer the input sizes: kept within it, by its length.
            std::vector<char> readOut(in.Byte() * 70u + 2u, '#');
            std::uint32_t len = 0;
            const std::int32_t r = KolvexLink_ReadOut(
                h, data.data(), static_cast<std::uint32_t>(data.size()), readOut.data(),
                static_cast<std::uint32_t>(readOut.size()), &len);
            constexpr std::int32_t results[] = {
                KOLVEX_LINK_BAD_ARGUMENT, KOLVEX_READOUT_OK,
                KOLVEX_READOUT_NO_PORT,   KOLVEX_READOUT_WRITE_FAILED,
                KOLVEX_READOUT_NO_REPLY,  KOLVEX_READOUT_BLOCK_CHECK,
                KOLVEX_READOUT_ONLY_ECHO, KOLVEX_READOUT_REQUEST_TOO_LONG,
                KOLVEX_READOUT_TOO_LONG,  KOLVEX_READOUT_RATE_SWITCH,
                KOLVEX_READOUT_INCOMPLETE};
            FUZZ_CHECK(std::find(std::begin(results), std::end(results), r) != std::end(results));
            if (r != KOLVEX_LINK_BAD_ARGUMENT)
                FUZZ_CHECK(len < readOut.size() && readOut[len] == 0);
            break;
        }
        default: {
            const std::int32_t ms = static_cast<std::int8_t>(in.Byte()) * 20;
            const std::int32_t r = KolvexLink_SetReplyTimeout(h, ms);
            FUZZ_CHECK(r == (ms < 0 ? KOLVEX_LINK_BAD_ARGUMENT : 0));
            // The total bound beside it: a reply cut by it ends as any short reply does.
            const std::int32_t limit = KolvexLink_SetReplyLimit(h, ms * 3);
            FUZZ_CHECK(limit == (ms < 0 ? KOLVEX_LINK_BAD_ARGUMENT : 0));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietKolvexAtFixedTime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Side a, b;
    for (int step = 0; step < 32 && in.Left() > 0; ++step) {
        const bool onA = (in.Byte() & 1) != 0;
        Side& self = onA ? a : b;
        Side& other = onA ? b : a;
        Call(in, self);
        FUZZ_CHECK(Untouched(other));
        Note(self);
    }
    return 0;
}
