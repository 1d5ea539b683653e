// One bus's link and the exchanges that read its meters: M-Bus by primary or secondary address,
// read-out meters through the ZVEI exchange. Used by the bus's thread only.
#pragma once

#include <cstdint>
#include <kolvex/Link.hpp>
#include <string>
#include <vector>

#include "config.hpp"
#include "store.hpp"

namespace velmor::collector {

struct ExchangeResult {
    bool ok = false;
    bool portLost = false;  // the port failed (write error, closed): reopen before the next
    Reading reading;        // when ok
    std::string what;       // why not ok
    std::string raw;        // what came back when it was unusable, as hex or text
};

class MeterLink {
  public:
    /// `comNumber`: the link library's port number whose COMn names this bus's port.
    MeterLink(const BusConfig& bus, int comNumber);

    /// Opens the port; false with the reason (device and system's words) when it cannot.
    bool Open(std::string& why);
    bool IsOpen() const { return open_; }
    void Close();

    /// One attempt at reading the meter.
    ExchangeResult Read(const MeterConfig& meter);

  private:
    ExchangeResult ReadMbus(const MeterConfig& meter);
    ExchangeResult ReadOut(const MeterConfig& meter);

    BusConfig bus_;
    int comNumber_;
    kolvex::Link link_;
    bool open_ = false;
    std::vector<char> readOut_;  // the read-out area, kept between reads
};

/// The records of a decoded M-Bus response or read-out, as the store keeps them.
/// Decodes an M-Bus response's user data (C, A, CI and the bytes after CI) into `reading`.
void DecodeMbus(int c, int a, int ci, const std::vector<std::uint8_t>& data, Reading& reading);
/// Decodes a read-out as received (identification, STX, data, ETX, block check) into
/// `reading`; false when its data has no end mark "!".
bool DecodeReadOut(const std::string& readOut, Reading& reading);

}  // namespace velmor::collector
