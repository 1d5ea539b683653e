#pragma once

// velmorif-cli's way to every member: through the automation layer, by name, with the type
// information telling which arguments a member reads and which values it writes.

#include <string>
#include <vector>

namespace velmorif_cli {

/// Creates an object of the edition by its programmatic identifier, opens port (when > 0) and
/// calls member with the arguments the member reads, in order (text; the layer converts it to
/// each parameter's type; "hex:FD 10" gives bytes). A property is read without arguments and
/// written with one. Prints the result and the values written back, as text or as one JSON
/// object. Returns the exit status: 0 when the call went through with result 1 (or a value),
/// 1 for another result code, 3 for an automation or raised error.
int CallMember(bool legacy, int port, const std::string& member,
               const std::vector<std::string>& args, bool json);

/// Prints the edition's type information (library, identities, members in slot order with
/// their dispatch identifiers and parameters, the enumeration), as text or JSON.
int PrintTypeInfo(bool legacy, bool json);

/// The dispatch commands of the command line: "call MEMBER [ARG...]", "typeinfo", or a member
/// name directly ("GetAngle 1500"). Returns -1 when args[0] is none of them, else the exit
/// status. port 0: no port is opened.
int RunDispatchCommand(bool legacy, int port, bool json, const std::vector<std::string>& args);

}  // namespace velmorif_cli
