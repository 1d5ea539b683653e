#pragma once

// Reads a fuzzer's input from the front: small fixed fields first, then length-prefixed chunks,
// then the rest. Past the end every field reads as zero, so every input is a valid one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size)
        : data_(reinterpret_cast<const char*>(data)), size_(size) {}

    /// A little-endian integer of sizeof(T) bytes.
    template <class T>
    T Take() {
        static_assert(std::is_integral_v<T>);
        std::make_unsigned_t<T> v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<std::make_unsigned_t<T>>(static_cast<std::uint8_t>(Next())) << (8 * i);
        }
        return static_cast<T>(v);
    }
    std::uint8_t Byte() { return Take<std::uint8_t>(); }
    bool Flag() { return (Byte() & 1) != 0; }

    /// A double from its eight bytes, any bit pattern (NaN and infinities included).
    double Double() {
        const auto bits = Take<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    /// Up to n bytes.
    std::string_view Bytes(std::size_t n) {
        const std::size_t k = n < Left() ? n : Left();
        const std::string_view out(data_ + pos_, k);
        pos_ += k;
        return out;
    }
    /// A chunk whose length comes first in one byte.
    std::string_view Chunk8() { return Bytes(Byte()); }
    /// A chunk whose length comes first in two bytes.
    std::string_view Chunk16() { return Bytes(Take<std::uint16_t>()); }
    /// Everything not read yet.
    std::string_view Rest() { return Bytes(Left()); }

    std::size_t Left() const { return size_ - pos_; }

  private:
    char Next() { return pos_ < size_ ? data_[pos_++] : '\0'; }

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

/// Stops the run with a message: the fuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

#define FUZZ_CHECK(cond)                  \
    do {                                  \
        if (!(cond)) ::fuzz::Fail(#cond); \
    } while (0)

}  // namespace fuzz
