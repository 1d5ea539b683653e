#include "velmordecode/mbus.hpp"

#include <array>

#include "dib.hpp"
#include "text_util.hpp"
#include "value_codings.hpp"
#include "vib.hpp"
#include "vif_tables.hpp"

namespace velmordecode {
namespace {

using detail::ByteOrder;
using detail::DateKind;
using detail::SpecialFunction;

enum : std::uint8_t {
    kCiApplicationError = 0x70,
    kCiLongHeader = 0x72,
    kCiLongHeaderMsb = 0x76,
    kCiFixedStructure = 0x73,
    kCiNoHeader = 0x78,
    kCiShortHeader = 0x7A,
};

class Decoder {
  public:
    Decoder(MbusReading& reading, const std::uint8_t* data, std::size_t length, std::size_t base)
        : r_(reading), p_(data), n_(length), base_(base) {}

    void run(int ci) {
        std::size_t pos = 0;
        switch (ci) {
            case kCiApplicationError:
                application_error();
                return;
            case kCiLongHeaderMsb:
                order_ = ByteOrder::msb_first;
                [[fallthrough]];
            case kCiLongHeader:
                if (!long_header(pos)) return;
                break;
            case kCiNoHeader:
                break;
            case kCiShortHeader:
                if (!short_header(pos)) return;
                break;
            case kCiFixedStructure:
                fixed_structure();
                return;
            default:
                error("CI field not decoded (not a variable data response)", 0, n_);
                return;
        }
        records(pos);
    }

  private:
    void error(std::string_view what, std::size_t at, std::size_t count) {
        if (at > n_) at = n_;
        if (count > n_ - at) count = n_ - at;
        r_.errors.push_back({std::string(what), base_ + at, detail::hex(p_ + at, count)});
    }

    void application_error() {
        static constexpr std::string_view kMeanings[10] = {
            "unspecified error",
            "unimplemented CI field",
            "buffer too long, truncated",
            "too many records",
            "premature end of record",
            "more than 10 DIFEs",
            "more than 10 VIFEs",
            "reserved",
            "application too busy for handling readout request",
            "too many readouts",
        };
        MbusApplicationError e;
        if (n_ > 0) e.code = p_[0];
        e.meaning = e.code < 10 ? kMeanings[e.code] : "reserved";
        r_.application_error = e;
    }

    // A field of the response in the response's byte order.
    std::span<const std::uint8_t> field(std::size_t at, std::size_t len) const {
        return {p_ + at, len};
    }

    bool long_header(std::size_t& pos) {
        constexpr std::size_t kLength = 12;
        if (n_ < kLength) {
            error("long header truncated (12 bytes needed)", 0, n_);
            return false;
        }
        MbusHeader h;
        h.long_header = true;
        // Identification: 8 BCD digits.
        detail::append_digits(h.id, field(0, 4), order_);
        const auto m = static_cast<unsigned>(detail::unsigned_integer(field(4, 2), order_));
        for (int shift : {10, 5, 0}) {
            const unsigned letter = (m >> shift) & 0x1F;
            h.manufacturer += static_cast<char>(letter >= 1 && letter <= 26 ? '@' + letter : '?');
        }
        h.version = p_[6];
        h.medium = p_[7];
        h.medium_name = medium_name(h.medium);
        h.access_number = p_[8];
        h.status = p_[9];
        h.signature = static_cast<int>(detail::unsigned_integer(field(10, 2), order_));
        r_.header = h;
        pos = kLength;
        return true;
    }

    bool short_header(std::size_t& pos) {
        constexpr std::size_t kLength = 4;
        if (n_ < kLength) {
            error("short header truncated (4 bytes needed)", 0, n_);
            return false;
        }
        MbusHeader h;
        h.access_number = p_[0];
        h.status = p_[1];
        h.signature = p_[2] | (p_[3] << 8);
        r_.header = h;
        pos = kLength;
        return true;
    }

