// Framed link services: SendData in its four modes, RequestData and Normalize, with the waits
// before sending, the repetitions and the trace blocks.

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
#include "port.hpp"
#include "state.hpp"
#include "trace.hpp"

namespace kolvex {

namespace {

constexpr std::string_view kStars = "********************************";

/// SendData results.
enum : std::int32_t {
    kSdOk = 0,
    kSdHex = 1,
    kSdCField = 2,
    kSdNoPort = 3,
    kSdWrite = 4,
    kSdNoReply = 5,
    kSdChecksum = 6,
    kSdUnknownReply = 7,
    kSdOnlyEcho = 8,
    kSdSendTooLong = 9,
    kSdReplyTooLong = 10,
    kSdRateSwitch = 11,
    kSdAddress = 12,
    kSdReplyCField = 13,
};

/// RequestData and Normalize results: the direct exchange's, and a failed checksum.
enum : std::int32_t {
    kServiceNoReply = direct::kNothingReceived,
    kServiceChecksum = 5,
};

/// A_Feld 254: replies from any address are taken.
constexpr std::uint8_t kAnyAddress = 254;
/// A_Feld 255: frames are sent without waiting for a reply.
constexpr std::uint8_t kSendOnlyAddress = 255;
/// The retry wait without Delayzeit: 330 bit times and 50 ms.
constexpr std::uint32_t kRetryQuietBitTimes = 330;
constexpr std::uint32_t kRetryQuietExtraMs = 50;
/// A short frame's length; a Langsatz is L + 6 bytes long (68 L L 68, then L bytes, CS 16).
constexpr std::size_t kShortFrameSize = 5;
constexpr std::size_t kLangsatzBytesBesideL = 6;

/// The most hex digits SendData frames: 252 data bytes, all that L can announce.
constexpr std::size_t kMaxHexDigits = 2 * frames::kMaxLangsatzData;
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
            return {kSdOk, false};
        case direct::kNoPort:
            return {kSdNoPort, false};
        case direct::kWriteFailed:
            return {kSdWrite, false};
        case direct::kNothingReceived:
            return {kSdNoReply, true};
        case direct::kOnlyEcho:
            return {kSdOnlyEcho, true};
        case direct::kSendTooLong:
            return {kSdSendTooLong, false};
        case direct::kReplyTooLong:
            return {kSdReplyTooLong, false};
        case direct::kRateSwitchFailed:
            return {kSdRateSwitch, false};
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
void WaitBeforeSend(bool delayOn, std::uint32_t quietMs) {
    auto& st = State();
    if (delayOn) port::WaitMoreThan(st.lastReceptionTick, quietMs);
    if (st.warmupArmed) port::WaitMoreThan(st.warmupStart, st.warmupMs);
}

void WaitBeforeSend() {
    WaitBeforeSend(State().delayOn, State().delayMs);
}

/// Between attempts: the Delayzeit when it is on, else 330 bit times plus 50 ms.
void RetryWait() {
    const auto& st = State();
    if (st.delayOn) {
        WaitBeforeSend();
        return;
    }
    // Without a known rate only the fixed part remains.
    const std::uint32_t bitTimesMs =
        st.settings.baudRate != 0 ? kRetryQuietBitTimes * 1000 / st.settings.baudRate : 0;
    WaitBeforeSend(true, bitTimesMs + kRetryQuietExtraMs);
}

/// Attempts left after a failure: Wiederholungsrate repetitions follow the first.
class Attempts {
  public:
    bool AnotherOne() {
        if (made_ >= State().wiederholungsrate) return false;
        ++made_;
        return true;
    }

