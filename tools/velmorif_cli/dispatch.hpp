#pragma once

// velmorif-cli's way to every member: through the automation layer, by name, with the type
// information telling which arguments a member reads and which values it writes.

#include <string>
#include <vector>

#include "VelmorAuto.h"

namespace velmorif_cli {

/// What one member call prints, kept so a chain of steps can gather it into one document.
struct MemberOutcome {
    int status = 0;     ///< 0, 1 for a result code other than 1, 3 for an automation error
    std::string json;   ///< one JSON object, as --json prints it
    std::string text;   ///< the lines for standard output without --json
    std::string error;  ///< the line for standard error (empty on success)
};

/// A member call's arguments as typed to the text the layer converts: "hex:FD 10" gives the
/// bytes (the one grammar of hex arguments, text.hpp), any other word itself. Throws UsageError
/// naming the member and the argument, before anything opens.
std::vector<std::string> MemberArguments(const std::string& member,
                                         const std::vector<std::string>& words);

/// Prints an outcome as a single call does; returns its status.
int Print(const MemberOutcome& outcome, bool json);

/// One automation object for consecutive member calls: created by the first call, which also
/// opens port (when > 0); Close (or the destructor) releases it, which closes the port.
/// Distinct sessions: safe; one session: one thread.
class MemberSession {
  public:
    MemberSession(bool legacy, int port);
    ~MemberSession();
    MemberSession(const MemberSession&) = delete;
    MemberSession& operator=(const MemberSession&) = delete;

    /// Calls member with the arguments it reads (see CallMember), as MemberArguments gives them.
    MemberOutcome Call(const std::string& member, const std::vector<std::string>& args);
    void Close();

  private:
    bool OpenPort(VmError& e);

    bool legacy_;
    int port_;
    VmObject* object_ = nullptr;
    bool opened_ = false;
};

/// Whether word names a member of the edition (any case).
bool IsMember(bool legacy, const std::string& word);

/// Creates an object of the edition by its programmatic identifier, opens port (when > 0) and
/// calls member with the arguments the member reads, in order (text; the layer converts it to
/// each parameter's type; "hex:FD 10" gives bytes, see MemberArguments). A property is read
/// without arguments and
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