    // The fixed data structure: identification, access number, status, medium and units of
    // two counters (6-bit unit codes), then the two counters, BCD or binary as the status says.
    void fixed_structure() {
        constexpr std::size_t kLength = 16;
        if (n_ < kLength) {
            error("fixed data structure truncated (16 bytes needed)", 0, n_);
            return;
        }
        MbusHeader h;
        for (int i = 3; i >= 0; --i) detail::append_hex(h.id, p_ + i, 1);
        h.access_number = p_[4];
        h.status = p_[5];
        h.medium = ((p_[7] & 0xC0) >> 4) | ((p_[6] & 0xC0) >> 6);
        h.medium_name = medium_name(h.medium);
        r_.header = h;
        constexpr std::uint8_t kBinaryCounters = 0x80;
        constexpr std::uint8_t kHistoric = 0x3E;
        for (int k = 0; k < 2; ++k) {
            std::uint8_t code = p_[6 + k] & 0x3F;
            MbusRecord rec;
            rec.offset = base_ + 8 + 4 * static_cast<std::size_t>(k);
            rec.length = 4;
            rec.function = detail::function_name(0);
            if (k == 1 && code == kHistoric) {
                code = p_[6] & 0x3F;
                rec.storage = 1;
            }
            const detail::VifMeaning m = fixed_unit(code);
            rec.quantity = m.quantity;
            rec.unit = m.unit;
            if (!m.known) error("reserved unit code", 6 + static_cast<std::size_t>(k), 1);
            const auto counter = field(8 + 4 * static_cast<std::size_t>(k), 4);
            set_value(rec,
                      h.status & kBinaryCounters
                          ? detail::integer_value(counter, ByteOrder::lsb_first, m.exponent)
                          : detail::bcd_value(counter, ByteOrder::lsb_first, false, m.exponent));
            r_.records.push_back(std::move(rec));
        }
        if (n_ > kLength) error("bytes after the fixed data structure", kLength, n_ - kLength);
    }

    static detail::VifMeaning fixed_unit(std::uint8_t code) {
        struct Range {
            std::uint8_t first;
            std::string_view quantity, unit;
            int exponent;
        };
        // Nine steps of ten each: Wh..100 MWh, kJ..100 GJ, W..100 MW, kJ/h..100 GJ/h,
        // ml..100 m³, ml/h..100 m³/h.
        static constexpr Range kRanges[] = {
            {0x02, "energy", "Wh", 0},  {0x0B, "energy", "J", 3},
            {0x14, "power", "W", 0},    {0x1D, "power", "J/h", 3},
            {0x26, "volume", "m³", -6}, {0x2F, "volume flow", "m³/h", -6},
        };
        for (const Range& r : kRanges)
            if (code >= r.first && code < r.first + 9)
                return {r.quantity, r.unit, r.exponent + (code - r.first)};
        switch (code) {
            case 0x38:
                return {"temperature", "°C", -3};
            case 0x39:
                return {"units for heat cost allocator", "HCA", 0};
            case 0x3F:
                return {"", "", 0};
            default:
                return {"reserved", "", 0, DateKind::none, false};
        }
    }

    // One record per turn; every turn consumes at least one byte, so the loop ends.
    void records(std::size_t pos) {
        // A typical record is about six bytes: one allocation for most frames.
        r_.records.reserve((n_ - pos) / 6 + 1);
        while (pos < n_) {
            const std::uint8_t dif = p_[pos];
            switch (detail::special_function(dif)) {
                case SpecialFunction::none:
                    if (!record(pos)) return;
                    break;
                case SpecialFunction::idle_filler:
                case SpecialFunction::global_readout:  // a master's request, no data follows
                    ++pos;
                    break;
                case SpecialFunction::manufacturer_data:
                case SpecialFunction::more_records_follow:
                    r_.more_records_follow =
                        detail::special_function(dif) == SpecialFunction::more_records_follow;
                    r_.manufacturer_data = detail::hex(p_ + pos + 1, n_ - pos - 1);
                    return;
                case SpecialFunction::reserved:
                    error("reserved special function DIF", pos, 1);
                    return;
            }
        }
    }

    // An error of the layer whose bytes begin at `at`, in the record that begins at `start`.
    void error(const detail::LayerError& e, std::size_t start, std::size_t at) {
        if (e.from_record_start)
            error(e.what, start, at - start + e.at + e.count);
        else
            error(e.what, at + e.at, e.count);
    }

    // The record cannot go on: its error, and no record.
    bool stop(const detail::LayerError& e, std::size_t start, std::size_t at) {
        error(e, start, at);
        return false;
    }

    // The record at pos: its data information, value information and data field in turn.
    bool record(std::size_t& pos) {
        const std::size_t start = pos;
        const detail::DataInformationBlock dib = detail::decode_dib(field(pos, n_ - pos));
        if (dib.error) return stop(*dib.error, start, pos);
        pos += dib.length;
        detail::ValueInformationBlock vib = detail::decode_vib(field(pos, n_ - pos));
        for (std::size_t i = 0; i < vib.reserved_count; ++i)
            error(vib.reserved_codes[i], start, pos);
        if (vib.error) return stop(*vib.error, start, pos);
        pos += vib.length;
        detail::DataField data = detail::decode_data_field(dib.coding, field(pos, n_ - pos), order_,
                                                           {vib.exponent, vib.date, vib.as_sent});
        if (data.error) return stop(*data.error, start, pos);
        pos += data.length;

        MbusRecord rec;
        rec.offset = base_ + start;
        rec.dif_length = dib.length;
        rec.vif_length = vib.length;
        rec.length = pos - start;
        rec.function = dib.function;
        rec.storage = dib.storage;
        rec.tariff = dib.tariff;
        rec.subunit = dib.subunit;
        rec.quantity = vib.quantity;
        // The characters come last first (first first in a CI 76 response).
        if (!vib.plain_text_unit.empty())
            detail::append_characters(rec.unit, vib.plain_text_unit, order_);
        else
            rec.unit = vib.unit;
        rec.modifiers = std::move(vib.modifiers);
        rec.record_error = vib.record_error;
        set_value(rec, std::move(data.value));
        r_.records.push_back(std::move(rec));
        return true;
    }

