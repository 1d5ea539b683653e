#pragma once

#include "edition.hpp"

namespace velmorif::legacy {

/// The legacy edition's policy: 2000 ms answer time-out, no log file, one attempt per command,
/// histories of the last exchange only, its own send, reply wait and two result texts.
const Edition& LegacyEdition();

}  // namespace velmorif::legacy
