#include "velmordecode/mbus.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "text_util.hpp"
#include "vif_tables.hpp"

namespace velmordecode {
namespace {

using detail::DateKind;

// EN 13757-3 allows at most 10 DIFEs and 10 VIFEs per record.
constexpr std::size_t kMaxExtensions = 10;
constexpr std::uint8_t kExtensionBit = 0x80;
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

enum : std::uint8_t {
    kCiApplicationError = 0x70,
    kCiLongHeader = 0x72,
    kCiLongHeaderMsb = 0x76,
    kCiFixedStructure = 0x73,
    kCiNoHeader = 0x78,
    kCiShortHeader = 0x7A,
};

enum : std::uint8_t {
    kDifManufacturerData = 0x0F,
    kDifMoreRecordsFollow = 0x1F,
    kDifIdleFiller = 0x2F,
    kDifGlobalReadout = 0x7F,
};

enum : std::uint8_t {
    kVifFirstExtension = 0x7B,
    kVifPlainText = 0x7C,
    kVifSecondExtension = 0x7D,
    kVifManufacturer = 0x7F,
};

constexpr std::string_view kFunctions[4] = {"instantaneous", "maximum", "minimum",
                                            "value during error state"};

// Bytes of the data field for each DIF code (variable length and specials: 0).
constexpr std::array<std::size_t, 16> kDataLength = {0, 1, 2, 3, 4, 4, 6, 8,
                                                     0, 1, 2, 3, 4, 0, 6, 0};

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
                msb_ = true;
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

    // A multi-byte field most significant byte first: the CI 76 response sends every field so,
    // the others send them least significant byte first.
    const std::uint8_t* ordered(const std::uint8_t* d, std::size_t len) {
        if (!msb_) return d;
        for (std::size_t i = 0; i < len; ++i) scratch_[i] = d[len - 1 - i];
        return scratch_.data();
    }

    // A 16-bit field (manufacturer, signature) in the response's byte order.
    unsigned u16(const std::uint8_t* d) const {
        const unsigned first = d[0], second = d[1];
        return msb_ ? (first << 8) | second : first | (second << 8);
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
        const std::uint8_t* id = ordered(p_, 4);
        for (int i = 3; i >= 0; --i) detail::append_hex(h.id, id + i, 1);
        const unsigned m = u16(p_ + 4);
        for (int shift : {10, 5, 0}) {
            const unsigned letter = (m >> shift) & 0x1F;
            h.manufacturer += static_cast<char>(letter >= 1 && letter <= 26 ? '@' + letter : '?');
        }
        h.version = p_[6];
        h.medium = p_[7];
        h.medium_name = medium_name(h.medium);
        h.access_number = p_[8];
        h.status = p_[9];
        h.signature = static_cast<int>(u16(p_ + 10));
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
            rec.function = kFunctions[0];
            if (k == 1 && code == kHistoric) {
                code = p_[6] & 0x3F;
                rec.storage = 1;
            }
            const detail::VifMeaning m = fixed_unit(code);
            rec.quantity = m.quantity;
            rec.unit = m.unit;
            if (!m.known) error("reserved unit code", 6 + static_cast<std::size_t>(k), 1);
            if (h.status & kBinaryCounters)
                integer(rec, p_ + rec.offset - base_, 4, m.exponent);
            else
                bcd(rec, p_ + rec.offset - base_, 4, false, m.exponent);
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
            const std::size_t start = pos;
            const std::uint8_t dif = p_[pos++];
            if (dif == kDifIdleFiller) continue;
            if (dif == kDifManufacturerData || dif == kDifMoreRecordsFollow) {
                r_.more_records_follow = dif == kDifMoreRecordsFollow;
                r_.manufacturer_data = detail::hex(p_ + pos, n_ - pos);
                return;
            }
            if ((dif & 0x0F) == 0x0F) {
                if (dif == kDifGlobalReadout) continue;  // a master's request, no data follows
                error("reserved special function DIF", start, 1);
                return;
            }
            if (!record(start, dif, pos)) return;
        }
    }

