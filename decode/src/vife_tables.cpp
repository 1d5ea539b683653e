#include <array>
#include <iterator>

#include "vif_tables.hpp"

namespace velmordecode::detail {
namespace {

// The error codes 00 to 1F and the per-unit factors from 20 on.
constexpr std::string_view kErrors[32] = {
    "none",
    "too many DIFEs",
    "storage number not implemented",
    "unit number not implemented",
    "tariff number not implemented",
    "function not implemented",
    "data class not implemented",
    "data size not implemented",
    "reserved error code",
    "reserved error code",
    "reserved error code",
    "too many VIFEs",
    "illegal VIF group",
    "illegal VIF exponent",
    "VIF/DIF mismatch",
    "unimplemented action",
    "reserved error code",
    "reserved error code",
    "reserved error code",
    "reserved error code",
    "reserved error code",
    "no data available (undefined value)",
    "data overflow",
    "data underflow",
    "data error",
    "reserved error code",
    "reserved error code",
    "reserved error code",
    "premature end of record",
    "reserved error code",
    "reserved error code",
    "reserved error code",
};
constexpr std::string_view kPer[29] = {
    "per second",
    "per minute",
    "per hour",
    "per day",
    "per week",
    "per month",
    "per year",
    "per revolution / measurement",
    "increment per input pulse on input channel 0",
    "increment per input pulse on input channel 1",
    "increment per output pulse on output channel 0",
    "increment per output pulse on output channel 1",
    "per litre",
    "per m³",
    "per kg",
    "per K",
    "per kWh",
    "per GJ",
    "per kW",
    "per K·l",
    "per V",
    "per A",
    "multiplied by s",
    "multiplied by s/V",
    "multiplied by s/A",
    "start date (/time) of",
    "uncorrected unit",
    "accumulation only if positive contributions",
    "accumulation of abs value only if negative contributions",
};

// Codes below 40: compact profiles, the error codes and the per-unit factors.
constexpr VifeMeaning below_limits(std::uint8_t code) {
    VifeMeaning m;
    switch (code) {
        case 0x13:
            m.modifier = "inverse compact profile";
            m.profile = true;
            return m;
        case 0x1E:
            m.modifier = "compact profile with register numbers";
            m.profile = true;
            return m;
        case 0x1F:
            m.modifier = "compact profile";
            m.profile = true;
            return m;
        default:
            break;
    }
    if (code < 0x20) {
        m.record_error = kErrors[code];
        return m;
    }
    if (code < 0x20 + 29) {
        m.modifier = kPer[code - 0x20];
        m.date = code == 0x39;
        return m;
    }
    m.modifier = "reserved";
    m.known = false;
    return m;
}

// Codes 40 to 6F: limit values, their exceeds and durations, the dates of first and last.
constexpr VifeMeaning limits_and_durations(std::uint8_t code) {
    VifeMeaning m;
    if (code < 0x50) {
        const bool upper = code & 0x08;
        switch (code & 0x07) {
            case 0:
                m.modifier = upper ? "upper limit value" : "lower limit value";
                return m;
            case 1:
                m.modifier =
                    upper ? "number of exceeds of upper limit" : "number of exceeds of lower limit";
                return m;
            case 2:
                m.modifier = upper ? "date of begin of first upper limit exceed"
                                   : "date of begin of first lower limit exceed";
                break;
            case 3:
                m.modifier = upper ? "date of end of first upper limit exceed"
                                   : "date of end of first lower limit exceed";
                break;
            case 6:
                m.modifier = upper ? "date of begin of last upper limit exceed"
                                   : "date of begin of last lower limit exceed";
                break;
            case 7:
                m.modifier = upper ? "date of end of last upper limit exceed"
                                   : "date of end of last lower limit exceed";
                break;
            default:
                m.modifier = "reserved";
                m.known = false;
                return m;
        }
        m.date = true;
        return m;
    }
    if (code < 0x60) {
        m.modifier =
            code & 0x08 ? "duration of upper limit exceed" : "duration of lower limit exceed";
        return m;
    }
    if (code < 0x68) {
        m.modifier = code & 0x04 ? "duration of last" : "duration of first";
        return m;
    }
    switch (code) {
        case 0x6A:
            m.modifier = "date of begin of first";
            break;
        case 0x6B:
            m.modifier = "date of end of first";
            break;
        case 0x6E:
            m.modifier = "date of begin of last";
            break;
        case 0x6F:
            m.modifier = "date of end of last";
            break;
        default:
            m.modifier = "reserved";
            m.known = false;
            return m;
    }
    m.date = true;
    return m;
}

// Codes 70 to 7F: correction factors and constants, the orthogonal extension, the
// manufacturer's.
constexpr VifeMeaning corrections_and_escapes(std::uint8_t code) {
    VifeMeaning m;
    if (code < 0x78) {
        m.modifier = "multiplicative correction factor";
        m.exponent = (code & 0x07) - 6;
        return m;
    }
    if (code < 0x7C) {
        m.modifier = "additive correction constant";
        m.exponent = (code & 0x03) - 3;
        return m;
    }
    switch (code) {
        case 0x7C:
            m.orthogonal = true;
            return m;
        case 0x7D:
            m.modifier = "multiplicative correction factor";
            m.exponent = 3;
            return m;
        case 0x7E:
            m.modifier = "future value";
            return m;
        case 0x7F:
            m.modifier = "manufacturer specific";
            m.manufacturer = true;
            return m;
        default:
            m.modifier = "reserved";
            m.known = false;
            return m;
    }
}

// Read from constant memory, as the VIF tables are (vif_tables.cpp says why).
constexpr std::array<VifeMeaning, 128> kCombinable = [] {
    std::array<VifeMeaning, 128> t{};
    for (std::uint8_t code = 0; code < t.size(); ++code) {
        if (code < 0x40)
            t[code] = below_limits(code);
        else if (code < 0x70)
            t[code] = limits_and_durations(code);
        else
            t[code] = corrections_and_escapes(code);
    }
    return t;
}();

}  // namespace

const VifeMeaning& combinable_vife(std::uint8_t code) {
    return kCombinable[code & 0x7F];
}

std::string_view orthogonal_vife(std::uint8_t code) {
    static constexpr std::string_view kCodes[0x11] = {
        "",
        "at phase L1",
        "at phase L2",
        "at phase L3",
        "at neutral (N)",
        "between phase L1 and L2",
        "between phase L2 and L3",
        "between phase L3 and L1",
        "at quadrant Q1",
        "at quadrant Q2",
        "at quadrant Q3",
        "at quadrant Q4",
        "delta between import and export",
        "",
        "",
        "",
        "accumulation of abs value for both positive and negative contribution",
    };
    code &= 0x7F;
    return code < std::size(kCodes) ? kCodes[code] : std::string_view();
}

}  // namespace velmordecode::detail
