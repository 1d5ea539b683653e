// Kolvex_LastErrorText and OutputTrace on a link.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "operations.hpp"

namespace kolvex::core {

std::int32_t LastErrorText(Link& link, char* text, std::uint32_t size) noexcept {
    const std::string_view reason = link.port.LastFailure();
    if (text != nullptr && size > 0) {
        const std::size_t n = std::min<std::size_t>(reason.size(), size - 1);
        std::memcpy(text, reason.data(), n);
        text[n] = '\0';
    }
    return static_cast<std::int32_t>(reason.size());
}

void OutputTrace(Link& link, const char* text) noexcept {
    if (text == nullptr) return;
    Boundary([&] { link.trace.Output(text); });
}

}  // namespace kolvex::core