    bool record(std::size_t start, std::uint8_t dif, std::size_t& pos) {
        MbusRecord rec;
        rec.offset = base_ + start;
        rec.function = kFunctions[(dif >> 4) & 0x03];
        rec.storage = (dif >> 6) & 0x01;
        std::uint8_t last = dif;
        for (std::size_t k = 0; last & kExtensionBit; ++k) {
            if (k == kMaxExtensions) {
                error("more than 10 DIFEs", start, pos - start);
                return false;
            }
            if (pos >= n_) {
                error("record ends inside its DIFEs", start, pos - start);
                return false;
            }
            last = p_[pos++];
            rec.storage |= static_cast<std::uint64_t>(last & 0x0F) << (1 + 4 * k);
            rec.tariff |= static_cast<std::uint32_t>((last >> 4) & 0x03) << (2 * k);
            rec.subunit |= static_cast<std::uint32_t>((last >> 6) & 0x01) << k;
        }
        rec.dif_length = pos - start;

        if (pos >= n_) {
            error("record ends before its VIF", start, pos - start);
            return false;
        }
        const std::size_t vif_start = pos;
        const std::uint8_t vif = p_[pos++];
        detail::VifMeaning meaning;
        std::size_t vifes = 0;
        bool manufacturer = false;
        std::uint8_t chain = vif;  // the byte whose extension bit says whether a VIFE follows
        switch (vif & 0x7F) {
            case kVifFirstExtension:
            case kVifSecondExtension: {
                if (!(vif & kExtensionBit)) {
                    meaning = {"reserved", "", 0, DateKind::none, false};
                    break;
                }
                if (pos >= n_) {
                    error("record ends inside its VIFEs", start, pos - start);
                    return false;
                }
                chain = p_[pos++];
                ++vifes;
                meaning = (vif & 0x7F) == kVifFirstExtension ? detail::extension_fb(chain & 0x7F)
                                                             : detail::extension_fd(chain & 0x7F);
                break;
            }
            case kVifPlainText: {
                if (pos >= n_) {
                    error("record ends before its plain-text unit", start, pos - start);
                    return false;
                }
                const std::size_t len = p_[pos++];
                if (len > n_ - pos) {
                    error("plain-text unit runs past the end of the data", start, n_ - start);
                    return false;
                }
                // The characters come last first (first first in a CI 76 response).
                const std::uint8_t* unit = ordered(p_ + pos, len);
                for (std::size_t i = len; i > 0; --i) rec.unit += static_cast<char>(unit[i - 1]);
                pos += len;
                meaning = {"plain-text unit", "", 0};
                break;
            }
            case kVifManufacturer:
                meaning = detail::primary_vif(vif & 0x7F);
                manufacturer = true;
                break;
            default:
                meaning = detail::primary_vif(vif & 0x7F);
                break;
        }
        int exponent = meaning.exponent;
        bool date_vife = false;
        bool profile = false;
        while (chain & kExtensionBit) {
            if (vifes == kMaxExtensions) {
                error("more than 10 VIFEs", start, pos - start);
                return false;
            }
            if (pos >= n_) {
                error("record ends inside its VIFEs", start, pos - start);
                return false;
            }
            chain = p_[pos++];
            ++vifes;
            if (manufacturer) continue;  // after a manufacturer VIFE, the VIFEs are theirs
            const detail::VifeMeaning m = detail::combinable_vife(chain);
            if (m.orthogonal && (chain & kExtensionBit)) {
                // FC: the VIFE after it is a code of the orthogonal extension.
                if (vifes == kMaxExtensions) {
                    error("more than 10 VIFEs", start, pos - start);
                    return false;
                }
                if (pos >= n_) {
                    error("record ends inside its VIFEs", start, pos - start);
                    return false;
                }
                chain = p_[pos++];
                ++vifes;
                const std::string_view code = detail::orthogonal_vife(chain);
                if (code.empty()) {
                    rec.modifiers.push_back("reserved");
                    error("reserved orthogonal VIFE code", pos - 1, 1);
                } else {
                    rec.modifiers.push_back(code);
                }
                continue;
            }
            if (m.orthogonal) {
                rec.modifiers.push_back("reserved");
                continue;
            }
            if (!m.record_error.empty()) {
                rec.record_error = m.record_error;
                continue;
            }
            if (!m.modifier.empty()) rec.modifiers.push_back(m.modifier);
            exponent += m.exponent;
            date_vife = date_vife || m.date;
            profile = profile || m.profile;
            manufacturer = m.manufacturer;
        }
        rec.vif_length = pos - vif_start;
        rec.quantity = meaning.quantity;
        if (rec.unit.empty()) rec.unit = meaning.unit;
        if (!meaning.known) error("reserved VIF code", vif_start, rec.vif_length);

        // A compact profile or a structure of its own is no single value: kept as sent.
        const bool raw = profile || meaning.raw;
        if (!data_field(rec, dif & 0x0F, start, pos, exponent,
                        date_vife ? DateKind::date_time : meaning.date, raw))
            return false;
        rec.length = pos - start;
        r_.records.push_back(std::move(rec));
        return true;
    }

