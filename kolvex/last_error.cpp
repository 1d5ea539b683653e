// Kolvex_LastErrorText: the reason of the last failed port operation, for hosts (the trace
// texts are fixed and carry only the result's number).

#include <algorithm>
#include <cstring>

#include "Kolvex.h"
#include "port.hpp"
#include "state.hpp"

extern "C" {

int32_t Kolvex_LastErrorText(char* text, uint32_t size) {
    return kolvex::Boundary(int32_t{0}, [&] {
        const std::string_view reason = kolvex::port::LastFailure();
        if (text != nullptr && size > 0) {
            const std::size_t n = std::min<std::size_t>(reason.size(), size - 1);
            std::memcpy(text, reason.data(), n);
            text[n] = '\0';
        }
        return static_cast<int32_t>(reason.size());
    });
}

}  // extern "C"
