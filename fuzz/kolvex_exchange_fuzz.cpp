// The link library's exchanges over a fake line in virtual time: whatever the far end sends
// (echoed or not, in one piece or two, late or never), every export returns one of its
// documented results and writes only inside the buffers its contract names.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "fuzz_input.hpp"
#include "kolvex_fake_link.hpp"

namespace {

constexpr std::size_t kSendDataEDaten = 1201;
constexpr std::size_t kDirectEDaten = 601;
// RequestData receives into 256 bytes: at most 247 data bytes, 494 hex digits and a zero.
constexpr std::size_t kRequestDataEDaten = 495;

// The far end: answers every write with the reply (after the echo when it echoes), split in
// two arrivals at the given position.
void Script(test_support::FakeLine& line, bool echo, std::string reply, std::size_t split,
            std::uint32_t delay, std::uint32_t gap) {
    line.OnWrite(
        [&line, echo, reply, split, delay, gap](const std::string& written) {
            const std::string all = (echo ? written : std::string()) + reply;
            const std::size_t cut = std::min(split, all.size());
            if (cut < all.size()) line.Arrive(all.substr(cut), delay + gap);
            return all.substr(0, cut);
        },
        delay);
}

// A terminated text must end inside its buffer.
bool Terminated(const std::vector<char>& buffer) {
    return std::find(buffer.begin(), buffer.end(), '\0') != buffer.end();
}

void Exchange(fuzz::Input& in, test_support::FakeLine& line) {
    const std::uint8_t op = in.Byte();
    InitPara para{};
    para.A_Feld = in.Byte();
    para.Mode = in.Byte();
    para.Timeout = in.Byte();  // 0: send only
    const char repetitions[] = {static_cast<char>('0' + in.Byte() % 3), '\0'};
    const std::uint32_t ci = in.Byte();
    const std::uint8_t lines = in.Byte();  // echo, head and opto switches
    const std::size_t split = in.Take<std::uint16_t>();
    const std::uint32_t delay = in.Byte() * 10u;
    const std::uint32_t gap = in.Byte() * 10u;
    const std::size_t limit = in.Take<std::uint16_t>() % 1100;
    const std::string reserve(in.Chunk8());
    const std::string request(in.Chunk16());
    const std::string reply(in.Rest());

    const ComPara port{1, (lines & 0x10) ? 300 : 9600, 8, 0, 0};
    FUZZ_CHECK(InitCom(&port, nullptr) == 0);
    const std::int32_t config = InitSchicht2(&para, repetitions);
    FUZZ_CHECK(config == 0);
    if (lines & 0x02) SetKopfOn(lines & 0x20 ? 1500 : 0);
    if (lines & 0x04) SwitchOpto((lines & 0x08) ? 2 : 1);
    Script(line, (lines & 0x01) != 0, reply, split, delay, gap);

    switch (op % 6) {
        case 0: {
            // SDaten: hex text in the framed mode, a binary frame (as long as its length rule
            // may read) in the transparent mode, text of LenSDaten bytes in the ZVEI modes.
            std::vector<char> sDaten(std::max<std::size_t>(request.size() + 1, 262), '\0');
            std::memcpy(sDaten.data(), request.data(), request.size());
            std::vector<char> eDaten(kSendDataEDaten, '\x55');
            SlavePara slave{1, 2, 3};
            const std::int32_t r =
                SendData(ci, sDaten.data(), static_cast<std::uint32_t>(request.size()),
                         eDaten.data(), &slave, (op & 0x80) ? nullptr : reserve.c_str());
            FUZZ_CHECK(r >= 0 && r <= 13);
            FUZZ_CHECK(Terminated(eDaten));
            break;
        }
        case 1: {
            std::vector<char> eDaten(kRequestDataEDaten, '\x55');
            std::vector<char> fields(4, '\0');
            if (op & 0x80) std::memcpy(fields.data(), "abc", 4);
            const std::int32_t r = RequestData(eDaten.data(), fields.data());
            FUZZ_CHECK(r >= 0 && r <= 5);
            FUZZ_CHECK(Terminated(eDaten));
            break;
        }
        case 2: {
            const std::int32_t r = Normalize(0);
            FUZZ_CHECK(r >= 0 && r <= 4);
            break;
        }
        case 3: {
            std::vector<unsigned char> eDaten(kDirectEDaten, 0x55);
            std::uint32_t len = 0xDEADBEEF;
            const std::int32_t r =
                TC176_Direkt(reinterpret_cast<const unsigned char*>(request.data()),
                             static_cast<std::uint32_t>(request.size()), eDaten.data(), &len);
            FUZZ_CHECK(r >= 0 && r <= 4);
            if (r == 0) FUZZ_CHECK(len < kDirectEDaten && eDaten[len] == 0);
            break;
        }
        case 4: {
            std::vector<char> eDaten(limit + 1, '\x55');
            std::uint32_t len = static_cast<std::uint32_t>(limit);
            const std::string text = request;  // zero-terminated behind its LenSDaten bytes
            const std::int32_t r = ZVEI_Direkt(
                text.c_str(), static_cast<std::uint32_t>(text.size()), eDaten.data(), &len);
            FUZZ_CHECK(r == 0 || r == 1 || r == 2 || r == 3 || r == 4 || r == 10 || r == 11 ||
                       r == 12);
            // Send only: nothing is received, and EDaten is left as it was.
            const bool sendOnly = para.A_Feld == 255 || para.Timeout == 0;
            if (r == 0 || r == 3 || r == 4)
                FUZZ_CHECK(len <= limit && (sendOnly || eDaten[len] == 0));
            FUZZ_CHECK(line.Current().baudRate == static_cast<std::uint32_t>(port.BaudRate));
            break;
        }
        default: {
            std::vector<unsigned char> eDaten(kDirectEDaten, 0x55);
            line.Arrive(reply, delay);
            const std::int32_t r = Get_Spy(eDaten.data(), 0);
            FUZZ_CHECK((r >= 1 && r <= 600) || r == 256 || r == 768);
            if (r >= 1 && r <= 600) FUZZ_CHECK(eDaten[static_cast<std::size_t>(r)] == 0);
            break;
        }
    }
    CloseCom(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietKolvexAtFixedTime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    fuzz::KolvexOnFakeLine link;
    Exchange(in, link.line);
    return 0;
}
