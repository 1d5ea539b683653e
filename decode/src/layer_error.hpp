// What one layer of a response could not decode. Each layer sees only its own bytes, so the
// place is counted from the first of them; the caller knows where they lie in the input.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmordecode::detail {

// No member initialisers: a layer keeps a few in place, and fills each before it counts it.
struct LayerError {
    std::string_view what;
    std::size_t at;  ///< the first byte concerned, counted from the layer's first byte
    std::size_t count;
    /// A record cut short or over a limit shows its bytes from its start up to at + count.
    bool from_record_start;
};

}  // namespace velmordecode::detail