    bool data_field(MbusRecord& rec, unsigned field, std::size_t start, std::size_t& pos,
                    int exponent, DateKind date, bool raw) {
        if (field == 0x0D) return variable_field(rec, start, pos, exponent, raw);
        const std::size_t len = kDataLength[field];
        if (len > n_ - pos) {
            error("data field runs past the end of the data", start, n_ - start);
            return false;
        }
        if (raw && len > 0) {
            as_sent(rec, p_ + pos, len);
            pos += len;
            return true;
        }
        const std::uint8_t* d = ordered(p_ + pos, len);
        pos += len;
        switch (field) {
            case 0x00:
                rec.type = ValueType::none;
                return true;
            case 0x08:
                rec.type = ValueType::none;
                rec.text = "selection for readout";
                return true;
            case 0x05: {
                std::uint32_t bits =
                    d[0] | (d[1] << 8) | (d[2] << 16) | (std::uint32_t{d[3]} << 24);
                float f;
                std::memcpy(&f, &bits, sizeof f);
                rec.type = ValueType::real;
                if (std::isfinite(f))
                    rec.value = scale(static_cast<double>(f), exponent);
                else
                    rec.text = std::isnan(f) ? "NaN" : (f > 0 ? "Infinity" : "-Infinity");
                return true;
            }
            case 0x09:
            case 0x0A:
            case 0x0B:
            case 0x0C:
            case 0x0E:
                bcd(rec, d, len, false, exponent);
                return true;
            default:
                break;
        }
        if (date != DateKind::none && date_time(rec, d, len)) return true;
        integer(rec, d, len, exponent);
        return true;
    }

    static void as_sent(MbusRecord& rec, const std::uint8_t* d, std::size_t len) {
        rec.type = ValueType::binary;
        detail::append_hex(rec.text, d, len);
    }

    bool variable_field(MbusRecord& rec, std::size_t start, std::size_t& pos, int exponent,
                        bool raw) {
        if (pos >= n_) {
            error("record ends before its LVAR", start, pos - start);
            return false;
        }
        const std::uint8_t lvar = p_[pos++];
        std::size_t len = 0;
        if (lvar <= 0xBF)
            len = lvar;
        else if (lvar <= 0xC9)
            len = lvar - 0xC0u;
        else if (lvar >= 0xD0 && lvar <= 0xD9)
            len = lvar - 0xD0u;
        else if (lvar >= 0xE0 && lvar <= 0xEF)
            len = lvar - 0xE0u;
        else if (lvar >= 0xF0 && lvar <= 0xF4)
            len = 4u * (lvar - 0xECu);
        else if (lvar == 0xF5)
            len = 48;
        else if (lvar == 0xF6)
            len = 64;
        else {
            error("reserved LVAR", pos - 1, 1);
            return false;
        }
        if (len > n_ - pos) {
            error("variable-length data runs past the end of the data", start, n_ - start);
            return false;
        }
        if (raw) {
            as_sent(rec, p_ + pos, len);
            pos += len;
            return true;
        }
        const std::uint8_t* d = ordered(p_ + pos, len);
        pos += len;
        if (lvar <= 0xBF) {
            rec.type = ValueType::text;
            for (std::size_t i = len; i > 0; --i) rec.text += static_cast<char>(d[i - 1]);
        } else if (lvar <= 0xD9) {
            bcd(rec, d, len, lvar >= 0xD0, exponent);
        } else if (len <= 8 && len > 0) {
            integer(rec, d, len, exponent);
        } else {
            // A binary number like the fixed-width ones: shown most significant byte first.
            rec.type = ValueType::binary;
            for (std::size_t i = len; i > 0; --i) detail::append_hex(rec.text, d + i - 1, 1);
        }
        return true;
    }

    static double scale(double v, int exponent) {
        // Division by an exact power of ten rounds once, so 56108 at -2 gives 561.08.
        if (exponent >= 0) return v * std::pow(10.0, exponent);
        return v / std::pow(10.0, -exponent);
    }

    // The exact decimal text of magnitude * 10^exponent.
    static std::string exact_text(bool negative, std::uint64_t magnitude, int exponent) {
        std::string digits;
        detail::append_int(digits, magnitude);
        if (exponent >= 0) {
            digits.append(static_cast<std::size_t>(exponent), '0');
        } else {
            const auto shift = static_cast<std::size_t>(-exponent);
            if (digits.size() <= shift) digits.insert(0, shift - digits.size() + 1, '0');
            digits.insert(digits.size() - shift, 1, '.');
        }
        return negative ? "-" + digits : digits;
    }

