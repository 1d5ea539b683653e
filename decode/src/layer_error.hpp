// What one layer of a response could not decode. Each layer sees only its own bytes, so the
// place is counted from the first of them; the caller knows where they lie in the input.
#pragma once

#include <cstddef>
#include <memory>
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

/// A few errors kept in place: a layer that finds several (reserved codes) lists them without
/// allocating, and without constructing the places it does not fill, as a record at a time.
template <std::size_t N>
class LayerErrors {
  public:
    LayerErrors() {}  // the places stay unconstructed until added

    void add(const LayerError& e) {
        if (size_ < N) std::construct_at(&items_[size_++], e);
    }
    std::size_t size() const { return size_; }
    const LayerError& operator[](std::size_t i) const { return items_[i]; }
    const LayerError* begin() const { return items_; }
    const LayerError* end() const { return items_ + size_; }

  private:
    union {
        LayerError items_[N];
    };
    std::size_t size_ = 0;
};

}  // namespace velmordecode::detail
