// The telnet side of a network port: the options offered at the start, the answers to the
// server's negotiation (each given once per change), its line and modem-state notices, and the
// exchange of COM port control requests with the answers each waits for.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "network_serial_device.hpp"
#include "timings.hpp"

namespace platform::network::detail {

using rfc2217::Ask;
using rfc2217::Optional;
using rfc2217::Slot;
using rfc2217::SlotOf;
using telnet::ComPortCommand;
namespace tv = telnet::value;

bool NetworkDevice::OfferOptions(DeviceError& err) {
    Bytes hello;
    for (const auto& n : {telnet::Negotiation(telnet::kWill, telnet::kOptComPort),
                          telnet::Negotiation(telnet::kWill, telnet::kOptBinary),
                          telnet::Negotiation(telnet::kDo, telnet::kOptBinary),
                          telnet::Negotiation(telnet::kWill, telnet::kOptSuppressGoAhead),
                          telnet::Negotiation(telnet::kDo, telnet::kOptSuppressGoAhead)}) {
        hello.insert(hello.end(), n.begin(), n.end());
    }
    // Line errors are reported only when asked for; modem-line changes by default.
    const std::uint8_t lineMask =
        tv::kLineOverrun | tv::kLineParity | tv::kLineFraming | tv::kLineBreak;
    const Bytes mask = telnet::ComPortRequest(ComPortCommand::SetLineStateMask,
                                              std::span<const std::uint8_t>(&lineMask, 1));
    hello.insert(hello.end(), mask.begin(), mask.end());
    offered_ = {telnet::kOptComPort, telnet::kOptBinary, telnet::kOptSuppressGoAhead};
    return SendRaw(hello, Steady::now() + std::chrono::milliseconds(timing_.answerMs), err);
}

void NetworkDevice::Handle(const telnet::Event& e) {
    if (e.kind == telnet::Event::Kind::Negotiation) {
        Negotiate(e);
    } else if (const auto reply = telnet::AsComPortReply(e)) {
        TakeComPortReply(*reply);
    }
}

void NetworkDevice::Negotiate(const telnet::Event& e) {
    using telnet::kDo;
    using telnet::kDont;
    using telnet::kWill;
    using telnet::kWont;
    // A request is answered once; repeating it changes nothing until the server has
    // changed its side (DONT after DO, WONT after WILL), so a flood gets one answer.
    const bool ours = std::find(offered_.begin(), offered_.end(), e.option) != offered_.end();
    if (e.verb == kDo && !ours) {
        if (!wontSent_[e.option]) Reply(telnet::Negotiation(kWont, e.option));
        wontSent_[e.option] = true;
    } else if (e.verb == kDont) {
        wontSent_[e.option] = false;
        if (e.option == telnet::kOptComPort) comPortRefused_ = true;
    } else if (e.verb == kWill && e.option != telnet::kOptBinary &&
               e.option != telnet::kOptSuppressGoAhead) {
        // Above all no echo: it would come back as received data.
        if (!dontSent_[e.option]) Reply(telnet::Negotiation(kDont, e.option));
        dontSent_[e.option] = true;
    } else if (e.verb == kWont) {
        dontSent_[e.option] = false;
    }
}

void NetworkDevice::TakeComPortReply(const telnet::ComPortReply& reply) {
    if (reply.command == ComPortCommand::NotifyLineState && !reply.value.empty()) {
        const std::uint8_t v = reply.value[0];
        if (v & tv::kLineOverrun) ++counters_.overrun;
        if (v & tv::kLineParity) ++counters_.parity;
        if (v & tv::kLineFraming) ++counters_.frame;
        if (v & tv::kLineBreak) ++counters_.brk;
        return;
    }
    if (reply.command == ComPortCommand::NotifyModemState && !reply.value.empty()) {
        const std::uint8_t v = reply.value[0];
        if (v & tv::kDeltaCts) ++counters_.cts;
        if (v & tv::kDeltaDsr) ++counters_.dsr;
        if (v & tv::kTrailingRing) ++counters_.ring;
        if (v & tv::kDeltaDcd) ++counters_.dcd;
        return;
    }
    if (const auto slot = SlotOf(reply)) {
        const auto i = static_cast<std::size_t>(*slot);
        // A late answer to a request not waited for must not pass for the answer to a
        // later request of the same kind.
        if (unawaited_[i] > 0) {
            --unawaited_[i];
            return;
        }
        answers_[i] = reply.value;
        if (*slot == Slot::Purge) answerAt_ = in_.size();
    }
}

bool NetworkDevice::Exchange(const std::vector<Ask>& asks, DeviceError& err) {
    Bytes wire;
    const bool settings =
        std::any_of(asks.begin(), asks.end(), [](const Ask& a) { return !Optional(a.slot); });
    for (const Ask& a : asks) {
        const auto i = static_cast<std::size_t>(a.slot);
        answers_[i].reset();
        if (settings && Optional(a.slot) && unawaited_[i] < UINT8_MAX) ++unawaited_[i];
        wire.insert(wire.end(), a.request.begin(), a.request.end());
    }
    const auto deadline = Steady::now() + std::chrono::milliseconds(timing_.answerMs);
    if (!SendRaw(wire, deadline, err)) return false;
    const auto waiting = [&](bool mandatoryOnly) {
        for (const Ask& a : asks) {
            const auto i = static_cast<std::size_t>(a.slot);
            if (mandatoryOnly && Optional(a.slot)) continue;
            if (!answers_[i] && !silent_[i]) return true;
        }
        return false;
    };
    auto until = deadline;
    bool graced = false;
    while (waiting(settings) && !dropped_ && !comPortRefused_) {
        if (!graced && !waiting(true)) {
            // The answers to modem-line requests come with the others from a server that
            // gives them at all; a server that has no such lines is not waited for long.
            until =
                std::min(deadline, Steady::now() + std::chrono::milliseconds(timings::kGraceMs));
            graced = true;
        }
        if (Steady::now() >= until) break;
        if (AwaitInput(until)) TakeOnce();
    }
    if (dropped_) return Lost(err);
    if (settings) return true;  // the optional answers were not waited for: no verdict
    for (const Ask& a : asks) {
        const auto i = static_cast<std::size_t>(a.slot);
        if (!answers_[i]) silent_[i] = true;
    }
    return true;
}

}  // namespace platform::network::detail
