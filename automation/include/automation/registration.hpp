#pragma once

// The class registration file: one class a line, "ProgID CLSID library"; '#' starts a comment.
// A relative library path is taken from the file's own folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VelmorAuto.h"

namespace automation {

/// Limits of the registration file: far beyond any real one, and a line holds a path.
constexpr long kRegistrationMaxBytes = 1L << 20;
constexpr int kRegistrationMaxLine = 4096;

/// Programmatic and class identifiers are compared without regard to (ASCII) case, as
/// automation hosts look them up.
bool SameIdentifier(std::string_view a, std::string_view b);

struct Registration {
    std::string progid;
    std::string clsid;
    std::string library;  ///< as resolved: relative paths joined to the file's folder
    int line = 0;
};

/// The file named by VELMOR_CLASSES, else the installed one beside the library that calls.
std::string RegistrationPath();

/// Every registration of the file; raises 429 naming the file when it cannot be read, is not a
/// regular file or exceeds the limits, or naming the line that is not three fields.
std::vector<Registration> ReadRegistrations(const std::string& path);

/// Replaces (or, with an empty library, removes) the line of progid, writing the file anew.
void WriteRegistration(const std::string& path, const std::string& progid, const std::string& clsid,
                       const std::string& library);

/// The file of the shared library (or program) that holds this code.
std::string OwnLibraryPath();

/// An edition's VmServer_Register: enters its class into the registration file (the default
/// one when null), naming library, or the edition's own file when null.
std::int32_t RegisterClass(const char* registration, const char* library, const char* progid,
                           const char* clsid, VmError* error) noexcept;
/// An edition's VmServer_Unregister: takes its class out of the registration file.
std::int32_t UnregisterClass(const char* registration, const char* progid, VmError* error) noexcept;

}  // namespace automation
