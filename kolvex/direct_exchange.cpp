// TC176_Direkt, ZVEI_Direkt and Get_Spy: raw bytes over the open port, with the end rules,
// echo removal and the ZVEI rate switch.
#include "direct_exchange.hpp"

#include <algorithm>
#include <array>

#include "Kolvex.h"
#include "frames.hpp"
#include "port.hpp"
#include "state.hpp"

namespace kolvex::direct {

namespace {

using Receive = std::array<std::uint8_t, frames::kDirectReceiveSize>;

/// Reads one reply into area until the end rule says it is complete, a read times out or
/// the area is full; returns the bytes held.
std::size_t Collect(frames::EndRule& rule, Receive& area) {
    std::size_t n = 0;
    std::uint8_t b = 0;
    while (n < area.size() && port::ReadByte(b)) {
        area[n++] = b;
        if (rule.Complete(std::span<const std::uint8_t>(area.data(), n))) break;
    }
    return n;
}

/// The first n received characters equal the request, compared as text (a zero byte ends it).
bool EchoesAsText(const std::uint8_t* received, std::span<const std::uint8_t> request,
                  std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (received[i] != request[i]) return false;
        if (received[i] == 0) return true;
    }
    return true;
}

}  // namespace

Outcome Tc176(std::span<const std::uint8_t> request, std::uint8_t* out) {
    if (!port::IsOpen()) return {kNoPort, 0};
    if (State().optoHeader) SendOptoHeader();
    out[0] = 0;
    Receive area{};
    port::Discard();
    if (port::WriteBlock(request.data(), request.size()) != 0) return {kWriteFailed, 0};
    if (State().sendOnly) return {kOk, 0};

    frames::EndRule rule(request);
    const std::size_t n = Collect(rule, area);
    if (n == 0) return {kNothingReceived, 0};
    const std::span<const std::uint8_t> held(area.data(), n);
    const auto afterEcho = frames::AfterEcho(held, request);
    if (afterEcho && afterEcho->empty()) return {kOnlyEcho, 0};
    const std::span<const std::uint8_t> reply = afterEcho ? *afterEcho : held;
    std::copy(reply.begin(), reply.end(), out);
    out[reply.size()] = 0;
    return {kOk, reply.size()};
}

Outcome Zvei(std::span<const std::uint8_t> request, std::uint8_t* out, std::size_t limit,
             std::size_t room) {
    if (!port::IsOpen()) return {kNoPort, 0};
    if (request.size() > kZveiMaxSend) return {kSendTooLong, 0};
    port::Discard();
    if (port::WriteBlock(request.data(), request.size()) != 0) return {kWriteFailed, 0};
    if (State().sendOnly) return {kOk, 0};

    port::ReadSettings();
    const std::uint32_t rateBefore = State().settings.baudRate;
    bool echoPending = true;
    bool rateSwitchAllowed = true;
    bool etxSeen = false;
    std::int32_t result = kOk;
    std::size_t n = 0;
    std::uint8_t b = 0;
    while (port::ReadByte(b)) {
        // The check character ends the text even one past the limit, but only where the area
        // has room for it and the terminator: ZVEI_Direkt's caller gave limit + 1 bytes.
        const bool checkCharacter = etxSeen;
        if (n >= limit && !(checkCharacter && n + 2 <= room)) {
            result = kReplyTooLong;
            break;
        }
        out[n++] = b;
        if (checkCharacter) break;
        if (echoPending && n == request.size() && EchoesAsText(out, request, n)) {
            echoPending = false;
            n = 0;
        }
        if (rateSwitchAllowed && b == frames::kLineFeed) {
            const std::uint32_t rate = frames::AnnouncedRate(std::span<const std::uint8_t>(out, n));
            if (rate != 0) {
                rateSwitchAllowed = false;
                if (!port::SetRegUartBaudrate(rate)) {
                    result = kRateSwitchFailed;
                    break;
                }
            }
        }
        if (b == frames::kEtx) etxSeen = true;
    }
    if (result != kReplyTooLong) {
        if (result == kOk && n == 0) result = echoPending ? kNothingReceived : kOnlyEcho;
        out[n] = 0;
    }
    port::ReadSettings();
    State().settings.baudRate = rateBefore;
    port::ApplySettings();
    return {result, n};
}

Outcome Spy(std::uint8_t* out) {
    if (!port::IsOpen()) return {kNoPort, 0};
    out[0] = 0;
    // No discard: bytes already waiting are the start of the frame being watched.
    Receive area{};
    frames::EndRule rule({});
    const std::size_t n = Collect(rule, area);
    if (n == 0) return {kNothingReceived, 0};
    std::copy_n(area.begin(), n, out);
    out[n] = 0;
    return {kOk, n};
}

}  // namespace kolvex::direct

namespace {

constexpr std::span<const std::uint8_t> Bytes(const void* p, std::size_t n) {
    return p == nullptr ? std::span<const std::uint8_t>()
                        : std::span(static_cast<const std::uint8_t*>(p), n);
}

}  // namespace

extern "C" {

int32_t TC176_Direkt(const unsigned char* SDaten, uint32_t LenSDaten, unsigned char* EDaten,
                     uint32_t* LenEDaten) {
    return kolvex::Boundary(int32_t{kolvex::direct::kNothingReceived}, [&] {
        std::array<std::uint8_t, kolvex::frames::kDirectReceiveSize + 1> own{};
        const auto r =
            kolvex::direct::Tc176(Bytes(SDaten, LenSDaten), EDaten ? EDaten : own.data());
        // Only the ends that reach the reception (or its send-only skip) report a count.
        const bool counted =
            r.result == kolvex::direct::kOk || r.result == kolvex::direct::kOnlyEcho;
        if (counted && LenEDaten) *LenEDaten = static_cast<uint32_t>(r.count);
        return r.result;
    });
}

int32_t ZVEI_Direkt(const char* SDaten, uint32_t LenSDaten, char* EDaten, uint32_t* LenEDaten) {
    return kolvex::Boundary(int32_t{kolvex::direct::kNothingReceived}, [&] {
        std::uint8_t none = 0;
        // Without a place for the reply or its limit, nothing can be stored.
        const std::size_t limit = EDaten && LenEDaten ? *LenEDaten : 0;
        auto* out = EDaten ? reinterpret_cast<std::uint8_t*>(EDaten) : &none;
        const auto r = kolvex::direct::Zvei(Bytes(SDaten, LenSDaten), out, limit, limit + 1);
        const bool counted =
            r.result == kolvex::direct::kOk || r.result == kolvex::direct::kNothingReceived ||
            r.result == kolvex::direct::kOnlyEcho || r.result == kolvex::direct::kRateSwitchFailed;
        if (counted && LenEDaten) *LenEDaten = static_cast<uint32_t>(r.count);
        return r.result;
    });
}

int32_t Get_Spy(unsigned char* EDaten, int32_t /*reserved*/) {
    return kolvex::Boundary(int32_t{768}, [&] {
        std::array<std::uint8_t, kolvex::frames::kDirectReceiveSize + 1> own{};
        const auto r = kolvex::direct::Spy(EDaten ? EDaten : own.data());
        if (r.result == kolvex::direct::kNoPort) return int32_t{256};
        if (r.count == 0) return int32_t{768};
        return static_cast<int32_t>(r.count);
    });
}

}  // extern "C"
