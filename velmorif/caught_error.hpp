#pragma once

#include "velmorif/error.hpp"

namespace velmorif {

/// Inside a catch block: the caught exception as the meter interface's Error. Errors of the
/// serial control keep their number and description; out of memory is 7, anything else 51
/// (internal error). The one place where other exception types become Error.
Error CaughtError();

/// Inside a catch block: raises the caught exception as CaughtError() gives it.
[[noreturn]] void RethrowAsError();

}  // namespace velmorif
