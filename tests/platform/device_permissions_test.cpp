// The advice a refused user gets follows the device's real group and mode.
#include "device_permissions.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DevicePermissionsTest, AdviceFollowsGroupAndMode) {
    struct Case {
        const char* group;
        mode_t mode;
        const char* expected;
    };
    const Case cases[] = {
        {"dialout", 0660,
         "; the device is root:dialout, mode 0660: add the user to the dialout group "
         "(usermod -aG dialout USER, then log in again)"},
        // Some distributions give USB modems their own group.
        {"uucp", 0660,
         "; the device is root:uucp, mode 0660: add the user to the uucp group "
         "(usermod -aG uucp USER, then log in again)"},
        {"dialout", 0600,
         "; the device is root:dialout, mode 0600: no group may open it; a udev rule can give "
         "it a group such as dialout with mode 0660"},
        {"dialout", 0640,
         "; the device is root:dialout, mode 0640: no group may open it; a udev rule can give "
         "it a group such as dialout with mode 0660"},
        {"root", 0660,
         "; the device is root:root, mode 0660: no group may open it; a udev rule can give it a "
         "group such as dialout with mode 0660"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(platform::detail::PermissionAdvice("root", c.group, c.mode), c.expected);
    }
}

}  // namespace
