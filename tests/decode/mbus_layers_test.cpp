// The decoder's layers on their own: what the record tables cannot see from outside (a layer's
// length and the extent of its errors, exponents before scaling, every coding in both byte
// orders).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dib.hpp"
#include "testdata.hpp"
#include "text_util.hpp"
#include "value_codings.hpp"
#include "velmordecode/mbus.hpp"
#include "vib.hpp"
#include "vif_tables.hpp"

namespace {

using decode_test::parse_hex;
using velmordecode::ValueType;
namespace detail = velmordecode::detail;
using detail::ByteOrder;

std::string describe(const detail::Value& v) {
    std::string s = std::to_string(static_cast<int>(v.type)) + " ";
    s += v.value ? std::to_string(*v.value) : "-";
    s += " [" + v.exact + "] [" + v.text + "]";
    if (v.invalid) s += " invalid";
    if (v.summer_time) s += " summer";
    return s;
}

// Every coding gives the same value from its bytes least significant first and from the same
// bytes turned round, most significant first (a CI 76 response).
TEST(MbusValueCodings, MsbFirstBytesGiveTheSameValue) {
    enum class Coding { integer, bcd, negative_bcd, real, date_time };
    struct Case {
        Coding coding;
        const char* lsb_hex;
        const char* expected;  // describe() of the value
    } cases[] = {
        {Coding::integer, "FF", "1 -1.000000 [] []"},
        {Coding::integer, "34 12", "1 4660.000000 [] []"},
        {Coding::integer, "FE FF FF", "1 -2.000000 [] []"},
        {Coding::integer, "01 00 00 00 01 00", "1 4294967297.000000 [] []"},
        {Coding::integer, "FF FF FF FF FF FF FF 7F",
         "1 9223372036854775808.000000 [9223372036854775807] []"},
        {Coding::integer, "00 00 00 00 00 00 00 80",
         "1 -9223372036854775808.000000 [-9223372036854775808] []"},
        {Coding::bcd, "78 56 34 12", "2 12345678.000000 [] []"},
        {Coding::bcd, "12 F0", "2 -12.000000 [] []"},
        {Coding::bcd, "1E 00", "2 - [] [001E] invalid"},
        {Coding::bcd, "1E F0", "2 - [] [-01E] invalid"},
        {Coding::bcd, "12 34 56 78 90 12", "2 129078563412.000000 [] []"},
        {Coding::negative_bcd, "34 12", "2 -1234.000000 [] []"},
        {Coding::real, "00 00 80 3F", "3 1.000000 [] []"},
        {Coding::real, "00 00 C0 7F", "3 - [] [NaN]"},
        {Coding::date_time, "5F 1C", "4 - [] [2010-12-31]"},
        {Coding::date_time, "05 1A 0F", "6 - [] [15:26:05]"},
        {Coding::date_time, "9A AF 65 11", "5 - [] [2011-01-05T15:26] invalid summer"},
        {Coding::date_time, "05 1A 2F 65 11 00", "5 - [] [2011-01-05T15:26:05]"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> lsb = parse_hex(c.lsb_hex);
        std::vector<std::uint8_t> msb(lsb.rbegin(), lsb.rend());
        auto decode = [&](const std::vector<std::uint8_t>& bytes, ByteOrder order) {
            switch (c.coding) {
                case Coding::integer:
                    return detail::integer_value(bytes, order, 0);
                case Coding::bcd:
                    return detail::bcd_value(bytes, order, false, 0);
                case Coding::negative_bcd:
                    return detail::bcd_value(bytes, order, true, 0);
                case Coding::real:
                    return detail::real_value(bytes, order, 0);
                case Coding::date_time:
                    break;
            }
            return detail::date_time_value(bytes, order).value_or(detail::Value{});
        };
        EXPECT_EQ(describe(decode(lsb, ByteOrder::lsb_first)), c.expected) << c.lsb_hex;
        EXPECT_EQ(describe(decode(msb, ByteOrder::msb_first)), c.expected) << c.lsb_hex;
    }
    // Characters and hex digits: the order on the line decides which comes first.
    const std::vector<std::uint8_t> abc = parse_hex("41 42 43");
    std::string lsb_text, msb_text, lsb_digits, msb_digits;
    detail::append_characters(lsb_text, abc, ByteOrder::lsb_first);
    detail::append_characters(msb_text, abc, ByteOrder::msb_first);
    detail::append_digits(lsb_digits, abc, ByteOrder::lsb_first);
    detail::append_digits(msb_digits, abc, ByteOrder::msb_first);
    EXPECT_EQ(lsb_text, "CBA");
    EXPECT_EQ(msb_text, "ABC");
    EXPECT_EQ(lsb_digits, "434241");
    EXPECT_EQ(msb_digits, "414243");
}

// The data field's length, LVAR included, and how far an error reaches.
TEST(MbusValueCodings, DataFieldLengthsAndErrors) {
    struct Case {
        unsigned coding;
        const char* hex;
        std::size_t length;
        const char* error;  // "" when none
        std::size_t error_at, error_count;
        bool from_record_start;
    } cases[] = {
        {0x00, "", 0, "", 0, 0, false},
        {0x07, "01 02 03 04 05 06 07 08 09", 8, "", 0, 0, false},
        {0x0E, "01 02 03 04 05", 0, "data field runs past the end of the data", 0, 5, true},
        {0x0D, "C2 34 12 FF", 3, "", 0, 0, false},
        {0x0D, "F6", 0, "variable-length data runs past the end of the data", 0, 1, true},
        {0x0D, "CA 00", 0, "reserved LVAR", 0, 1, false},
        {0x0D, "", 0, "record ends before its LVAR", 0, 0, true},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes = parse_hex(c.hex);
        const detail::DataField f =
            detail::decode_data_field(c.coding, bytes, ByteOrder::lsb_first, {});
        EXPECT_EQ(f.error ? f.error->what : "", c.error) << c.hex;
        if (f.error) {
            EXPECT_EQ(f.error->at, c.error_at) << c.hex;
            EXPECT_EQ(f.error->count, c.error_count) << c.hex;
            EXPECT_EQ(f.error->from_record_start, c.from_record_start) << c.hex;
        } else {
            EXPECT_EQ(f.length, c.length) << c.hex;
        }
    }
}

// The DIB's length and, when it cannot end, how many of its bytes were read.
TEST(MbusDib, LengthAndLimitOfTheDifeChain) {
    struct Case {
        const char* hex;
        std::size_t length;  // of the block, or the bytes read before the error
        const char* error;
        unsigned coding;
        std::uint64_t storage;
        std::uint32_t tariff, subunit;
    } cases[] = {
        {"04 13", 1, "", 4, 0, 0, 0},
        {"C4 FF 7F 13", 3, "", 4, 1 + (0xF << 1) + (0xF << 5), 3 + (3 << 2), 1 + 2},
        {"8D 80 80 80 80 80 80 80 80 80 40 13", 11, "", 0x0D, 0, 0, 1u << 9},
        {"84 80 80 80 80 80 80 80 80 80 80 00", 11, "more than 10 DIFEs", 0, 0, 0, 0},
        {"84 80", 2, "record ends inside its DIFEs", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes = parse_hex(c.hex);
        const detail::DataInformationBlock dib = detail::decode_dib(bytes);
        EXPECT_EQ(dib.error ? dib.error->what : "", c.error) << c.hex;
        if (dib.error) {
            EXPECT_EQ(dib.error->count, c.length) << c.hex;
            EXPECT_TRUE(dib.error->from_record_start) << c.hex;
            continue;
        }
        EXPECT_EQ(dib.length, c.length) << c.hex;
        EXPECT_EQ(dib.coding, c.coding) << c.hex;
        EXPECT_EQ(dib.storage, c.storage) << c.hex;
        EXPECT_EQ(dib.tariff, c.tariff) << c.hex;
        EXPECT_EQ(dib.subunit, c.subunit) << c.hex;
    }
    EXPECT_EQ(detail::special_function(0x7F), detail::SpecialFunction::global_readout);
    EXPECT_EQ(detail::special_function(0x4F), detail::SpecialFunction::reserved);
    EXPECT_EQ(detail::special_function(0x8F), detail::SpecialFunction::reserved);
    EXPECT_EQ(detail::special_function(0x0E), detail::SpecialFunction::none);
}

// VIFE chains: the block's length, the exponent before scaling, the limit of 10 VIFEs counted
// with the extension table's VIFE and the orthogonal code, and where a chain cut short ends.
TEST(MbusVib, VifeChainsGiveLengthExponentAndModifiers) {
    struct Case {
        const char* hex;
        std::size_t length;  // of the block, or the bytes read before the error
        const char* error;
        const char* quantity;
        int exponent;
        std::vector<std::string_view> modifiers;
        std::size_t reserved;  // reserved codes
    } cases[] = {
        {"13 00", 1, "", "volume", -3, {}, 0},
        {"FB 80 7D", 3, "", "energy", 2, {"multiplicative correction factor"}, 0},
        {"FD C8 A2 A2 A2 A2 A2 A2 A2 A2 22", 11, "", "voltage", -1,
         std::vector<std::string_view>(9, "per hour"), 0},
        {"FD C8 A2 A2 A2 A2 A2 A2 A2 A2 A2 22", 11, "more than 10 VIFEs", "", 0, {}, 0},
        {"86 A2 A2 A2 A2 A2 A2 A2 A2 A2 FC 01", 11, "more than 10 VIFEs", "", 0, {}, 0},
        {"AB FC 8D 22", 4, "", "power", 0, {"reserved", "per hour"}, 1},
        {"86 FF 86 A2 22", 5, "", "energy", 3, {"manufacturer specific"}, 0},
        {"FC 03 41 42 43 F4 22",
         7,
         "",
         "plain-text unit",
         -2,
         {"multiplicative correction factor", "per hour"},
         0},
        {"7B 13", 1, "", "reserved", 0, {}, 1},
        {"", 0, "record ends before its VIF", "", 0, {}, 0},
        {"FD", 1, "record ends inside its VIFEs", "", 0, {}, 0},
        {"FC", 1, "record ends before its plain-text unit", "", 0, {}, 0},
        {"FC 05 41", 3, "plain-text unit runs past the end of the data", "", 0, {}, 0},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes = parse_hex(c.hex);
        const detail::ValueInformationBlock vib = detail::decode_vib(bytes);
        EXPECT_EQ(vib.error ? vib.error->what : "", c.error) << c.hex;
        if (vib.error) {
            EXPECT_EQ(vib.error->count, c.length) << c.hex;
            EXPECT_TRUE(vib.error->from_record_start) << c.hex;
            continue;
        }
        EXPECT_EQ(vib.length, c.length) << c.hex;
        EXPECT_EQ(vib.quantity, c.quantity) << c.hex;
        EXPECT_EQ(vib.exponent, c.exponent) << c.hex;
        EXPECT_EQ(vib.modifiers, c.modifiers) << c.hex;
        EXPECT_EQ(vib.reserved_codes.size(), c.reserved) << c.hex;
    }
    // A plain-text unit is handed on as sent; the record reads it in the response's order.
    const std::vector<std::uint8_t> unit = parse_hex("FC 03 41 42 43 74");
    const detail::ValueInformationBlock vib = detail::decode_vib(unit);
    EXPECT_EQ(vib.plain_text_unit.data(), unit.data() + 2);
    EXPECT_EQ(vib.plain_text_unit.size(), 3u);
    // The reserved orthogonal code is the byte after FC.
    const std::vector<std::uint8_t> orthogonal = parse_hex("AB FC 8D 22");
    const detail::ValueInformationBlock o = detail::decode_vib(orthogonal);
    ASSERT_EQ(o.reserved_codes.size(), 1u);
    EXPECT_EQ(o.reserved_codes[0].what, "reserved orthogonal VIFE code");
    EXPECT_EQ(o.reserved_codes[0].at, 2u);
}

// Scaling uses 10^n rounded to the nearest double up to 10^31 (std::pow is off by one unit in
// the last place at 10^23 and 10^25, and prints other digits).
TEST(MbusValueCodings, ScalesByTheNearestPowerOfTen) {
    const std::vector<std::uint8_t> seven = {7};
    struct Case {
        int exponent;
        double value;
    } const cases[] = {{-2, 7 / 1e2}, {-23, 7 / 1e23}, {25, 7 * 1e25}, {31, 7 * 1e31}};
    for (const Case& c : cases) {
        const detail::Value v = detail::integer_value(seven, ByteOrder::lsb_first, c.exponent);
        ASSERT_TRUE(v.value) << c.exponent;
        EXPECT_EQ(*v.value, c.value) << c.exponent;
    }
}

// The JSON writer copies the tables' texts without escaping them: none may hold a byte that
// the escaping would change.
TEST(MbusTables, TextsNeedNoJsonEscape) {
    std::vector<std::string_view> texts;
    for (unsigned code = 0; code < 128; ++code) {
        const auto c = static_cast<std::uint8_t>(code);
        for (const detail::VifMeaning* m :
             {&detail::primary_vif(c), &detail::extension_fb(c), &detail::extension_fd(c)})
            texts.push_back(m->quantity);
        texts.push_back(detail::combinable_vife(c).modifier);
        texts.push_back(detail::combinable_vife(c).record_error);
        texts.push_back(detail::orthogonal_vife(c));
    }
    for (int medium = 0; medium < 256; ++medium) texts.push_back(velmordecode::medium_name(medium));
    for (unsigned f = 0; f < 4; ++f) texts.push_back(detail::function_name(f));
    for (std::string_view t : texts) {
        std::string quoted;
        detail::append_json_string(quoted, t);
        EXPECT_EQ(quoted, "\"" + std::string(t) + "\"");
    }
}

}  // namespace
