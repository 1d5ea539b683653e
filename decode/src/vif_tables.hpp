// The VIF and VIFE code tables of EN 13757-3: what a record measures, in which unit, at which
// decimal exponent.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmordecode::detail {

enum class DateKind { none, date, date_time };

struct VifMeaning {
    std::string_view quantity;
    std::string_view unit;
    int exponent = 0;
    DateKind date = DateKind::none;
    bool known = true;
    bool as_sent =
        false;  ///< a structure of its own (daylight saving, listening window): shown as hex
};

/// The primary table (VIF without its extension bit; 7B/7C/7D/7F are handled by the caller).
const VifMeaning& primary_vif(std::uint8_t code);
/// The first extension table (VIF FB), code without its extension bit.
const VifMeaning& extension_fb(std::uint8_t code);
/// The second extension table (VIF FD), code without its extension bit.
const VifMeaning& extension_fd(std::uint8_t code);

/// A combinable VIFE: what it adds to the record's description, and how it scales the value.
struct VifeMeaning {
    std::string_view modifier;      ///< "per hour", "lower limit value", ... ("" if none)
    std::string_view record_error;  ///< for the error codes 00..1F
    int exponent = 0;               ///< multiplicative correction factors
    bool date = false;              ///< the value is a date (/time) of something
    bool manufacturer = false;      ///< the VIFEs and data after it are manufacturer specific
    bool orthogonal = false;        ///< the next VIFE is a code of the orthogonal extension
    bool profile = false;           ///< the data is a compact profile, not one value
    bool known = true;
};
const VifeMeaning& combinable_vife(std::uint8_t code);

/// A code of the orthogonal extension (the VIFE after combinable VIFE FC), without its
/// extension bit: the phase, quadrant or accumulation it adds ("" when reserved).
std::string_view orthogonal_vife(std::uint8_t code);

}  // namespace velmordecode::detail
