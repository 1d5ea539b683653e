#pragma once

// The simulated meter register's protocol logic: bytes in, timed reply chunks out. No threads,
// no devices; the pty server in simulator.hpp drives it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorif/result_codes.hpp"

namespace meter_register {

/// Bytes as they travel on the line, one char per byte (the value is the char cast to uint8_t).
using Bytes = std::string;

/// Request and reply framing: "SW"/"SR", length byte of the whole frame including the CR, CR.
inline constexpr char kCr = '\r';
/// Largest frame a length byte can describe.
inline constexpr std::size_t kMaxFrame = 255;

/// Status bytes of reply frames the register makes itself.
enum Status : std::uint8_t {
    /// "no valid answer"; only ever sent through a fault
    kNoAnswer = velmorif::results::kNoAnswer,
    kOk = velmorif::results::kOk,
    /// the command is known but its arguments are not well formed
    kCannotExecute = velmorif::results::kCannotExecute,
    /// no handler for the command bytes
    kUnknownCommand = velmorif::results::kUnknownCommand,
};

/// The record read with FD 1A while a NOWA test runs.
struct TestRecord {
    std::uint64_t volume = 0x18000;  ///< bytes 1-8: volume mantissa, 16 binary fraction bits
    std::int8_t exponent = -3;       ///< byte 9: decimal exponent of the volume
    std::uint8_t unit = 4;           ///< byte 10: unit code (0 m3, 1 cf, 4 gal, 5 igal)
    std::uint32_t ticks = 1024;      ///< bytes 11-14: test time in clock ticks
    /// Byte 15: tick rate 2^(256 - value) per second. Absent: the record has 14 bytes (1024/s).
    std::optional<std::uint8_t> clockExponent;
    bool operator==(const TestRecord&) const = default;
};

/// Everything the register remembers. A plain value: copy it out, change it, put it back.
struct RegisterState {
    Bytes factoryId = "VM000001";    ///< 01 / 02 (stored without the closing 00)
    std::size_t factoryIdWidth = 0;  ///< 01 pads the identifier with 00 bytes up to this width
    Bytes meterId = "00000001";      ///< 03 / 04
    Bytes text;                      ///< 07 / 08
    Bytes amrDigits = "00";          ///< 09 / 0A
    std::uint8_t indexUnit = 0;      ///< 0B / 0C
    /// Register clock = local time of the host + this many seconds (FD 11 sets it).
    std::int64_t clockOffsetSeconds = 0;
    std::uint32_t vpr = 0x18000;         ///< FD 02 / FD 03: VPR, unsigned 16.16 (0x18000 is 1.5)
    std::uint8_t meterSize = 3;          ///< FD 02 / FD 03
    std::uint8_t factoryCorrection = 0;  ///< FD 08 / FD 09: signed tenths
    std::uint8_t fieldCorrection = 0;    ///< FD 0A / FD 0B: signed tenths
    bool testMode = false;               ///< FD 1B 01 starts, FD 1B 00 stops
    TestRecord testRecord;               ///< FD 1A
    /// FD 00 answers 01 when open, 00 when sealed; FD 01 01 closes, "SW!seal" opens.
    bool sealOpen = false;
    std::uint8_t displayMode = 1;      ///< FD 14 / FD 15
    std::uint8_t pulseOutput = 0;      ///< FD 0E / FD 0F
    std::uint16_t angle = 300;         ///< FD 12 06 answers 06, high byte, low byte
    Bytes versionText = "V1.2.0.7";    ///< answer to "SW?vers" (CR added)
    Bytes sealOpenText = "SEAL OPEN";  ///< answer to "SW!seal" (CR added)
    Bytes modeText = "NORMAL";         ///< answer to "SW?imod" outside a test (CR added)
    Bytes testModeText = "NOWA";       ///< answer to "SW?imod" while a test runs (CR added)
};

/// One piece of output: wait `delay`, then write `bytes`.
struct Chunk {
    std::chrono::milliseconds delay{0};
    Bytes bytes;
    bool operator==(const Chunk&) const = default;
};

/// Misbehaviour for the next `times` matching requests. Every field left at its default keeps
/// the normal behaviour, so fields combine (a status and stray bytes, say). Build one with the
/// named constructors and narrow it with For().
struct Fault {
    /// Matches only requests whose key starts with these bytes: the payload of a frame, or the
    /// text of a text command without its CR ("SW?vers"). Empty matches every request.
    Bytes command;
    /// Matching requests it still applies to; negative: every one until cleared.
    int times = 1;

