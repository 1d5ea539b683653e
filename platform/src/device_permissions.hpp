#pragma once

// What a user can do when a serial device refuses them, from the device's real owner, group and
// mode rather than a fixed guess.

#include <sys/types.h>

#include <string>

namespace platform::detail {

/// The advice appended to "Permission denied" for a device of this owner, group and mode
/// (permission bits only), e.g. "; the device is root:dialout, mode 0660: add the user to the
/// dialout group (usermod -aG dialout USER, then log in again)".
std::string PermissionAdvice(const std::string& owner, const std::string& group, mode_t mode);

/// The same for the device at path as it stands now; a generic hint when it cannot be examined.
std::string PermissionAdviceFor(const std::string& path);

}  // namespace platform::detail