    static void set_integer(MbusRecord& rec, bool negative, std::uint64_t magnitude, int exponent) {
        const double v = static_cast<double>(magnitude) * (negative ? -1.0 : 1.0);
        rec.value = scale(v, exponent);
        if (static_cast<double>(magnitude) > kExactLimit)
            rec.exact = exact_text(negative, magnitude, exponent);
    }

    static void integer(MbusRecord& rec, const std::uint8_t* d, std::size_t len, int exponent) {
        rec.type = ValueType::integer;
        std::uint64_t u = 0;
        for (std::size_t i = len; i > 0; --i) u = (u << 8) | d[i - 1];
        // Type B: two's complement over the field's width.
        const bool negative = (d[len - 1] & 0x80) != 0;
        std::uint64_t magnitude = u;
        if (negative) {
            const std::uint64_t mask =
                len >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * len)) - 1;
            magnitude = ((~u) & mask) + 1;
            if (len >= 8 && magnitude == 0) magnitude = std::uint64_t{1} << 63;
        }
        set_integer(rec, negative, magnitude, exponent);
    }

    // BCD, least significant byte first. A top nibble F marks a negative number; the digits
    // A to E mark an error value, kept as its digits with no number.
    static void bcd(MbusRecord& rec, const std::uint8_t* d, std::size_t len, bool negative,
                    int exponent) {
        rec.type = ValueType::bcd;
        std::uint64_t magnitude = 0;
        bool bad = false;
        std::string digits;
        for (std::size_t i = len; i > 0; --i) {
            for (int shift : {4, 0}) {
                unsigned nibble = (d[i - 1] >> shift) & 0x0F;
                if (i == len && shift == 4 && nibble == 0x0F && !negative) {
                    negative = true;
                    continue;
                }
                digits += "0123456789ABCDEF"[nibble];
                if (nibble > 9) bad = true;
                magnitude = magnitude * 10 + (nibble > 9 ? 0 : nibble);
            }
        }
        if (bad) {
            rec.invalid = true;
            rec.text = (negative ? "-" : "") + digits;
            return;
        }
        set_integer(rec, negative, magnitude, exponent);
    }

    static void two(std::string& out, unsigned v) {
        out += static_cast<char>('0' + v / 10 % 10);
        out += static_cast<char>('0' + v % 10);
    }

    static constexpr unsigned kYearNotSet = 127;

    static unsigned raw_year(std::uint8_t low, std::uint8_t high) {
        return ((low & 0xE0) >> 5) | ((high & 0xF0) >> 1);
    }

    static unsigned year_of(std::uint8_t low, std::uint8_t high) {
        const unsigned y = raw_year(low, high);
        // Two digits of the year; the standard's meters date from 1981 on.
        return y < 81 ? 2000 + y : 1900 + y;
    }

    static void append_date(std::string& out, std::uint8_t low, std::uint8_t high) {
        const unsigned y = year_of(low, high);
        detail::append_int(out, y);
        out += '-';
        two(out, high & 0x0F);
        out += '-';
        two(out, low & 0x1F);
    }

    // Types G (date), F (date and time to the minute), I (to the second), J (time only).
    static bool date_time(MbusRecord& rec, const std::uint8_t* d, std::size_t len) {
        std::string& s = rec.text;
        switch (len) {
            case 2:
                rec.type = ValueType::date;
                // Year 127 marks a date not set: no date, flagged invalid.
                if (raw_year(d[0], d[1]) == kYearNotSet)
                    rec.invalid = true;
                else
                    append_date(s, d[0], d[1]);
                return true;
            case 4:
                rec.type = ValueType::date_time;
                append_date(s, d[2], d[3]);
                s += 'T';
                two(s, d[1] & 0x1F);
                s += ':';
                two(s, d[0] & 0x3F);
                rec.invalid = d[0] & 0x80;
                rec.summer_time = d[1] & 0x80;
                return true;
            case 6:
                rec.type = ValueType::date_time;
                append_date(s, d[3], d[4]);
                s += 'T';
                two(s, d[2] & 0x1F);
                s += ':';
                two(s, d[1] & 0x3F);
                s += ':';
                two(s, d[0] & 0x3F);
                rec.invalid = d[1] & 0x80;
                rec.summer_time = d[2] & 0x80;
                return true;
            case 3:
                rec.type = ValueType::time;
                two(s, d[2] & 0x1F);
                s += ':';
                two(s, d[1] & 0x3F);
                s += ':';
                two(s, d[0] & 0x3F);
                return true;
            default:
                return false;
        }
    }

    MbusReading& r_;
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t base_;
    bool msb_ = false;
    std::array<std::uint8_t, 256> scratch_{};  // a field turned round (no field exceeds 255)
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
