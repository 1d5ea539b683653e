// Framed link services: SendData in its four modes, RequestData and Normalize, with the waits
// before sending, the repetitions and the trace blocks; and the read-out into a caller's buffer.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "Kolvex.h"
#include "direct_exchange.hpp"
#include "frames.hpp"
#include "hex.hpp"
#include "link.hpp"
#include "operations.hpp"
#include "result_texts.hpp"
#include "results.hpp"

namespace kolvex::core {

namespace {

constexpr std::string_view kStars = "********************************";

namespace sd = results::send_data;
namespace service = results::request_data;

/// A_Feld 254: replies from any address are taken.
constexpr std::uint8_t kAnyAddress = 254;
/// A_Feld 255: frames are sent without waiting for a reply.
constexpr std::uint8_t kSendOnlyAddress = 255;
/// The retry wait without Delayzeit: 330 bit times and 50 ms.
constexpr std::uint32_t kRetryQuietBitTimes = 330;
constexpr std::uint32_t kRetryQuietExtraMs = 50;
/// A short frame's length; a long frame is L + 6 bytes long (68 L L 68, then L bytes, CS 16).
constexpr std::size_t kShortFrameSize = 5;
constexpr std::size_t kLongFrameBytesBesideL = 6;

/// The most hex digits SendData frames: 252 data bytes, all that L can announce.
constexpr std::size_t kMaxHexDigits = 2 * frames::kMaxLongFrameData;
/// SendData's send and framed receive areas.
constexpr std::size_t kSendDataArea = 1024;
/// The text a ZVEI mode may receive; the block check character behind an ETX at the limit
/// makes 1025 bytes, which EDaten has room for.
constexpr std::size_t kZveiLimit = 1024;
/// No ZVEI text to cut.
constexpr std::size_t kNoCut = SIZE_MAX;
/// Room SendData's caller gives EDaten.
constexpr std::size_t kSendDataEDaten = 1201;

/// A direct result in SendData's numbers; repeatable results may be tried again.
struct Translated {
    std::int32_t result;
    bool repeatable;
};

Translated Translate(std::int32_t direct) {
    switch (direct) {
        case direct::kOk:
            return {sd::kOk, false};
        case direct::kNoPort:
            return {sd::kNoPort, false};
        case direct::kWriteFailed:
            return {sd::kWrite, false};
        case direct::kNothingReceived:
            return {sd::kNoReply, true};
        case direct::kOnlyEcho:
            return {sd::kOnlyEcho, true};
        case direct::kSendTooLong:
            return {sd::kSendTooLong, false};
        case direct::kReplyTooLong:
            return {sd::kReplyTooLong, false};
        case direct::kRateSwitchFailed:
            return {sd::kRateSwitch, false};
        default:
            return {direct, false};
    }
}

/// The direct exchange wrote the request.
bool Sent(std::int32_t direct) {
    return direct != direct::kNoPort && direct != direct::kWriteFailed &&
           direct != direct::kSendTooLong;
}

/// Waits out the quiet time after the last reception, then the head's warm-up.
void WaitBeforeSend(Link& link, bool delayOn, std::uint32_t quietMs) {
    if (delayOn) link.port.WaitMoreThan(link.config.lastReceptionTick, quietMs);
    if (link.port.head.warmupArmed)
        link.port.WaitMoreThan(link.port.head.warmupStart, link.port.head.warmupMs);
}

void WaitBeforeSend(Link& link) {
    WaitBeforeSend(link, link.config.delayOn, link.config.delayMs);
}

/// Between attempts: the Delayzeit when it is on, else 330 bit times plus 50 ms.
void RetryWait(Link& link) {
    if (link.config.delayOn) {
        WaitBeforeSend(link);
        return;
    }
    // Without a known rate only the fixed part remains.
    const std::uint32_t bitTimesMs = link.port.settings.baudRate != 0
                                         ? kRetryQuietBitTimes * 1000 / link.port.settings.baudRate
                                         : 0;
    WaitBeforeSend(link, true, bitTimesMs + kRetryQuietExtraMs);
}

/// Attempts left after a failure: Wiederholungsrate repetitions follow the first.
class Attempts {
  public:
    explicit Attempts(const LinkConfig& config) : config_(config) {}
    bool AnotherOne() {
        if (made_ >= config_.wiederholungsrate) return false;
        ++made_;
        return true;
    }

