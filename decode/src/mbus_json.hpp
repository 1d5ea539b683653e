// The reading's JSON document written straight into memory of the caller's (the C exports write
// it into the caller's buffer when it fits there).
#pragma once

#include <cstddef>

#include "velmordecode/mbus.hpp"

namespace velmordecode::detail {

/// At least as many bytes as write_json writes for `r`.
std::size_t json_bound(const MbusReading& r);
/// The document at `at`, which has json_bound(r) bytes of room; returns its end.
char* write_json(const MbusReading& r, char* at);

}  // namespace velmordecode::detail
