// The collector's checks of an M-Bus reply over arbitrary bytes: a frame taken as sound must be
// one whole long frame from the address asked, and the selection and identification texts stay
// inside their bytes. The same bytes as a configured secondary address: one that parses is
// written back as it was read.

#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "mbus_reply.hpp"

namespace collector = velmor::collector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool selected = in.Flag();
    const std::uint8_t asked = in.Byte();
    const std::string_view rest = in.Rest();
    if (const auto written = collector::ParseSecondary(std::string(rest))) {
        FUZZ_CHECK(rest.size() == 8 || rest.size() == 16);
        FUZZ_CHECK(collector::ParseSecondary(collector::SecondaryText(*written)) == written);
    }
    // Exactly the frame's size on the heap, so a read past it is caught.
    const std::vector<std::uint8_t> frame(rest.begin(), rest.end());
    const std::optional<int> address = selected ? std::nullopt : std::optional<int>(asked);
    if (collector::LongFrameFault(frame, address).empty()) {
        FUZZ_CHECK(frame.size() >= 9 && frame.size() == frame[1] + 6u);
        FUZZ_CHECK(frame[0] == 0x68 && frame[3] == 0x68 && frame[1] == frame[2]);
        FUZZ_CHECK(frame.back() == 0x16);
        FUZZ_CHECK(std::accumulate(frame.begin() + 4, frame.end() - 2, 0u) % 256 ==
                   frame[frame.size() - 2]);
        FUZZ_CHECK(selected || frame[5] == asked);
        if (const auto id = collector::FrameSecondary(frame)) {
            FUZZ_CHECK(collector::SelectionMismatch(*id, *id).empty());
            FUZZ_CHECK(collector::IdentificationDigits(*id).size() == 8);
            (void)collector::IdentificationText(*id);
            (void)collector::SelectionMismatch(
                collector::SelectionFor(collector::IdentificationDigits(*id)), *id);
        }
        (void)collector::StatusMarks(frame.size() > 16 ? frame[16] : 0);
    }
    return 0;
}
