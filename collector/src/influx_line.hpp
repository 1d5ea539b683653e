// A reading as points of the time-series databases' line protocol: one point per value.
#pragma once

#include <string>

#include "store.hpp"

namespace velmor::collector {

/// The measurement name as the line protocol writes it (commas and blanks escaped).
std::string LineMeasurement(const std::string& name);
/// A tag key, tag value or field key (commas, equals signs and blanks escaped).
std::string LineKey(const std::string& text);
/// A string field's value with its quotes (quotes and backslashes escaped, a control character
/// a blank as everywhere in a line).
std::string LineString(const std::string& text);

/// The reading's points, one line each ending in "\n": tags collector, bus, meter,
/// identification, quantity, unit, function, storage, tariff (and the data set's address and
/// the subunit where the record has one; "index" 1, 2, ... on a second, third value whose tags
/// would be the same as an earlier one's in the reading), the field `value` (a number) or, for a
/// value without a number, `text`, and the reading's time in nanoseconds. Empty tags are left out,
/// as the protocol allows no empty tag value; a value that is not finite is left out.
std::string LinePoints(const std::string& measurement, const std::string& collector,
                       const Reading& reading);

}  // namespace velmor::collector
