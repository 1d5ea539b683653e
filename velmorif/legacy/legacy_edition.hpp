#pragma once

#include "edition.hpp"

namespace velmorif::legacy {

/// The legacy edition's policy: 2000 ms answer time-out, no log file, one attempt per command,
/// histories of the last exchange only, its own send and two result texts; the shared reply wait
/// runs with its values (no pauses, a frame taken without its CR, nothing partial at the end).
const Edition& LegacyEdition();

}  // namespace velmorif::legacy