  private:
    const LinkConfig& config_;
    std::uint32_t made_ = 0;
};

/// How one attempt of a repeated SendData mode ended.
struct AttemptEnd {
    std::int32_t result;
    bool final;  ///< no further attempt, whatever repetitions are left
};

/// A failed direct exchange as an attempt's end: repeatable results may be tried again.
AttemptEnd Failed(std::int32_t direct) {
    const Translated t = Translate(direct);
    return {t.result, !t.repeatable};
}

/// The repetitions of the ZVEI and framed TC 176 modes: after WaitBeforeSend, attempts until
/// one ends finally, the send-only switch is on or Wiederholungsrate repetitions are made,
/// with the retry wait between them. The last attempt's result is SendData's.
template <class Attempt>
std::int32_t Repeated(Link& link, Attempt attempt) {
    WaitBeforeSend(link);
    Attempts attempts(link.config);
    for (;;) {
        const AttemptEnd end = attempt();
        if (end.final || link.config.sendOnly || !attempts.AnotherOne()) return end.result;
        RetryWait(link);
    }
}

/// What SendData sent and received, for its trace.
struct Exchanged {
    const std::uint8_t* sent = nullptr;
    std::size_t sentCount = 0;
    const std::uint8_t* received = nullptr;
    std::size_t receivedCount = 0;
    bool asText = false;  // ZVEI: bytes as they are; TC 176: hex text
};

void AppendBytes(Trace& trace, const std::uint8_t* bytes, std::size_t n, bool asText) {
    if (n == 0) return;
    if (asText)
        trace.Append(std::string_view(reinterpret_cast<const char*>(bytes), n));
    else
        trace.AppendHex(bytes, n);
}

/// Bytes as hex text with a terminator.
void HexText(std::span<const std::uint8_t> bytes, char* out) {
    BytesToHex(bytes.data(), bytes.size(), out);
    out[2 * bytes.size()] = 0;
}

std::string_view TextUpTo(const char* text, std::size_t most) {
    return std::string_view(text, strnlen(text, most));
}

// ---------------------------------------------------------------- SendData modes

struct SendDataCall {
    Link& link;
    std::uint32_t ci;
    const char* sDaten;
    std::uint32_t lenSDaten;
    std::uint8_t* eDaten;  // room for kSendDataEDaten bytes
    SlavePara& slave;
    const char* reserve;
    Exchanged io;
    std::size_t zveiCut = kNoCut;  // where the ZVEI text ends once traced
};

std::span<const std::uint8_t> RequestBytes(const char* text, std::size_t n) {
    return {reinterpret_cast<const std::uint8_t*>(text), n};
}

/// Notes one direct exchange: the last-reception tick, and what went out and came back for
/// the trace (the request only when it was written).
void NoteExchange(SendDataCall& c, std::int32_t direct, std::span<const std::uint8_t> sent,
                  const std::uint8_t* received, std::size_t receivedCount) {
    Link& link = c.link;
    link.config.lastReceptionTick = link.port.Now();
    if (Sent(direct)) {
        c.io.sent = sent.data();
        c.io.sentCount = sent.size();
    }
    c.io.received = received;
    c.io.receivedCount = receivedCount;
}

/// ZVEI transparent: one exchange, the text kept whole.
std::int32_t ZveiTransparent(SendDataCall& c) {
    Link& link = c.link;
    WaitBeforeSend(link);
    const auto request = RequestBytes(c.sDaten, c.lenSDaten);
    const auto r = direct::Zvei(link, request, c.eDaten, kZveiLimit, kSendDataEDaten);
    NoteExchange(c, r.result, request, c.eDaten, r.count);
    c.eDaten[r.count] = 0;
    return Translate(r.result).result;
}

/// ZVEI: repeated exchanges, each reply's block check character checked; the text loses ETX
/// and the check character once traced.
std::int32_t Zvei(SendDataCall& c) {
    Link& link = c.link;
    if (c.lenSDaten == 0) return sd::kHex;
    const auto request = RequestBytes(c.sDaten, c.lenSDaten);
    return Repeated(link, [&]() -> AttemptEnd {
        const auto r = direct::Zvei(link, request, c.eDaten, kZveiLimit, kSendDataEDaten);
        NoteExchange(c, r.result, request, c.eDaten, r.count);
        if (r.result != direct::kOk) {
            c.zveiCut = kNoCut;
            // A reply over the limit is left without a terminator by the exchange.
            c.eDaten[r.count] = 0;
            return Failed(r.result);
        }
        if (link.config.sendOnly) return {sd::kOk, true};
        const auto matches =
            frames::ZveiBlockCheckMatches(std::span<const std::uint8_t>(c.eDaten, r.count));
        c.zveiCut = r.count >= 2 ? r.count - 2 : 0;
        if (!matches.has_value() || *matches) return {sd::kOk, true};
        return {sd::kChecksum, false};
    });
}

std::size_t TransparentLength(const char* sDaten, const char* reserve) {
    if (reserve != nullptr && reserve[0] != '\0') return static_cast<std::uint8_t>(reserve[0]);
    const auto* f = reinterpret_cast<const std::uint8_t*>(sDaten);
    if (f[0] == frames::kShortStart) return kShortFrameSize;
    return std::size_t{f[1]} + kLongFrameBytesBesideL;
}

/// TC 176 transparent: one binary frame out, the raw reply back without its echo.
std::int32_t Tc176Transparent(SendDataCall& c) {
    Link& link = c.link;
    const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(c.sDaten),
                                              TransparentLength(c.sDaten, c.reserve));
    WaitBeforeSend(link);
    const auto r = direct::Tc176(link, frame, c.eDaten);
    NoteExchange(c, r.result, frame, c.eDaten, r.count);
    c.eDaten[r.count] = 0;
    return Translate(r.result).result;
}

/// The address check of a decoded reply: the reply's A-field must be ours (or we take any),
/// then its C-field must be a user-data response.
std::int32_t AddressCheck(const LinkConfig& config, const SlavePara& slave) {
    const std::uint8_t a = config.aFeld;
    if (a != kAnyAddress && a != slave.A_Feld) return sd::kAddress;
    return frames::IsResponseCField(slave.C_Feld) ? sd::kOk : sd::kReplyCField;
}

/// Decodes the framed reply by its first byte into EDaten and SlavePara; nothing for a
/// long frame with a wrong checksum or a short frame too short to carry its fields (repeatable).
std::optional<std::int32_t> DecodeFramedReply(SendDataCall& c,
                                              std::span<const std::uint8_t> reply) {
    Link& link = c.link;
    char* out = reinterpret_cast<char*>(c.eDaten);
    switch (reply[0]) {
        case frames::kAck:
            link.trace.Output("\nVor Einzelzeichen");
            link.trace.Output("\nVor EDaten0");
            c.eDaten[0] = frames::kAck;
            link.trace.Output("\nVor EDaten1");
            c.eDaten[1] = 0;
            link.trace.Output("\nNach EDaten1");
            c.slave = SlavePara{0, 0, 0};
            return sd::kOk;
        case frames::kLongStart:
            link.trace.Output("\nVor Langsatz");
            {
                if (!frames::IsValidLongFrame(reply)) return std::nullopt;
                const frames::LongFrameView langsatz(reply);
                HexText(langsatz.Data(), out);
                c.slave = SlavePara{langsatz.C(), langsatz.A(), langsatz.CI()};
                return AddressCheck(link.config, c.slave);
            }
        case frames::kShortStart:
            // Fewer than three bytes carry no fields to take.
            if (reply.size() < 3) return std::nullopt;
            c.eDaten[0] = reply[1];
            c.eDaten[1] = reply[2];
            c.eDaten[2] = 0;
            c.slave = SlavePara{reply[1], reply[2], 0};
            return AddressCheck(link.config, c.slave);
        default:
            HexText(reply, out);
            c.slave = SlavePara{0, 0, 0};
            return sd::kUnknownReply;
    }
}

/// TC 176 framed: a long frame built from the hex text, repeated exchanges, the reply decoded and
/// its address checked.
std::int32_t Tc176Framed(SendDataCall& c, std::array<std::uint8_t, kSendDataArea>& frame,
                         std::array<std::uint8_t, kSendDataArea>& area) {
    Link& link = c.link;
    if (link.trace.on) link.trace.Output("\nBeginn Parameter auswerten C-Feld A3");
    if (!link.config.quelmo && link.trace.on)
        link.trace.Output("\nBeginn Parameter auswerten C-Feld aus CI");
    const auto cField = frames::SendDataCField(c.ci, link.config.quelmo, link.config.FcbBit());
    if (!cField) return sd::kCField;
    if (link.trace.on) link.trace.Output("\nVor Aufruf Langsatz");
    const std::string_view hex(c.sDaten);
    // More data than one L byte can announce cannot be framed.
    if (hex.size() > kMaxHexDigits) return sd::kHex;
    const std::uint8_t first = link.config.iecOrder ? *cField : link.config.aFeld;
    const std::uint8_t second = link.config.iecOrder ? link.config.aFeld : *cField;
    const auto length =
        frames::BuildLongFrame(first, second, static_cast<std::uint8_t>(c.ci), hex, frame);
    if (!length) return sd::kHex;

    const std::span<const std::uint8_t> request(frame.data(), *length);
    return Repeated(link, [&]() -> AttemptEnd {
        const auto r = direct::Tc176(link, request, area.data());
        NoteExchange(c, r.result, request, area.data(), r.count);
        if (link.trace.on) link.trace.Output("\nNach TC176_Direkt");
        if (r.result != direct::kOk) return Failed(r.result);
        if (link.config.sendOnly) return {sd::kOk, true};
        const auto decoded =
            DecodeFramedReply(c, std::span<const std::uint8_t>(area.data(), r.count));
        if (decoded) return {*decoded, true};
        return {sd::kChecksum, false};
    });
}

/// The parameter block SendData writes on entry, whatever the trace switch.
void TraceSendDataEntry(const SendDataCall& c, bool binary, std::size_t binaryLength) {
    Trace& trace = c.link.trace;
    // LenSDaten prints as a 32-bit signed number, whatever the width of long here.
    trace.Outputf(
        "\nSendData() aufgerufen! Parameter:\n  CI_Feld=%lX\n  LenSDaten=%ld\n  "
        "SlavePara.C_Feld=%X\n"
        "  SlavePara.A_Feld=%X\n  SlavePara.CI_Feld=%X\n",
        static_cast<unsigned long>(c.ci), static_cast<long>(static_cast<std::int32_t>(c.lenSDaten)),
        unsigned{c.slave.C_Feld}, unsigned{c.slave.A_Feld}, unsigned{c.slave.CI_Feld});
    trace.Output("  Reserve=");
    trace.Output(c.reserve ? std::string_view(c.reserve) : std::string_view("<NULL>"));
    // A binary frame is shown only as far as it is sent (up to a zero byte, as text).
    const std::string_view sDaten =
        binary ? TextUpTo(c.sDaten, binaryLength) : std::string_view(c.sDaten);
    trace.Outputf("\nSDaten: %.*s\n", static_cast<int>(sDaten.size()), sDaten.data());
    trace.Output("\nTestausgaben beendet");
    trace.Output("\nEDaten deklariert");
    trace.Output("\nSetzen beendet");
}

/// SendData: the entry block, the selected mode, then the trace block and the ZVEI cut.
std::int32_t SendDataBody(Link& link, std::uint32_t ci, const char* sDaten, std::uint32_t lenSDaten,
                          char* eDaten, SlavePara* slaveIn, const char* reserve) {
    SlavePara none{};
    std::array<std::uint8_t, kSendDataEDaten> ownEDaten{};
    SendDataCall c{link,
                   ci,
                   sDaten ? sDaten : "",
                   lenSDaten,
                   eDaten ? reinterpret_cast<std::uint8_t*>(eDaten) : ownEDaten.data(),
                   slaveIn ? *slaveIn : none,
                   reserve,
                   {},
                   kNoCut};
    const bool binary = !link.config.zvei && link.config.transparent;
    TraceSendDataEntry(c, binary, binary && sDaten ? TransparentLength(sDaten, reserve) : 0);
    c.eDaten[0] = 0;

    std::array<std::uint8_t, kSendDataArea> frame{};
    std::array<std::uint8_t, kSendDataArea> area{};
    std::int32_t result;
    if (sDaten == nullptr) {
        result = sd::kHex;  // nothing to send
    } else if (link.config.zvei) {
        c.io.asText = true;
        result = link.config.transparent ? ZveiTransparent(c) : Zvei(c);
    } else {
        result = link.config.transparent ? Tc176Transparent(c) : Tc176Framed(c, frame, area);
    }

    if (link.trace.on) {
        link.trace.Output("\nSendData Ende, Ausgaben folgen...");
        link.trace.Clear();
        link.trace.Appendf("%s\nFunktion SendData:  Returnwert  =  %s\n", kStars.data(),
                           ResultText(ResultTable::SendData, result));
        link.trace.Append("Sendedaten:\n");
        AppendBytes(link.trace, c.io.sent, c.io.sentCount, c.io.asText);
        link.trace.Append("\n\nEmpfangsdaten:\n");
        AppendBytes(link.trace, c.io.received, c.io.receivedCount, c.io.asText);
        link.trace.Append("\n");
        link.trace.Append(kStars);
        link.trace.Append("\n");
        link.trace.Emit();
    }
    // The ZVEI text loses its ETX and check character only after the trace showed them; a
    // failed check leaves no text, as every failed reception does.
    if (c.zveiCut != kNoCut) c.eDaten[result == sd::kChecksum ? 0 : c.zveiCut] = 0;
    return result;
}

// ---------------------------------------------------------------- RequestData, Normalize

/// Receive area of RequestData and Normalize: as large as the direct exchange's, so a full
/// long frame of 261 bytes fits.
using ServiceArea = std::array<std::uint8_t, frames::kDirectReceiveSize + 1>;

/// The trace block of RequestData and Normalize: the result row, the frame sent and the bytes
/// received as hex text.
void TraceService(Link& link, const char* name, ResultTable table, std::int32_t result,
                  std::string_view sentLabel, std::span<const std::uint8_t> sent,
                  std::span<const std::uint8_t> received) {
    if (!link.trace.on) return;
    link.trace.Clear();
    link.trace.Appendf("%s\nFunktion %s:  Returnwert  =  %s\n", kStars.data(), name,
                       ResultText(table, result));
    link.trace.Append(sentLabel);
    link.trace.AppendHex(sent.data(), sent.size());
    link.trace.Append("\n\nEmpfangsdaten: ");
    link.trace.AppendHex(received.data(), received.size());
    link.trace.Append("\n");
    link.trace.Append(kStars);
    link.trace.Append("\n");
    link.trace.Emit();
}

/// The short frame of RequestData and Normalize, its fields in the configured order.
std::array<std::uint8_t, kShortFrameSize> ServiceFrame(const LinkConfig& config,
                                                       std::uint8_t cField) {
    return config.iecOrder ? frames::ShortFrame(cField, config.aFeld)
                           : frames::ShortFrame(config.aFeld, cField);
}

/// RequestData: the request short frame repeated until a long frame with a good checksum comes.
std::int32_t RequestDataBody(Link& link, char* eDaten, char* fields) {
    ServiceArea area{};
    const std::uint8_t cField = link.config.FcbBit() ? frames::kCRequestUserData | frames::kFcbBit
                                                     : frames::kCRequestUserData;
    link.config.sendOnly = link.config.aFeld == kSendOnlyAddress || link.config.timeout == 0;
    const auto frame = ServiceFrame(link.config, cField);
    if (eDaten) eDaten[0] = 0;

    Attempts attempts(link.config);
    std::int32_t result;
    std::size_t received = 0;
    for (;;) {
        WaitBeforeSend(link);
        const auto r = direct::Tc176(link, frame, area.data());
        received = r.count;
        result = r.result;
        if (link.config.sendOnly) break;
        if (result == direct::kOk) {
            const std::span<const std::uint8_t> reply(area.data(), r.count);
            if (frames::IsValidLongFrame(reply)) {
                const frames::LongFrameView langsatz(reply);
                if (eDaten) HexText(langsatz.Data(), eDaten);
                if (fields && strnlen(fields, 3) >= 3) {
                    fields[0] = static_cast<char>(langsatz.C());
                    fields[1] = static_cast<char>(langsatz.A());
                    fields[2] = static_cast<char>(langsatz.CI());
                    fields[3] = 0;
                }
                break;
            }
            result = service::kChecksum;
        }
        if (!attempts.AnotherOne()) break;
    }
    link.lastReplyCount = std::min(received, link.lastReply.size());
    std::copy_n(area.begin(), link.lastReplyCount, link.lastReply.begin());
    TraceService(link, "RequestData", ResultTable::RequestData, result, "Sendedaten: ", frame,
                 std::span<const std::uint8_t>(area.data(), received));
    return result;
}

/// Normalize: the link reset repeated until the slave acknowledges.
std::int32_t NormalizeBody(Link& link) {
    ServiceArea area{};
    const auto frame = ServiceFrame(link.config, frames::kCLinkReset);
    Attempts attempts(link.config);
    direct::Outcome r{};
    for (;;) {
        WaitBeforeSend(link);
        r = direct::Tc176(link, frame, area.data());
        if (r.result == direct::kOk && r.count > 0 && area[0] == frames::kAck) break;
        if (!attempts.AnotherOne()) break;
    }
    TraceService(link, "Normalize", ResultTable::Normalize, r.result, "Sendedaten:", frame,
                 std::span<const std::uint8_t>(area.data(), r.count));
    return r.result;
}

// ---------------------------------------------------------------- ReadOut

namespace ro = results::read_out;

static_assert(ro::kOk == KOLVEX_READOUT_OK && ro::kNoPort == KOLVEX_READOUT_NO_PORT &&
              ro::kWrite == KOLVEX_READOUT_WRITE_FAILED &&
              ro::kNoReply == KOLVEX_READOUT_NO_REPLY &&
              ro::kBlockCheck == KOLVEX_READOUT_BLOCK_CHECK &&
              ro::kOnlyEcho == KOLVEX_READOUT_ONLY_ECHO &&
              ro::kRequestTooLong == KOLVEX_READOUT_REQUEST_TOO_LONG &&
              ro::kTooLong == KOLVEX_READOUT_TOO_LONG &&
              ro::kRateSwitch == KOLVEX_READOUT_RATE_SWITCH &&
              ro::kIncomplete == KOLVEX_READOUT_INCOMPLETE);

/// The most read-out bytes the caller's buffer takes, one being kept for the terminator.
std::size_t ReadOutLimit(std::uint32_t size) {
    return std::min<std::size_t>(std::size_t{size} - 1, KOLVEX_READOUT_MAX);
}

/// ReadOut: SendData's ZVEI exchange into the caller's buffer; only a reply that ends with
/// ETX and a matching check character counts, whatever came is kept by its length.
std::int32_t ReadOutBody(Link& link, std::span<const std::uint8_t> request, std::uint8_t* out,
                         std::uint32_t size, std::uint32_t* length) {
    const std::size_t limit = ReadOutLimit(size);
    std::size_t count = 0;
    out[0] = 0;
    const std::int32_t result = Repeated(link, [&]() -> AttemptEnd {
        const auto r = direct::Zvei(link, request, out, limit, limit + 1);
        link.config.lastReceptionTick = link.port.Now();
        count = r.count;
        if (r.result != direct::kOk) return Failed(r.result);
        if (link.config.sendOnly) return {ro::kOk, true};
        const auto matches =
            frames::ZveiBlockCheckMatches(std::span<const std::uint8_t>(out, count));
        if (!matches) return {ro::kIncomplete, false};
        return {*matches ? ro::kOk : ro::kBlockCheck, *matches};
    });
    out[count] = 0;
    *length = static_cast<std::uint32_t>(count);
    return result;
}

}  // namespace

