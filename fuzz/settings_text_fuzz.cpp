// The settings-text grammar in both forms, and the link library's builder: every text the
// builder writes parses back to what it was built from.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "platform/settings_text.hpp"
#include "settings_text.hpp"

namespace {

void Parse(std::string_view text) {
    platform::LineSettings control, link;
    std::int32_t port = 7;
    const bool byControl = platform::ParseSettingsText(text, platform::kControlSettings, control);
    const bool byLink = platform::ParseSettingsText(text, platform::kLinkSettings, link, &port);
    const bool prefixed = text.substr(0, 3) == "COM";
    if (!prefixed && byControl && control.dataBits >= 5) FUZZ_CHECK(byLink && link == control);
    if (!prefixed && byLink) FUZZ_CHECK(byControl && link == control);
    if (byControl) FUZZ_CHECK(!prefixed);
    if (!byLink || !prefixed) FUZZ_CHECK(port == 7);

    // What the serial control reports, it takes back.
    if (byControl) {
        platform::LineSettings again;
        FUZZ_CHECK(platform::ParseSettingsText(platform::FormatSettingsText(control),
                                               platform::kControlSettings, again));
        FUZZ_CHECK(again == control);
    }
}

void BuildAndParse(fuzz::Input& in) {
    ComPara para{};
    para.ComPort = in.Take<std::int32_t>();
    para.BaudRate = in.Take<std::int32_t>();
    para.ByteSize = in.Take<std::int32_t>();
    para.Parity = in.Take<std::int32_t>();
    para.StopBits = in.Take<std::int32_t>();
    char text[kolvex::kSettingsTextSize];
    std::uint32_t rateOverride = 0;
    kolvex::BuildSettingsText(para, text, rateOverride);
    FUZZ_CHECK(std::memchr(text, '\0', sizeof text) != nullptr);

    platform::LineSettings s;
    std::int32_t port = 0;
    const bool ok = platform::ParseSettingsText(text, platform::kLinkSettings, s, &port);
    FUZZ_CHECK(ok == (para.ByteSize >= 5 && para.ByteSize <= 8));
    if (!ok) return;
    FUZZ_CHECK(port == para.ComPort);
    FUZZ_CHECK(s.dataBits == para.ByteSize);
    // Rates the text cannot carry, and 0, are written as 300.
    const bool asText = rateOverride == 0 && para.BaudRate != 0;
    FUZZ_CHECK(s.baudRate == (asText ? static_cast<std::uint32_t>(para.BaudRate) : 300u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    if (in.Byte() & 1) {
        BuildAndParse(in);
    } else {
        Parse(in.Rest());
    }
    return 0;
}
