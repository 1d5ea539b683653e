// The meter interface's reply-frame scanner over any receive buffer, for both frame ends: the
// payload lies inside the buffer, and more bytes never undo a judgement.

#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "reply_frame.hpp"

namespace {

using velmorif::ReplyEnd;
using velmorif::ReplyScan;
using Kind = ReplyScan::Kind;

void CheckScan(std::string_view buffer, const ReplyScan& scan) {
    if (scan.kind != Kind::kComplete) {
        FUZZ_CHECK(scan.payload.empty());
        return;
    }
    FUZZ_CHECK(scan.header);
    if (!scan.CoversHeader()) {
        FUZZ_CHECK(scan.payload.empty());
        return;
    }
    FUZZ_CHECK(scan.payload.size() == scan.frameLength - 5);
    FUZZ_CHECK(scan.payload.data() == buffer.data() + velmorif::kReplyHeaderLength);
    FUZZ_CHECK(scan.payload.size() + velmorif::kReplyHeaderLength <= buffer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    const ReplyScan whole = velmorif::ScanReply(buffer, ReplyEnd::kWholeFrame);
    const ReplyScan lax = velmorif::ScanReply(buffer, ReplyEnd::kCrMayLack);
    CheckScan(buffer, whole);
    CheckScan(buffer, lax);
    // A frame complete with its CR is complete without needing it, with the same payload.
    if (whole.kind == Kind::kComplete) {
        FUZZ_CHECK(lax.kind == Kind::kComplete && lax.payload == whole.payload);
    }
    FUZZ_CHECK(whole.header == lax.header && whole.status == lax.status &&
               whole.frameLength == lax.frameLength);

    // The buffer as it grew: once complete or not a frame, every longer buffer says the same.
    for (std::size_t n = 0; n < buffer.size(); ++n) {
        const ReplyScan earlier = velmorif::ScanReply(buffer.substr(0, n), ReplyEnd::kCrMayLack);
        if (earlier.kind == Kind::kNeedMore) continue;
        FUZZ_CHECK(earlier.kind == lax.kind);
        FUZZ_CHECK(earlier.status == lax.status && earlier.frameLength == lax.frameLength);
        FUZZ_CHECK(earlier.payload == lax.payload);
    }
    return 0;
}