std::int32_t SendData(Link& link, std::uint32_t ci, const char* sDaten, std::uint32_t lenSDaten,
                      char* eDaten, SlavePara* slave, const char* reserve) noexcept {
    return Boundary(sd::kNoReply, [&] {
        return SendDataBody(link, ci, sDaten, lenSDaten, eDaten, slave, reserve);
    });
}

std::int32_t RequestData(Link& link, char* eDaten, char* fields) noexcept {
    return Boundary(service::kNoReply, [&] { return RequestDataBody(link, eDaten, fields); });
}

std::int32_t RequestFrame(Link& link, unsigned char* frame, std::uint32_t size,
                          std::uint32_t* length) noexcept {
    if (frame == nullptr || length == nullptr || size < frames::kMaxLongFrameSize)
        return results::kBadArgument;
    *length = 0;
    std::int32_t result = RequestData(link, nullptr, nullptr);
    if (result != results::request_frame::kOk || link.lastReplyCount == 0) return result;
    const std::span<const std::uint8_t> reply(link.lastReply.data(), link.lastReplyCount);
    if (!frames::IsWholeLongFrame(reply)) return results::request_frame::kNotWhole;
    std::copy(reply.begin(), reply.end(), frame);
    *length = static_cast<std::uint32_t>(reply.size());
    return result;
}

std::int32_t Normalize(Link& link) noexcept {
    return Boundary(service::kNoReply, [&] { return NormalizeBody(link); });
}

std::int32_t ReadOut(Link& link, const char* request, std::uint32_t requestLength, char* readOut,
                     std::uint32_t size, std::uint32_t* length) noexcept {
    if (request == nullptr || requestLength == 0 || readOut == nullptr || size < 2 ||
        length == nullptr)
        return results::kBadArgument;
    *length = 0;
    return Boundary(ro::kNoReply, [&] {
        return ReadOutBody(link, RequestBytes(request, requestLength),
                           reinterpret_cast<std::uint8_t*>(readOut), size, length);
    });
}

}  // namespace kolvex::core
