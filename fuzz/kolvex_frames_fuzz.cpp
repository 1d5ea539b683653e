// The link library's frame functions over arbitrary bytes: building, end rules, echo removal,
// checksums, the ZVEI rate and block check.

#include <cstdint>
#include <span>
#include <vector>

#include "frames.hpp"
#include "fuzz_input.hpp"

namespace frames = kolvex::frames;

namespace {

std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void Build(fuzz::Input& in) {
    const std::uint8_t first = in.Byte();
    const std::uint8_t second = in.Byte();
    const std::uint8_t ci = in.Byte();
    const std::size_t areaSize = in.Take<std::uint16_t>() % 1100;
    const std::string_view hex = in.Chunk16();

    const auto shortFrame = frames::ShortFrame(first, second);
    FUZZ_CHECK(shortFrame[0] == frames::kShortStart && shortFrame[4] == frames::kStop);
    FUZZ_CHECK(shortFrame[3] == static_cast<std::uint8_t>(first + second));

    // Exactly the area's size on the heap, so a write past it is caught.
    std::vector<std::uint8_t> area(areaSize);
    const auto length = frames::BuildLongFrame(first, second, ci, hex, area);
    if (!length) return;
    FUZZ_CHECK(*length <= areaSize);
    FUZZ_CHECK(*length == hex.size() / 2 + frames::kLongFrameOverhead);
    const std::span<const std::uint8_t> frame(area.data(), *length);
    FUZZ_CHECK(frame[0] == frames::kLongStart && frame[3] == frames::kLongStart);
    FUZZ_CHECK(frame[*length - 1] == frames::kStop);
    if (hex.size() / 2 <= frames::kMaxLongFrameData) FUZZ_CHECK(frames::IsValidLongFrame(frame));
}

void Classify(fuzz::Input& in) {
    const auto ci = in.Take<std::uint32_t>();
    const bool quelmo = in.Flag();
    const bool fcb = in.Flag();
    if (const auto c = frames::SendDataCField(ci, quelmo, fcb)) {
        FUZZ_CHECK(*c == frames::kCSendUserData ||
                   *c == (frames::kCSendUserData | frames::kFcbBit) || *c == frames::kCQuelmo);
    }
    const std::uint8_t c = in.Byte();
    FUZZ_CHECK(frames::IsResponseCField(c) == (c == 0x08 || c == 0x18 || c == 0x28 || c == 0x38));
}

// The end rule sees the bytes one at a time, as the receive loops hand them over.
void Receive(fuzz::Input& in) {
    const auto request = AsBytes(in.Chunk8());
    const auto held = AsBytes(in.Rest());
    frames::EndRule rule(request);
    std::size_t n = 0;
    bool complete = false;
    while (!complete && n < held.size() && n < frames::kDirectReceiveSize) {
        ++n;
        complete = rule.Complete(held.first(n));
    }
    if (request.empty() && complete) {
        // Without a request (the line monitor) the first byte alone decides where a frame ends.
        if (held[0] == frames::kAck) FUZZ_CHECK(n == 1);
        if (held[0] == frames::kShortStart) FUZZ_CHECK(n == 5);
        if (held[0] == frames::kLongStart && n >= 2) FUZZ_CHECK(n == std::size_t{held[1]} + 6);
    }

    const auto got = held.first(n);
    if (const auto rest = frames::AfterEcho(got, request)) {
        FUZZ_CHECK(got.size() >= request.size());
        FUZZ_CHECK(rest->size() == got.size() - request.size());
        FUZZ_CHECK(rest->data() == got.data() + request.size());
    }
    const std::uint32_t rate = frames::AnnouncedRate(got);
    FUZZ_CHECK(rate == 0 || rate == 1200 || rate == 2400);
    if (const auto ok = frames::ZveiBlockCheckMatches(got)) {
        FUZZ_CHECK(got.size() >= 2 && got[got.size() - 2] == frames::kEtx);
    }
    if (frames::IsValidLongFrame(got)) {
        FUZZ_CHECK(got.size() == std::size_t{got[1]} + 6 && got.size() >= 9);
    }
    (void)frames::Checksum(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    switch (in.Byte() % 3) {
        case 0:
            Build(in);
            break;
        case 1:
            Classify(in);
            break;
        default:
            Receive(in);
            break;
    }
    return 0;
}