  private:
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
std::int32_t Repeated(Attempt attempt) {
    WaitBeforeSend();
    Attempts attempts;
    for (;;) {
        const AttemptEnd end = attempt();
        if (end.final || State().sendOnly || !attempts.AnotherOne()) return end.result;
        RetryWait();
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

void AppendBytes(const std::uint8_t* bytes, std::size_t n, bool asText) {
    if (n == 0) return;
    if (asText)
        trace::Append(std::string_view(reinterpret_cast<const char*>(bytes), n));
    else
        trace::AppendHex(bytes, n);
}

std::string_view TextUpTo(const char* text, std::size_t most) {
    return std::string_view(text, strnlen(text, most));
}

// ---------------------------------------------------------------- SendData modes

struct SendDataCall {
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
    State().lastReceptionTick = port::Now();
    if (Sent(direct)) {
        c.io.sent = sent.data();
        c.io.sentCount = sent.size();
    }
    c.io.received = received;
    c.io.receivedCount = receivedCount;
}

/// ZVEI transparent: one exchange, the text kept whole.
std::int32_t ZveiTransparent(SendDataCall& c) {
    WaitBeforeSend();
    const auto request = RequestBytes(c.sDaten, c.lenSDaten);
    const auto r = direct::Zvei(request, c.eDaten, kZveiLimit, kSendDataEDaten);
    NoteExchange(c, r.result, request, c.eDaten, r.count);
    c.eDaten[r.count] = 0;
    return Translate(r.result).result;
}

/// ZVEI: repeated exchanges, each reply's block check character checked; the text loses ETX
/// and the check character once traced.
std::int32_t Zvei(SendDataCall& c) {
    if (c.lenSDaten == 0) return kSdHex;
    const auto request = RequestBytes(c.sDaten, c.lenSDaten);
    return Repeated([&]() -> AttemptEnd {
        const auto r = direct::Zvei(request, c.eDaten, kZveiLimit, kSendDataEDaten);
        NoteExchange(c, r.result, request, c.eDaten, r.count);
        if (r.result != direct::kOk) {
            c.zveiCut = kNoCut;
            // A reply over the limit is left without a terminator by the exchange.
            c.eDaten[r.count] = 0;
            return Failed(r.result);
        }
        if (State().sendOnly) return {kSdOk, true};
        const auto matches =
            frames::ZveiBlockCheckMatches(std::span<const std::uint8_t>(c.eDaten, r.count));
        c.zveiCut = r.count >= 2 ? r.count - 2 : 0;
        if (!matches.has_value() || *matches) return {kSdOk, true};
        return {kSdChecksum, false};
    });
}

std::size_t TransparentLength(const char* sDaten, const char* reserve) {
    if (reserve != nullptr && reserve[0] != '\0') return static_cast<std::uint8_t>(reserve[0]);
    const auto* f = reinterpret_cast<const std::uint8_t*>(sDaten);
    if (f[0] == frames::kShortStart) return kShortFrameSize;
    return std::size_t{f[1]} + kLangsatzBytesBesideL;
}

/// TC 176 transparent: one binary frame out, the raw reply back without its echo.
std::int32_t Tc176Transparent(SendDataCall& c) {
    const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(c.sDaten),
                                              TransparentLength(c.sDaten, c.reserve));
    WaitBeforeSend();
    const auto r = direct::Tc176(frame, c.eDaten);
    NoteExchange(c, r.result, frame, c.eDaten, r.count);
    c.eDaten[r.count] = 0;
    return Translate(r.result).result;
}

/// The address check of a decoded reply: the reply's A-field must be ours (or we take any),
/// then its C-field must be a user-data response.
std::int32_t AddressCheck(const SlavePara& slave) {
    const std::uint8_t a = State().aFeld;
    if (a != kAnyAddress && a != slave.A_Feld) return kSdAddress;
    return frames::IsResponseCField(slave.C_Feld) ? kSdOk : kSdReplyCField;
}

/// Decodes the framed reply by its first byte into EDaten and SlavePara; nothing for a
/// Langsatz with a wrong checksum or a short frame too short to carry its fields (repeatable).
std::optional<std::int32_t> DecodeFramedReply(SendDataCall& c,
                                              std::span<const std::uint8_t> reply) {
    char* out = reinterpret_cast<char*>(c.eDaten);
    switch (reply[0]) {
        case frames::kAck:
            trace::Output("\nVor Einzelzeichen");
            trace::Output("\nVor EDaten0");
            c.eDaten[0] = frames::kAck;
            trace::Output("\nVor EDaten1");
            c.eDaten[1] = 0;
            trace::Output("\nNach EDaten1");
            c.slave = SlavePara{0, 0, 0};
            return kSdOk;
        case frames::kLongStart:
            trace::Output("\nVor Langsatz");
            if (!frames::IsValidLangsatz(reply)) return std::nullopt;
            BytesToHex(reply.data() + 7, reply.size() - frames::kLangsatzOverhead, out);
            out[2 * (reply.size() - frames::kLangsatzOverhead)] = 0;
            c.slave = SlavePara{reply[4], reply[5], reply[6]};
            return AddressCheck(c.slave);
        case frames::kShortStart:
            // Fewer than three bytes carry no fields to take.
            if (reply.size() < 3) return std::nullopt;
            c.eDaten[0] = reply[1];
            c.eDaten[1] = reply[2];
            c.eDaten[2] = 0;
            c.slave = SlavePara{reply[1], reply[2], 0};
            return AddressCheck(c.slave);
        default:
            BytesToHex(reply.data(), reply.size(), out);
            out[2 * reply.size()] = 0;
            c.slave = SlavePara{0, 0, 0};
            return kSdUnknownReply;
    }
}

/// TC 176 framed: a Langsatz built from the hex text, repeated exchanges, the reply decoded and
/// its address checked.
std::int32_t Tc176Framed(SendDataCall& c, std::array<std::uint8_t, kSendDataArea>& frame,
                         std::array<std::uint8_t, kSendDataArea>& area) {
    const auto& st = State();
    if (st.traceOn) trace::Output("\nBeginn Parameter auswerten C-Feld A3");
    if (!st.quelmo && st.traceOn) trace::Output("\nBeginn Parameter auswerten C-Feld aus CI");
    const auto cField = frames::SendDataCField(c.ci, st.quelmo, FcbBit());
    if (!cField) return kSdCField;
    if (st.traceOn) trace::Output("\nVor Aufruf Langsatz");
    const std::string_view hex(c.sDaten);
    // More data than one L byte can announce cannot be framed.
    if (hex.size() > kMaxHexDigits) return kSdHex;
    const std::uint8_t first = st.iecOrder ? *cField : st.aFeld;
    const std::uint8_t second = st.iecOrder ? st.aFeld : *cField;
    const auto length =
        frames::BuildLangsatz(first, second, static_cast<std::uint8_t>(c.ci), hex, frame);
    if (!length) return kSdHex;

    const std::span<const std::uint8_t> request(frame.data(), *length);
    return Repeated([&]() -> AttemptEnd {
        const auto r = direct::Tc176(request, area.data());
        NoteExchange(c, r.result, request, area.data(), r.count);
        if (st.traceOn) trace::Output("\nNach TC176_Direkt");
        if (r.result != direct::kOk) return Failed(r.result);
        if (st.sendOnly) return {kSdOk, true};
        const auto decoded =
            DecodeFramedReply(c, std::span<const std::uint8_t>(area.data(), r.count));
        if (decoded) return {*decoded, true};
        return {kSdChecksum, false};
    });
}

/// The parameter block SendData writes on entry, whatever the trace switch.
void TraceSendDataEntry(const SendDataCall& c, bool binary, std::size_t binaryLength) {
    // The Windows original printed with a 32-bit long.
    trace::Outputf(
        "\nSendData() aufgerufen! Parameter:\n  CI_Feld=%lX\n  LenSDaten=%ld\n  "
        "SlavePara.C_Feld=%X\n"
        "  SlavePara.A_Feld=%X\n  SlavePara.CI_Feld=%X\n",
        static_cast<unsigned long>(c.ci), static_cast<long>(static_cast<std::int32_t>(c.lenSDaten)),
        unsigned{c.slave.C_Feld}, unsigned{c.slave.A_Feld}, unsigned{c.slave.CI_Feld});
    trace::Output("  Reserve=");
    trace::Output(c.reserve ? std::string_view(c.reserve) : std::string_view("<NULL>"));
    // A binary frame is shown only as far as it is sent (up to a zero byte, as text).
    const std::string_view sDaten =
        binary ? TextUpTo(c.sDaten, binaryLength) : std::string_view(c.sDaten);
    trace::Outputf("\nSDaten: %.*s\n", static_cast<int>(sDaten.size()), sDaten.data());
    trace::Output("\nTestausgaben beendet");
    trace::Output("\nEDaten deklariert");
    trace::Output("\nSetzen beendet");
}

/// SendData: the entry block, the selected mode, then the trace block and the ZVEI cut.
std::int32_t SendDataBody(std::uint32_t ci, const char* sDaten, std::uint32_t lenSDaten,
                          char* eDaten, SlavePara* slaveIn, const char* reserve) {
    auto& st = State();
    SlavePara none{};
    std::array<std::uint8_t, kSendDataEDaten> ownEDaten{};
    SendDataCall c{ci,
                   sDaten ? sDaten : "",
                   lenSDaten,
                   eDaten ? reinterpret_cast<std::uint8_t*>(eDaten) : ownEDaten.data(),
                   slaveIn ? *slaveIn : none,
                   reserve,
                   {},
                   kNoCut};
    const bool binary = !st.zvei && st.transparent;
    TraceSendDataEntry(c, binary, binary && sDaten ? TransparentLength(sDaten, reserve) : 0);
    c.eDaten[0] = 0;

    std::array<std::uint8_t, kSendDataArea> frame{};
    std::array<std::uint8_t, kSendDataArea> area{};
    std::int32_t result;
    if (sDaten == nullptr) {
        result = kSdHex;  // nothing to send
    } else if (st.zvei) {
        c.io.asText = true;
        result = st.transparent ? ZveiTransparent(c) : Zvei(c);
    } else {
        result = st.transparent ? Tc176Transparent(c) : Tc176Framed(c, frame, area);
    }

    if (st.traceOn) {
        trace::Output("\nSendData Ende, Ausgaben folgen...");
        trace::Clear();
        trace::Appendf("%s\nFunktion SendData:  Returnwert  =  %s\n", kStars.data(),
                       ResultText(ResultTable::SendData, result));
        trace::Append("Sendedaten:\n");
        AppendBytes(c.io.sent, c.io.sentCount, c.io.asText);
        trace::Append("\n\nEmpfangsdaten:\n");
        AppendBytes(c.io.received, c.io.receivedCount, c.io.asText);
        trace::Append("\n");
        trace::Append(kStars);
        trace::Append("\n");
        trace::Emit();
    }
    // The ZVEI text loses its ETX and check character only after the trace showed them; a
    // failed check leaves no text, as every failed reception does.
    if (c.zveiCut != kNoCut) c.eDaten[result == kSdChecksum ? 0 : c.zveiCut] = 0;
    return result;
}

// ---------------------------------------------------------------- RequestData, Normalize

/// Receive area of RequestData and Normalize: as large as the direct exchange's, so a full
/// Langsatz of 261 bytes fits.
using ServiceArea = std::array<std::uint8_t, frames::kDirectReceiveSize + 1>;

/// The trace block of RequestData and Normalize: the result row, the frame sent and the bytes
/// received as hex text.
void TraceService(const char* name, ResultTable table, std::int32_t result,
                  std::string_view sentLabel, std::span<const std::uint8_t> sent,
                  std::span<const std::uint8_t> received) {
    if (!State().traceOn) return;
    trace::Clear();
    trace::Appendf("%s\nFunktion %s:  Returnwert  =  %s\n", kStars.data(), name,
                   ResultText(table, result));
    trace::Append(sentLabel);
    trace::AppendHex(sent.data(), sent.size());
    trace::Append("\n\nEmpfangsdaten: ");
    trace::AppendHex(received.data(), received.size());
    trace::Append("\n");
    trace::Append(kStars);
    trace::Append("\n");
    trace::Emit();
}

/// The short frame of RequestData and Normalize, its fields in the configured order.
std::array<std::uint8_t, kShortFrameSize> ServiceFrame(std::uint8_t cField) {
    const auto& st = State();
    return st.iecOrder ? frames::ShortFrame(cField, st.aFeld)
                       : frames::ShortFrame(st.aFeld, cField);
}

/// RequestData: the request short frame repeated until a Langsatz with a good checksum comes.
std::int32_t RequestDataBody(char* eDaten, char* fields) {
    auto& st = State();
    ServiceArea area{};
    const std::uint8_t cField =
        FcbBit() ? frames::kCRequestUserData | frames::kFcbBit : frames::kCRequestUserData;
    st.sendOnly = st.aFeld == kSendOnlyAddress || st.timeout == 0;
    const auto frame = ServiceFrame(cField);
    if (eDaten) eDaten[0] = 0;

    Attempts attempts;
    std::int32_t result;
    std::size_t received = 0;
    for (;;) {
        WaitBeforeSend();
        const auto r = direct::Tc176(frame, area.data());
        received = r.count;
        result = r.result;
        if (st.sendOnly) break;
        if (result == direct::kOk) {
            const std::span<const std::uint8_t> reply(area.data(), r.count);
            if (frames::IsValidLangsatz(reply)) {
                if (eDaten) {
                    BytesToHex(reply.data() + 7, reply.size() - frames::kLangsatzOverhead, eDaten);
                    eDaten[2 * (reply.size() - frames::kLangsatzOverhead)] = 0;
                }
                if (fields && strnlen(fields, 3) >= 3) {
                    fields[0] = static_cast<char>(reply[4]);
                    fields[1] = static_cast<char>(reply[5]);
                    fields[2] = static_cast<char>(reply[6]);
                    fields[3] = 0;
                }
                break;
            }
            result = kServiceChecksum;
        }
        if (!attempts.AnotherOne()) break;
    }
    TraceService("RequestData", ResultTable::RequestData, result, "Sendedaten: ", frame,
                 std::span<const std::uint8_t>(area.data(), received));
    return result;
}

/// Normalize: the link reset repeated until the slave acknowledges.
std::int32_t NormalizeBody() {
    ServiceArea area{};
    const auto frame = ServiceFrame(frames::kCLinkReset);
    Attempts attempts;
    direct::Outcome r{};
    for (;;) {
        WaitBeforeSend();
        r = direct::Tc176(frame, area.data());
        if (r.result == direct::kOk && r.count > 0 && area[0] == frames::kAck) break;
        if (!attempts.AnotherOne()) break;
    }
    TraceService("Normalize", ResultTable::Normalize, r.result, "Sendedaten:", frame,
                 std::span<const std::uint8_t>(area.data(), r.count));
    return r.result;
}

}  // namespace

}  // namespace kolvex

extern "C" {

int32_t SendData(uint32_t CI_Feld, const char* SDaten, uint32_t LenSDaten, char* EDaten,
                 SlavePara* slave, const char* Reserve) {
    return kolvex::Boundary(int32_t{kolvex::kSdNoReply}, [&] {
        return kolvex::SendDataBody(CI_Feld, SDaten, LenSDaten, EDaten, slave, Reserve);
    });
}

int32_t RequestData(char* EDaten, char* fields) {
    return kolvex::Boundary(int32_t{kolvex::kServiceNoReply},
                            [&] { return kolvex::RequestDataBody(EDaten, fields); });
}

int32_t Normalize(int32_t /*reserved*/) {
    return kolvex::Boundary(int32_t{kolvex::kServiceNoReply},
                            [] { return kolvex::NormalizeBody(); });
}

}  // extern "C"
