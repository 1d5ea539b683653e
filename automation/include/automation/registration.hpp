#pragma once

// The class registration file: one class a line, "ProgID CLSID library"; '#' starts a comment.
// A relative library path is taken from the file's own folder. Beside the packaged file, a
// drop-in folder holds what a host registers, so the packaged file stays as installed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VelmorAuto.h"

namespace automation {

/// Limits of the registration file: far beyond any real one, and a line holds a path.
constexpr long kRegistrationMaxBytes = 1L << 20;
constexpr int kRegistrationMaxLine = 4096;
/// At most this many files are read from the drop-in folder.
constexpr int kDropInMaxFiles = 256;

/// Programmatic and class identifiers are compared without regard to (ASCII) case, as
/// automation hosts look them up.
bool SameIdentifier(std::string_view a, std::string_view b);

struct Registration {
    std::string progid;
    std::string clsid;
    std::string library;  ///< as resolved: relative paths joined to the file's folder
    std::string file;     ///< the file that holds it
    int line = 0;
};

/// The file named by VELMOR_CLASSES, else the installed one beside the library that calls.
std::string RegistrationPath();

/// The drop-in folder of the installation beside the library that calls:
/// PREFIX/etc/velmor/classes.d, and /etc/velmor/classes.d for the prefixes / and /usr.
std::string DropInFolder();

/// The files in force, in reading order: RegistrationPath(), then, unless VELMOR_CLASSES names
/// the one file to read, the drop-in folder's *.conf files in name order (none when it is
/// missing). Raises 429 naming the folder when it cannot be listed or holds too many files.
std::vector<std::string> RegistrationFiles();

/// Every registration of the file; raises 429 naming the file when it cannot be read, is not a
/// regular file or exceeds the limits, or naming the line that is not three fields.
std::vector<Registration> ReadRegistrations(const std::string& path);

/// Replaces (or, with an empty library, removes) the line of progid, writing the file anew.
void WriteRegistration(const std::string& path, const std::string& progid, const std::string& clsid,
                       const std::string& library);

/// The file of the shared library (or program) that holds this code.
std::string OwnLibraryPath();

/// An edition's VmServer_Register: enters its class into the registration file, naming library,
/// or the edition's own file when null. Without a file: the one in VELMOR_CLASSES, else
/// PROGID.conf (lower case) in the drop-in folder, which is made when missing.
std::int32_t RegisterClass(const char* registration, const char* library, const char* progid,
                           const char* clsid, VmError* error) noexcept;
/// An edition's VmServer_Unregister: takes its class out of the registration file (the same
/// default; a drop-in file left empty is removed).
std::int32_t UnregisterClass(const char* registration, const char* progid, VmError* error) noexcept;

}  // namespace automation
