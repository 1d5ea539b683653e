#pragma once

#include <cstdint>

namespace platform {

/// Millisecond tick counter (the system's counts CLOCK_MONOTONIC): 32 bits, wrapping after about
/// 49.7 days.
/// Injected into everything that waits, so tests can run in virtual time.
class Clock {
  public:
    virtual ~Clock() = default;
    /// The current tick in milliseconds.
    virtual std::uint32_t NowMs() = 0;
    /// Blocks the calling thread for about ms milliseconds (a virtual clock only advances).
    virtual void SleepMs(std::uint32_t ms) = 0;
};

/// Milliseconds from start to now; correct across the wrap of the 32-bit counter.
constexpr std::uint32_t ElapsedMs(std::uint32_t start, std::uint32_t now) {
    return now - start;
}

/// The monotonic system clock (CLOCK_MONOTONIC, truncated to 32 bits).
Clock& SystemClock();

}  // namespace platform
