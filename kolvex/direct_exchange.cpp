// TC176_Direkt, ZVEI_Direkt and Get_Spy: raw bytes over the open port, with the end rules,
// echo removal and the ZVEI rate switch.
#include "direct_exchange.hpp"

#include <algorithm>
#include <array>

#include "Kolvex.h"
#include "frames.hpp"
#include "operations.hpp"

namespace kolvex::core::direct {

namespace {

using Receive = std::array<std::uint8_t, frames::kDirectReceiveSize>;

/// Reads one reply into area until the end rule says it is complete, a read times out or
/// the area is full; returns the bytes held.
std::size_t Collect(Link& link, frames::EndRule& rule, Receive& area) {
    std::size_t n = 0;
    std::uint8_t b = 0;
    while (n < area.size() && link.port.ReadByte(b)) {
        area[n++] = b;
        if (rule.Complete(std::span<const std::uint8_t>(area.data(), n))) break;
        link.port.ExpectMore(std::min(rule.Missing(n), area.size() - n));
    }
    link.port.ExpectMore(0);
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

Outcome Tc176(Link& link, std::span<const std::uint8_t> request, std::uint8_t* out) {
    if (!link.port.IsOpen()) return {kNoPort, 0};
    if (link.port.head.optoHeader) SendOptoHeader(link);
    out[0] = 0;
    Receive area{};
    link.port.Discard();
    if (link.port.WriteBlock(request.data(), request.size()) != 0) return {kWriteFailed, 0};
    if (link.config.sendOnly) return {kOk, 0};
    link.port.BeginReception();

    frames::EndRule rule(request);
    const std::size_t n = Collect(link, rule, area);
    if (n == 0) return {kNothingReceived, 0};
    const std::span<const std::uint8_t> held(area.data(), n);
    const auto afterEcho = frames::AfterEcho(held, request);
    if (afterEcho && afterEcho->empty()) return {kOnlyEcho, 0};
    const std::span<const std::uint8_t> reply = afterEcho ? *afterEcho : held;
    std::copy(reply.begin(), reply.end(), out);
    out[reply.size()] = 0;
    return {kOk, reply.size()};
}

Outcome Zvei(Link& link, std::span<const std::uint8_t> request, std::uint8_t* out,
             std::size_t limit, std::size_t room) {
    if (!link.port.IsOpen()) return {kNoPort, 0};
    if (request.size() > kZveiMaxSend) return {kSendTooLong, 0};
    link.port.Discard();
    if (link.port.WriteBlock(request.data(), request.size()) != 0) return {kWriteFailed, 0};
    if (link.config.sendOnly) return {kOk, 0};
    link.port.BeginReception();

    link.port.ReadSettings();
    const std::uint32_t rateBefore = link.port.settings.baudRate;
    bool echoPending = true;
    bool rateSwitchAllowed = true;
    bool etxSeen = false;
    std::int32_t result = kOk;
    std::size_t n = 0;
    std::uint8_t b = 0;
    while (link.port.ReadByte(b)) {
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
                if (!link.port.SetRegUartBaudrate(rate)) {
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
    link.port.ReadSettings();
    link.port.settings.baudRate = rateBefore;
    link.port.ApplySettings();
    return {result, n};
}

Outcome Spy(Link& link, std::uint8_t* out) {
    if (!link.port.IsOpen()) return {kNoPort, 0};
    out[0] = 0;
    // No discard: bytes already waiting are the start of the frame being watched.
    link.port.BeginReception();
    Receive area{};
    frames::EndRule rule({});
    const std::size_t n = Collect(link, rule, area);
    if (n == 0) return {kNothingReceived, 0};
    std::copy_n(area.begin(), n, out);
    out[n] = 0;
    return {kOk, n};
}

}  // namespace kolvex::core::direct

namespace kolvex::core {

namespace {

constexpr std::span<const std::uint8_t> Bytes(const void* p, std::size_t n) {
    return p == nullptr ? std::span<const std::uint8_t>()
                        : std::span(static_cast<const std::uint8_t*>(p), n);
}

}  // namespace

std::int32_t Tc176Direkt(Link& link, const unsigned char* sDaten, std::uint32_t lenSDaten,
                         unsigned char* eDaten, std::uint32_t* lenEDaten) noexcept {
    return Boundary(direct::kNothingReceived, [&] {
        std::array<std::uint8_t, frames::kDirectReceiveSize + 1> own{};
        const auto r = direct::Tc176(link, Bytes(sDaten, lenSDaten), eDaten ? eDaten : own.data());
        // Only the ends that reach the reception (or its send-only skip) report a count.
        const bool counted = r.result == direct::kOk || r.result == direct::kOnlyEcho;
        if (counted && lenEDaten) *lenEDaten = static_cast<std::uint32_t>(r.count);
        return r.result;
    });
}

std::int32_t ZveiDirekt(Link& link, const char* sDaten, std::uint32_t lenSDaten, char* eDaten,
                        std::uint32_t* lenEDaten) noexcept {
    return Boundary(direct::kNothingReceived, [&] {
        std::uint8_t none = 0;
        // Without a place for the reply or its limit, nothing can be stored.
        const std::size_t limit = eDaten && lenEDaten ? *lenEDaten : 0;
        auto* out = eDaten ? reinterpret_cast<std::uint8_t*>(eDaten) : &none;
        const auto r = direct::Zvei(link, Bytes(sDaten, lenSDaten), out, limit, limit + 1);
        const bool counted = r.result == direct::kOk || r.result == direct::kNothingReceived ||
                             r.result == direct::kOnlyEcho || r.result == direct::kRateSwitchFailed;
        if (counted && lenEDaten) *lenEDaten = static_cast<std::uint32_t>(r.count);
        return r.result;
    });
}

std::int32_t GetSpy(Link& link, unsigned char* eDaten) noexcept {
    return Boundary(results::spy::kNothingReceived, [&] {
        std::array<std::uint8_t, frames::kDirectReceiveSize + 1> own{};
        const auto r = direct::Spy(link, eDaten ? eDaten : own.data());
        if (r.result == direct::kNoPort) return results::spy::kNoPort;
        if (r.count == 0) return results::spy::kNothingReceived;
        return static_cast<std::int32_t>(r.count);
    });
}

}  // namespace kolvex::core
