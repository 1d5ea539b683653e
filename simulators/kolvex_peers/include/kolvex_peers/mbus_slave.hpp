#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kolvex_peers/mbus_frames.hpp"
#include "kolvex_peers/pty_peer.hpp"

namespace kolvex_peers {

/// One meter of a simulated bus: its primary address, its secondary identity (8 decimal
/// digits, or 16 hex digits with manufacturer as sent, version and medium) and the responses it
/// serves in turn. A CI 72/76 response carries the identity in its header; the slave writes the
/// primary address and the identity (and, given, the rest) into it.
struct BusMeter {
    std::uint8_t address = 0;
    std::string secondary;         ///< "12345678" or "123456782D2C0804"
    std::vector<Bytes> telegrams;  ///< whole responses (long frames), served in this order
    std::uint32_t baud = 0;        ///< the only rate it hears and answers at; 0 any
};

/// How the simulated M-Bus slave behaves; may be changed while it serves.
struct MbusSlaveConfig {
    std::uint8_t address = 1;
    std::uint8_t responseC = 0x08;  ///< C-field of the user-data response
    std::uint8_t ci = 0x72;         ///< CI-field of the user-data response
    Bytes data;                     ///< user data of the response
    Bytes frame;              ///< when not empty, the whole response as it is (a captured frame)
    bool echo = false;        ///< returns every byte received first, as an optical head does
    bool temexOrder = false;  ///< requests carry the A-field before the C-field
    bool answerSendWithData = false;    ///< send-user-data gets the response instead of E5
    MbusFault fault = MbusFault::None;  ///< applied to the user-data response
    bool silent = false;                ///< answers nothing at all (the echo still comes)
    std::vector<std::size_t> chunks;    ///< sizes of the leading pieces of a split reply
    std::uint32_t chunkDelayMs = 0;     ///< pause before each further piece
    std::uint32_t replyDelayMs = 0;     ///< pause between a request and its reply
    bool paced = false;                 ///< replies a byte every 11 bit times of the client's rate
    /// When not empty the slave is a bus of these meters instead of the single slave above
    /// (only echo, replyDelayMs and paced still apply), as SimulatedBus tells.
    std::vector<BusMeter> meters;
};

/// Telegram k of a bus meter as it serves it: the primary address and the identity put into a
/// CI 72/76 header, in a response of records (CI 72, 76, 78, 7A) the more-records-follow DIF 1F
/// at the end of every telegram but the last
/// (and none in the last: a 1F there becomes 0F, or goes when nothing follows it), the checksum
/// made right. Empty when k is past the last or the telegram is no long frame.
Bytes BusMeterResponse(const BusMeter& meter, std::size_t k = 0);

/// Rate of the baud-rate switch CI B8..BF (300 to 38400), 0 for any other CI.
std::uint32_t BaudOfSwitchCi(std::uint8_t ci);

/// The meters of a simulated bus and what each remembers between frames: its selection, the
/// telegram it served last and the frame-count bit that asked for it. Each answers its primary
/// address, 254 and, once selected by its secondary identity, 253:
/// - link reset (C 40): E5; the next request gets the first telegram (at 253 it also ends the
///   selection);
/// - request (C 5B/7B): the next telegram when the FCB differs from the last request's, the
///   same one again when it does not (a lost reply), the first after a reset; after the last
///   telegram comes the first again;
/// - send-user-data (C 53/73): E5; with CI 52 at 253 a select (matching meters answer and
///   start at their first telegram, the others are deselected), CI 50 an application reset
///   (first telegram next), CI 51 with DIF 01 VIF 7A a new primary address (0..250), CI B8..BF
///   a rate switch after the E5 at the old rate.
/// A meter with a rate hears nothing sent at another one. Not thread-safe: one thread serves.
class SimulatedBus {
  public:
    explicit SimulatedBus(std::vector<BusMeter> meters);

    /// The line's answer to one received frame with fields c and a, sent at clientBaud (0:
    /// unknown, heard by all): empty when nobody answers, overlaid when several do.
    Bytes Answer(const Bytes& frame, std::uint8_t c, std::uint8_t a, std::uint32_t clientBaud);

    /// The meters with their present addresses and rates.
    const std::vector<BusMeter>& Meters() const { return meters_; }

  private:
    struct State {
        bool selected = false;
        std::size_t telegram = 0;
        std::optional<bool> lastFcb;  ///< none since a reset
    };
    std::vector<BusMeter> meters_;
    std::vector<State> states_;
};

/// Whether a CI 52 select's data (identity, manufacturer, version, medium: 8 bytes, F
/// nibbles and FF bytes wildcards) picks the meter whose response header is response.
bool SelectMatches(std::span<const std::uint8_t> select, std::span<const std::uint8_t> response);

/// What the master reads when the replies start at the same time: each later one a bit time
/// behind the one before, the line low (0) wherever any sender drives it low.
Bytes Collide(const std::vector<Bytes>& replies);

/// An M-Bus slave on a pseudo-terminal: E5 to a link reset (C 40), the user-data response
/// to a request (C 5B/7B), E5 to send-user-data (C 53/73), each only when the frame is
/// addressed to it (its own address or 254; 255 is taken without a reply).
class MbusSlave {
  public:
    explicit MbusSlave(MbusSlaveConfig config = {});
    ~MbusSlave();

    const std::string& DevicePath() const { return pty_.DevicePath(); }
    void Configure(const MbusSlaveConfig& config);
    MbusSlaveConfig Config() const;
    /// Called on the serving thread with one line per frame in ("<- 10 5B ...") and out ("-> ...").
    void SetObserver(std::function<void(const std::string&)> observer);

    /// Frames received, in order (broken ones included, as they came).
    std::vector<Bytes> Frames() const;
    /// Every byte received, in order.
    Bytes Received() const;
    void ClearLog();

    /// CLOCK_MONOTONIC time in ns right after the last byte of the latest reply was handed to
    /// the line (0 before any reply), for latency measurements.
    std::int64_t LastReplyDoneNs() const { return lastReplyDoneNs_; }

    /// The response the slave gives to a request now, faults applied.
    Bytes Response() const;
    /// The bus meters with their present addresses and rates (empty for a single slave).
    std::vector<BusMeter> BusMeters() const;

  private:
    void OnInput(std::span<const std::uint8_t> bytes);
    void OnFrame(const Bytes& frame, const MbusSlaveConfig& cfg);
    void Reply(const Bytes& reply, const MbusSlaveConfig& cfg);
    void Note(const char* dir, std::span<const std::uint8_t> bytes);

    mutable std::mutex mutex_;
    MbusSlaveConfig config_;
    std::function<void(const std::string&)> observer_;
    std::vector<Bytes> frames_;
    Bytes received_;
    Bytes pending_;
    std::uint32_t lastInputMs_ = 0;
    std::optional<SimulatedBus> bus_;  ///< the bus of config_.meters, made anew by Configure
    std::atomic<std::int64_t> lastReplyDoneNs_{0};
    PtyPeer pty_;
};

/// Text of bytes as blank-separated upper-case hex pairs.
std::string HexLine(std::span<const std::uint8_t> bytes);

}  // namespace kolvex_peers
