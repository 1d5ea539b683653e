#pragma once

#include "meter_register/register.hpp"

namespace meter_register {

/// Defines the commands every register answers (the plain set 01-0C and the FD set).
void DefineStandardCommands(Register& reg);

}  // namespace meter_register
