#pragma once

// The meter interface's fixed timings outside the edition policy (edition.cpp holds the
// per-edition reply waits), each with where it comes from.

#include "velmorif/types.hpp"

namespace velmorif::timings {

/// The default time-out of SendSimpleCmd, and the one GetVersion and the text service members
/// pass to it (the members' table gives SendSimpleCmd's Timeout the same default).
constexpr Long kTextCommandTimeoutMs = 1000;

}  // namespace velmorif::timings
