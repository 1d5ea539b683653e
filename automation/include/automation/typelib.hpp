#pragma once

// The C view of an edition's type information, and look-ups in it.

#include <cstdint>

#include "VelmorAuto.h"
#include "automation/typeinfo.hpp"

namespace automation {

/// The C structures describing lib, built on first use and kept for the life of the process.
const VmTypeLib& Describe(const TypeLibInfo& lib);

/// The automation type of a parameter type, and the name lib gives it.
std::uint16_t VarTypeOf(ParamType t);
const char* TypeNameOf(ParamType t, const TypeLibInfo& lib);
std::uint16_t KindFlag(MemberKind k);

/// The dispatch identifier of a member name, compared without regard to case (raises 438).
std::int32_t DispIdOf(const TypeLibInfo& lib, const char* name);

/// The member that serves a call of dispid with the kind flags (raises 5, 438 or 450).
const MemberInfo& Resolve(const TypeLibInfo& lib, std::int32_t dispid, std::uint16_t kind);

/// Checks the argument list against the member's parameters (raises 5, 449 or 450).
void CheckArguments(const MemberInfo& m, const VmValue* args, std::uint32_t count);

}  // namespace automation