    // Changes to the reply frame; a fault with any of these never matches a text command.
    std::optional<std::uint8_t> status;       ///< this status byte instead of the command's own
    std::optional<Bytes> payload;             ///< this reply payload instead of the command's own
    std::optional<std::size_t> payloadLimit;  ///< reply payload cut to at most this many bytes
    std::optional<std::uint8_t> lengthByte;   ///< this length byte instead of the true one

    // Changes to the bytes on the line, frames and text answers alike.
    bool silent = false;                    ///< no reply at all
    std::optional<Bytes> replaceWith;       ///< these bytes instead of the reply
    std::optional<std::size_t> cutAfter;    ///< only the first k bytes of the reply
    bool dropCr = false;                    ///< the reply without its closing CR
    Bytes trailing;                         ///< stray bytes after the reply
    std::size_t chunkSize = 0;              ///< reply written in pieces of this size (0: whole)
    std::chrono::milliseconds chunkGap{0};  ///< pause between those pieces
    std::optional<std::chrono::milliseconds> delay;  ///< instead of the reply delay

    /// Status byte s instead of the command's own (0: "no valid answer").
    static Fault Status(std::uint8_t s, int times = 1);
    /// No reply.
    static Fault Silence(int times = 1);
    /// Bytes that are no frame instead of the reply.
    static Fault Garbage(Bytes bytes = "XXXXX", int times = 1);
    /// The reply without its closing CR.
    static Fault NoCr(int times = 1);
    /// Only the first k bytes of the reply.
    static Fault Truncated(std::size_t k, int times = 1);
    /// A frame with this length byte and no payload, by default 53 52 03 01 0D.
    static Fault BadLength(std::uint8_t length = 3, int times = 1);
    /// The reply followed by stray bytes.
    static Fault Stray(Bytes bytes, int times = 1);
    /// The reply in pieces of `size` bytes with `gap` between them.
    static Fault Split(std::size_t size, std::chrono::milliseconds gap, int times = 1);
    /// This reply payload instead of the command's own.
    static Fault Payload(Bytes payload, int times = 1);
    /// The reply payload cut to at most k bytes.
    static Fault ShortPayload(std::size_t k, int times = 1);
    /// The reply after `delay` instead of the usual reply delay.
    static Fault Delay(std::chrono::milliseconds delay, int times = 1);
    /// The angle reply (FD 12) as echo byte, high byte, low byte: an echo other than 06 or an
    /// angle of 0x8000 and above are what a client must reject.
    static Fault AngleReply(std::uint8_t echo, std::uint16_t angle, int times = 1);

    /// Restricts the fault to requests whose payload starts with `prefix` (for text commands:
    /// whose whole text, e.g. "SW?vers", starts with it). Returns *this for chaining.
    Fault& For(Bytes prefix);
    /// Whether any field changes the reply frame itself (status, payload, length byte).
    bool ChangesFrame() const;
};

/// Answers one command: `args` are the payload bytes after the command bytes.
struct Answer {
    std::uint8_t status = kOk;
    Bytes payload;
};
/// Handler of one command; may change the state. One that throws answers status 2.
using Handler = std::function<Answer(RegisterState& state, std::string_view args)>;

/// The register's protocol logic. Feed it what the client wrote; it returns the chunks to write
/// back. Not thread-safe: the pty server serialises access.
///
/// Input handling: the exact texts "SW?vers", "SW!seal", "SW?imod" followed by CR are text
/// commands (checked first, since '?' and '!' would also read as a length byte). Otherwise a
/// request frame is "SW", length byte L (4 to 255), L - 4 payload bytes, CR. Bytes that cannot
/// start a request are skipped; a complete frame whose last byte is not CR is skipped from its
/// first byte on, so a real frame inside it is still found. An incomplete frame waits for more
/// bytes (at most 254 are ever kept) until Expire() drops it.
///
/// Command arguments are checked strictly: a known command whose arguments are not shaped as its
/// clients send them (a missing closing 00, a clock of other than 14 digits, ...) answers status
/// 2 and changes nothing. Unknown commands answer status 3. Faults change only the reply; the
/// command itself runs as usual (a set command under a silence fault still sets).
class Register {
  public:
    using SystemNow = std::function<std::chrono::system_clock::time_point()>;

