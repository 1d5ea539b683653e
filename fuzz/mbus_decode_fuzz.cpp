// The M-Bus decoder over arbitrary bytes: as a long frame, and as the user data after each
// header kind. Every record must lie inside the input, and the renderings must stay whole:
// the JSON well-formed UTF-8, the text free of control bytes but its line ends.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "text_checks.hpp"
#include "velmordecode/mbus.hpp"

namespace {

void Check(const velmordecode::MbusReading& r) {
    for (const auto& rec : r.records) {
        FUZZ_CHECK(rec.offset + rec.length <= r.bytes.size());
        FUZZ_CHECK(rec.dif_length + rec.vif_length <= rec.length);
    }
    for (const auto& e : r.errors) FUZZ_CHECK(e.offset <= r.bytes.size());
    const std::string json = velmordecode::to_json(r);
    FUZZ_CHECK(json.front() == '{' && json.back() == '}');
    FUZZ_CHECK(fuzz::IsUtf8(json));
    FUZZ_CHECK(fuzz::HasNoControls(velmordecode::to_text(r)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input's size on the heap, so a read past it is caught.
    const std::vector<std::uint8_t> bytes(data, data + size);
    Check(velmordecode::decode_mbus_frame(bytes.data(), bytes.size()));
    if (size > 7) {
        for (int ci : {0x72, 0x76, 0x78, 0x7A, 0x73, 0x70})
            Check(velmordecode::decode_mbus_user_data(bytes[4], bytes[5], ci, bytes.data() + 7,
                                                      bytes.size() - 7));
    }
    return 0;
}