    // A record's value, in the record's own fields.
    static void set_value(MbusRecord& rec, detail::Value&& v) {
        rec.type = v.type;
        rec.value = v.value;
        // Most values have neither: a record's strings start empty.
        if (!v.exact.empty()) rec.exact = std::move(v.exact);
        if (!v.text.empty()) rec.text = std::move(v.text);
        rec.invalid = v.invalid;
        rec.summer_time = v.summer_time;
    }

    MbusReading& r_;
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t base_;
    ByteOrder order_ = ByteOrder::lsb_first;
};

}  // namespace

std::string_view medium_name(int medium) {
    static constexpr std::string_view kNames[0x38] = {
        "other",
        "oil",
        "electricity",
        "gas",
        "heat (outlet)",
        "steam",
        "warm water (30-90 °C)",
        "water",
        "heat cost allocator",
        "compressed air",
        "cooling load meter (outlet)",
        "cooling load meter (inlet)",
        "heat (inlet)",
        "heat / cooling load meter",
        "bus / system component",
        "unknown medium",
        "reserved",
        "reserved",
        "reserved",
        "reserved",
        "calorific value",
        "hot water (≥90 °C)",
        "cold water",
        "dual register (hot/cold) water meter",
        "pressure",
        "A/D converter",
        "smoke detector",
        "room sensor",
        "gas detector",
        "reserved sensor",
        "reserved sensor",
        "reserved sensor",
        "breaker (electricity)",
        "valve (gas or water)",
        "reserved switching device",
        "reserved switching device",
        "reserved switching device",
        "customer unit (display device)",
        "reserved customer unit",
        "reserved customer unit",
        "waste water",
        "garbage",
        "carbon dioxide",
        "reserved environmental meter",
        "reserved environmental meter",
        "reserved environmental meter",
        "reserved environmental meter",
        "reserved environmental meter",
        "reserved",
        "communication controller",
        "unidirectional repeater",
        "bidirectional repeater",
        "reserved",
        "reserved",
        "radio converter (system side)",
        "radio converter (meter side)",
    };
    if (medium >= 0 && medium < static_cast<int>(std::size(kNames))) return kNames[medium];
    return "reserved";
}

MbusReading decode_mbus_user_data(int c, int a, int ci, const std::uint8_t* data,
                                  std::size_t length) {
    MbusReading r;
    r.c = c;
    r.a = a;
    r.ci = ci;
    if (data == nullptr) length = 0;
    r.bytes.assign(data, data + length);
    Decoder(r, r.bytes.data(), r.bytes.size(), 0).run(ci);
    return r;
}

MbusReading decode_mbus_frame(const std::uint8_t* frame, std::size_t length) {
    MbusReading r;
    if (frame == nullptr) length = 0;
    r.bytes.assign(frame, frame + length);
    const std::uint8_t* f = r.bytes.data();
    auto fail = [&](std::string_view what, std::size_t at, std::size_t count) {
        if (at > length) at = length;
        if (count > length - at) count = length - at;
        r.errors.push_back({std::string(what), at, detail::hex(f + at, count)});
    };
    constexpr std::uint8_t kStart = 0x68;
    constexpr std::uint8_t kStop = 0x16;
    if (length < 9 || f[0] != kStart || f[3] != kStart) {
        fail("not an M-Bus long frame (68 L L 68 C A CI ... CS 16)", 0, length < 4 ? length : 4);
        return r;
    }
    std::size_t l = f[1];
    if (f[2] != f[1]) fail("the two length fields differ", 1, 2);
    if (l < 3) {
        fail("length field below 3 (C, A and CI)", 1, 1);
        return r;
    }
    std::size_t user_data = l - 3;
    if (l + 6 > length) {
        // Decode what arrived; check sum and stop byte are missing.
        fail("frame shorter than its length field says", 0, length);
        user_data = length - 7;
    } else {
        if (l + 6 < length) fail("bytes after the end of the frame", l + 6, length - (l + 6));
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < l; ++i) sum = static_cast<std::uint8_t>(sum + f[4 + i]);
        if (sum != f[4 + l]) fail("check sum wrong", 4 + l, 1);
        if (f[5 + l] != kStop) fail("stop byte is not 16", 5 + l, 1);
    }
    r.c = f[4];
    r.a = f[5];
    r.ci = f[6];
    Decoder(r, f + 7, user_data, 7).run(r.ci);
    return r;
}

}  // namespace velmordecode