    /// A register with the given state; `now` is the host clock behind the register clock.
    explicit Register(RegisterState state = {}, SystemNow now = {});
    // The clock handlers refer to their register, so it stays where it was made.
    Register(const Register&) = delete;
    Register& operator=(const Register&) = delete;

    /// Consumes bytes from the client; returns the reply chunks in order. The first chunk of
    /// each reply carries the reply delay (or the fault's); silent replies add nothing.
    std::vector<Chunk> Feed(std::string_view bytes);
    /// Called when no byte has come for a while: drops an incomplete frame at the front (byte by
    /// byte, answering any complete request found behind it). Returns the replies found.
    std::vector<Chunk> Expire();
    /// Whether bytes of an incomplete request are waiting.
    bool HasPartialInput() const { return !input_.empty(); }

    /// Current state (the clock is the offset; see ClockDigits()).
    const RegisterState& State() const { return state_; }
    /// Replaces the whole state.
    void SetState(RegisterState state) { state_ = std::move(state); }
    /// Changes the state in place.
    void Update(const std::function<void(RegisterState&)>& change) { change(state_); }
    /// Sets the register clock to 14 digits yyyymmddhhmmss; false when they are not a valid time.
    bool SetClock(std::string_view digits);
    /// The register clock now, as the 14 digits that FD 10 answers.
    Bytes ClockDigits() const;

    /// Delay before each reply (default 20 ms).
    void SetReplyDelay(std::chrono::milliseconds delay) { replyDelay_ = delay; }
    std::chrono::milliseconds ReplyDelay() const { return replyDelay_; }

    /// Queues a fault behind those already queued. Per request the first matching fault applies
    /// and uses up one of its `times`.
    void Inject(Fault fault);
    /// Drops every queued fault.
    void ClearFaults() { faults_.clear(); }
    /// Faults still queued.
    const std::deque<Fault>& Faults() const { return faults_; }

    /// Adds or replaces the handler of a command: one byte for the plain set, FD plus one byte
    /// for the prefixed set.
    void Define(Bytes command, Handler handler);

    /// Requests received, oldest first: whole frames ("SW" L payload CR) and text commands with
    /// their CR. Keeps the newest `RequestLogLimit()` entries.
    const std::deque<Bytes>& Requests() const { return requests_; }
    /// All requests received since the last ClearRequests(), also those the log dropped.
    std::size_t RequestCount() const { return requestCount_; }
    /// Empties the request log and its count.
    void ClearRequests();
    /// Log capacity (default 10000).
    void SetRequestLogLimit(std::size_t limit);
    std::size_t RequestLogLimit() const { return logLimit_; }
    /// Bytes skipped as not belonging to any request.
    std::size_t SkippedBytes() const { return skipped_; }

  private:
    enum class Scan { Request, NeedMore, Skip };
    Scan ScanFront(std::size_t& length, bool& text) const;
    void Drain(std::vector<Chunk>& out);
    void Serve(std::string_view request, bool text, std::vector<Chunk>& out);
    Answer Execute(std::string_view payload);
    Bytes TextAnswer(std::string_view command);
    std::optional<Fault> TakeFault(std::string_view key, bool text);
    void Log(std::string_view request);
    std::int64_t LocalCivilSeconds() const;

    RegisterState state_;
    SystemNow now_;
    std::chrono::milliseconds replyDelay_{20};
    std::deque<Fault> faults_;
    std::map<Bytes, Handler> handlers_;
    Bytes input_;
    std::deque<Bytes> requests_;
    std::size_t requestCount_ = 0;
    std::size_t logLimit_ = 10000;
    std::size_t skipped_ = 0;
};

/// All chunk bytes in order, the delays left out.
Bytes Joined(const std::vector<Chunk>& chunks);

/// Builds a request frame "SW" L payload CR (for tests and tools); payload at most 251 bytes.
Bytes RequestFrame(std::string_view payload);
/// Builds a reply frame "SR" L status payload CR; payload at most 250 bytes.
Bytes ReplyFrame(std::uint8_t status, std::string_view payload);

}  // namespace meter_register
