#include "meter_link.hpp"

#include <cstring>
#include <velmordecode/iec62056.hpp>
#include <velmordecode/mbus.hpp>

namespace velmor::collector {

namespace {

// Link option bits of InitSchicht2: bit 1 the IEC field order, bit 2 the ZVEI protocol; the
// trace (bit 5) stays off, the store keeps what matters.
constexpr std::uint8_t kModeMbus = 0x02;
constexpr std::uint8_t kModeZvei = 0x04;
constexpr std::int32_t kAwaitReplies = 1000;
constexpr std::uint8_t kSelectAddress = 253;
constexpr std::uint32_t kCiSelect = 0x52;
constexpr std::size_t kReplySize = 2400;  // the library wants at least 1201

// Results of the link library that mean the port itself failed.
constexpr std::int32_t kRequestNoPort = 1, kRequestWriteFailed = 2;
constexpr std::int32_t kSendNoPort = 3, kSendWriteFailed = 4;

// Room for the longest read-out the link takes and the zero byte behind it.
constexpr std::size_t kReadOutRoom = KOLVEX_READOUT_MAX + 1;

std::string ReadOutFailure(std::int32_t r) {
    const std::string result = " (result " + std::to_string(r) + ")";
    switch (r) {
        case KOLVEX_READOUT_BLOCK_CHECK:
            return "the read-out's block check is wrong" + result;
        case KOLVEX_READOUT_INCOMPLETE:
            return "the read-out was cut off before its ETX and block check" + result;
        case KOLVEX_READOUT_TOO_LONG:
            return "the read-out exceeds " + std::to_string(KOLVEX_READOUT_MAX) +
                   " bytes, the most one read takes" + result;
        default:
            return "no read-out" + result;
    }
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::vector<std::uint8_t> FromHex(const char* hex) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// The long frame the meter sent, rebuilt from what the link handed over (its checksum held).
std::string LongFrameHex(int c, int a, int ci, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> f;
    const auto len = static_cast<std::uint8_t>(3 + data.size());
    f = {0x68,
         len,
         len,
         0x68,
         static_cast<std::uint8_t>(c),
         static_cast<std::uint8_t>(a),
         static_cast<std::uint8_t>(ci)};
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::size_t i = 4; i < f.size(); ++i) sum += f[i];
    f.push_back(static_cast<std::uint8_t>(sum));
    f.push_back(0x16);
    return Hex(f.data(), f.size());
}

}  // namespace

void DecodeMbus(int c, int a, int ci, const std::vector<std::uint8_t>& data, Reading& reading) {
    const auto doc = velmordecode::decode_mbus_user_data(c, a, ci, data.data(), data.size());
    reading.kind = "mbus";
    reading.decodedJson = velmordecode::to_json(doc);
    reading.decodeErrors = static_cast<int>(doc.errors.size());
    reading.raw = LongFrameHex(c, a, ci, data);
    for (const auto& r : doc.records) {
        RecordRow row;
        row.quantity = std::string(r.quantity);
        row.value = r.value;
        row.text = r.exact.empty() ? r.text : r.exact;
        row.unit = r.unit;
        row.storage = r.storage;
        row.tariff = r.tariff;
        row.subunit = r.subunit;
        row.function = std::string(r.function);
        reading.records.push_back(std::move(row));
    }
}

bool DecodeReadOut(const std::string& readOut, Reading& reading) {
    const auto doc = velmordecode::decode_read_out(readOut);
    reading.kind = "iec62056-21";
    reading.decodedJson = velmordecode::to_json(doc);
    reading.decodeErrors = static_cast<int>(doc.errors.size());
    reading.raw = readOut;
    for (const auto& line : doc.lines) {
        for (const auto& v : line.values) {
            RecordRow row;
            row.address = line.address;
            row.value = v.value;
            row.text = v.text;
            row.unit = v.unit;
            reading.records.push_back(std::move(row));
        }
    }
    return doc.end_seen;
}

MeterLink::MeterLink(const BusConfig& bus, int comNumber) : bus_(bus), comNumber_(comNumber) {}

bool MeterLink::Open(std::string& why) {
    const ComPara para{comNumber_, bus_.baud, bus_.dataBits, bus_.parity, bus_.stopBits};
    const std::int32_t r = link_.InitCom(para, "velmor-collector");
    if (r != 0) {
        char text[512] = {};
        if (link_.LastErrorText(text, sizeof text) > 0)
            why = text;
        else
            why = bus_.port + ": cannot open the port (result " + std::to_string(r) + ")";
        open_ = false;
        return false;
    }
    std::chrono::milliseconds wait = bus_.replyTimeout;
    if (wait.count() == 0 && bus_.protocol == Protocol::mbus) wait = MbusReplyWindow(bus_.baud);
    link_.SetReplyTimeout(static_cast<std::int32_t>(wait.count()));
    open_ = true;
    return true;
}

void MeterLink::Close() {
    if (open_) link_.CloseCom();
    open_ = false;
}

ExchangeResult MeterLink::Read(const MeterConfig& meter) {
    return bus_.protocol == Protocol::mbus ? ReadMbus(meter) : ReadOut(meter);
}

ExchangeResult MeterLink::ReadMbus(const MeterConfig& meter) {
    ExchangeResult result;
    const InitPara para{meter.address ? static_cast<std::uint8_t>(*meter.address) : kSelectAddress,
                        kModeMbus, kAwaitReplies};
    link_.InitSchicht2(para, "0");  // retries are the collector's, whole exchanges at a time
    static thread_local char reply[kReplySize];
    std::memset(reply, 0, sizeof reply);
    if (meter.address) {
        const std::int32_t r = link_.Normalize();
        if (r != 0) {
            result.what = "no acknowledgement of the link reset (result " + std::to_string(r) + ")";
            result.portLost = r == kRequestNoPort || r == kRequestWriteFailed;
            return result;
        }
    } else {
        // Select by identity: BCD least significant byte first, the rest left open.
        const std::string& id = meter.secondary;
        std::string data;
        for (int i = 3; i >= 0; --i) data += id.substr(static_cast<std::size_t>(2 * i), 2);
        data += "FFFFFFFF";
        SlavePara slave{0, 0, 0};
        const std::int32_t r = link_.SendData(kCiSelect, data.c_str(), 0, reply, slave, nullptr);
        if (r != 0 || static_cast<unsigned char>(reply[0]) != 0xE5) {
            result.what =
                r == 0 ? "the selection was not acknowledged"
                       : "no acknowledgement of the selection (result " + std::to_string(r) + ")";
            result.portLost = r == kSendNoPort || r == kSendWriteFailed;
            return result;
        }
        std::memset(reply, 0, sizeof reply);
    }
    char fields[4] = "???";
    const std::int32_t r = link_.RequestData(reply, fields);
    if (r != 0) {
        result.what = r == 5 ? "the reply is no long frame with a good checksum (result 5)"
                             : "no reply to the data request (result " + std::to_string(r) + ")";
        result.portLost = r == kRequestNoPort || r == kRequestWriteFailed;
        return result;
    }
    result.reading.time = std::chrono::system_clock::now();
    DecodeMbus(static_cast<unsigned char>(fields[0]), static_cast<unsigned char>(fields[1]),
               static_cast<unsigned char>(fields[2]), FromHex(reply), result.reading);
    result.ok = true;
    return result;
}

ExchangeResult MeterLink::ReadOut(const MeterConfig& meter) {
    ExchangeResult result;
    const InitPara para{0, kModeZvei, kAwaitReplies};
    link_.InitSchicht2(para, "0");
    const std::string request = "/?" + meter.deviceAddress + "!\r\n";
    // A read-out may hold any byte, a zero byte too: it is kept by its length.
    readOut_.resize(kReadOutRoom);
    std::uint32_t length = 0;
    const std::int32_t r =
        link_.ReadOut(request.data(), static_cast<std::uint32_t>(request.size()), readOut_.data(),
                      static_cast<std::uint32_t>(readOut_.size()), length);
    const std::string received(readOut_.data(), length);
    if (r != KOLVEX_READOUT_OK) {
        result.what = ReadOutFailure(r);
        result.raw = received;
        result.portLost = r == KOLVEX_READOUT_NO_PORT || r == KOLVEX_READOUT_WRITE_FAILED;
        return result;
    }
    result.reading.time = std::chrono::system_clock::now();
    if (!DecodeReadOut(received, result.reading)) {
        result.what = "the read-out's data has no end mark \"!\"";
        result.raw = received;
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace velmor::collector
