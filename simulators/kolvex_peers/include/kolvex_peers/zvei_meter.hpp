#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kolvex_peers/pty_peer.hpp"

namespace kolvex_peers {

/// How the simulated ZVEI meter behaves; may be changed while it serves.
struct ZveiMeterConfig {
    std::string maker = "KLV";
    char rateLetter = 'C';  ///< position 4 of the identification line
    std::string ident = "ZV100";
    std::string block = "1.8.0(001234.5*kWh)\r\n!\r\n";  ///< between STX and ETX
    bool echo = false;                                   ///< returns every byte received first
    bool wrongBcc = false;
    bool silent = false;
    /// Sends only this many bytes of the data telegram (STX block ETX BCC), then nothing, as a
    /// meter whose read-out breaks off; 0 sends it whole.
    std::size_t cutAfter = 0;
    /// How long to wait for the client to follow an announced rate before the data block
    /// goes out anyway.
    std::uint32_t followTimeoutMs = 500;
};

/// A meter with an IEC 62056-21 style read-out on a pseudo-terminal: a sign-on "/?!" CR LF
/// gets the identification line, then (after switching to the announced rate) the data
/// telegram STX block ETX BCC. On a pseudo-terminal the rate is symbolic, so the meter
/// records its own rate and the rate the client had set when the data went out.
class ZveiMeter {
  public:
    explicit ZveiMeter(ZveiMeterConfig config = {});
    ~ZveiMeter();

    const std::string& DevicePath() const { return pty_.DevicePath(); }
    void Configure(const ZveiMeterConfig& config);
    void SetObserver(std::function<void(const std::string&)> observer);

    /// Every byte received, in order.
    std::string Received() const;
    /// Rates the meter switched to, in order.
    std::vector<std::uint32_t> Rates() const;
    /// The client's rate when each data telegram went out (0 unknown).
    std::vector<std::uint32_t> ClientRatesAtData() const;
    /// The client's current rate (0 unknown).
    std::uint32_t ClientBaud() const { return pty_.ClientBaud(); }
    /// Sign-on requests answered.
    int SignOns() const;
    void ClearLog();

  private:
    void OnInput(std::span<const std::uint8_t> bytes);
    void Answer(const ZveiMeterConfig& cfg);
    void Note(const std::string& line);

    mutable std::mutex mutex_;
    ZveiMeterConfig config_;
    std::function<void(const std::string&)> observer_;
    std::string received_;
    std::string pending_;
    std::vector<std::uint32_t> rates_;
    std::vector<std::uint32_t> clientRates_;
    int signOns_ = 0;
    PtyPeer pty_;
};

}  // namespace kolvex_peers
