#pragma once

// Automation values: ownership helpers and the conversions automation applies to arguments.
// The conversions raise AutoError 6 (out of range) or 13 (not convertible).

#include <cstdint>
#include <string>
#include <string_view>

#include "VelmorAuto.h"

namespace automation {

/// True when an argument stands for a left-out optional parameter.
inline bool IsMissing(const VmValue& v) {
    return v.vt == VM_ERROR;
}

/// Replaces v's content with the bytes (raises 7 when out of memory).
void SetBytes(VmValue& v, std::string_view bytes);

std::int32_t ToLong(const VmValue& v);
std::uint8_t ToByte(const VmValue& v);
double ToDouble(const VmValue& v);
/// A DATE; raises 6 outside the years 100 to 9999.
double ToDate(const VmValue& v);
/// -1 or 0.
std::int16_t ToBool(const VmValue& v);
std::string ToBytes(const VmValue& v);

/// Rounds to the nearest integer, ties to even, and range-checks (raises 6).
std::int32_t RoundToLong(double x);

/// The DATE of a calendar date and time (no range check) and its parts, to the nearest second.
double DateFromParts(int year, int month, int day, int hour, int minute, int second);
struct DateParts {
    int year, month, day, hour, minute, second;
};
DateParts PartsFromDate(double date);
/// "yyyy-mm-dd hh:mm:ss", or "yyyy-mm-dd" at midnight.
std::string DateText(double date);
/// Parses "yyyy-mm-dd", "yyyy-mm-dd hh:mm[:ss]" (also with 'T'), "dd.mm.yyyy[ hh:mm[:ss]]".
bool ParseDate(std::string_view text, double& date);

}  // namespace automation
