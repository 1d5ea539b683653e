// The IEC 62056-21 read-out decoder over arbitrary text, with and without the link layer's
// ETX removal. Renderings must stay whole (the JSON UTF-8, the text free of controls); a block
// check is judged only after "!" or in a programming-mode answer block.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "text_checks.hpp"
#include "velmordecode/iec62056.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input's size on the heap, so a read past it is caught.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool etx_removed : {false, true}) {
        const velmordecode::ReadOut r = velmordecode::decode_read_out(text, etx_removed);
        FUZZ_CHECK(!r.bcc_ok.has_value() || r.end_seen || r.answer_block);
        for (const auto& e : r.errors) FUZZ_CHECK(e.offset <= size);
        const std::string json = velmordecode::to_json(r);
        FUZZ_CHECK(json.front() == '{' && json.back() == '}');
        FUZZ_CHECK(fuzz::IsUtf8(json));
        FUZZ_CHECK(fuzz::HasNoControls(velmordecode::to_text(r)));
    }
    return 0;
}
