/*
 * Stats the device, turns its ids into names and picks a hint from the group bits: join the group,
 * or change the udev rule. Failed lookups fall back to plain numbers or a generic hint, so there
 * is text either way.
 */
#include "device_permissions.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace platform::detail {

namespace {

std::string OwnerName(uid_t uid) {
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        // The name points into buf, so it is copied into the result before buf goes.
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    std::vector<char> buf(4096);
    group gr{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

}  // namespace

std::string PermissionAdvice(const std::string& owner, const std::string& group, mode_t mode) {
    char octal[8];
    // The mask drops the file type bits: a character device's 020660 prints as 0660.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    std::string advice = "; the device is " + owner + ":" + group + ", mode " + octal + ": ";
    const mode_t groupReadWrite = S_IRGRP | S_IWGRP;
    // Both bits are needed: 0640 falls through, and so does a root group even at 0660.
    if ((mode & groupReadWrite) == groupReadWrite && group != "root") {
        return advice + "add the user to the " + group + " group (usermod -aG " + group +
               " USER, then log in again)";
    }
    // No group may use it: membership would not help; the device's rule has to change.
    return advice +
           "no group may open it; a udev rule can give it a group such as dialout with mode 0660";
}

std::string PermissionAdviceFor(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "; check the device's owner and mode";
    return PermissionAdvice(OwnerName(st.st_uid), GroupName(st.st_gid), st.st_mode);
}

}  // namespace platform::detail
