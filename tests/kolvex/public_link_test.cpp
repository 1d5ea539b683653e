// kolvex::Link, the public C++ face of a link handle.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "kolvex/Link.hpp"
#include "platform/debug_output.hpp"
#include "test_support/pty_pair.hpp"

namespace kolvex_test {
namespace {

// Opens a device that does not exist through one link, then checks that the error text stays with
// that link and the default link has none. Moving the link takes the handle along, so the old
// object must refuse calls while the new one works.
TEST(PublicLink, MethodsReachTheirOwnLinkAndAMovedFromObjectIsRefused) {
    platform::SetDebugHandler([](std::string_view) {});
    test_support::PortAlias missing(44, "/dev/kolvex-no-such-device");
    kolvex::Link link;
    EXPECT_EQ(link.GetDLLVersion(), 6);
    EXPECT_EQ(link.InitCom(ComPara{44, 9600, 8, 0, 0}), 1);
    std::array<char, 100> reason{};
    link.LastErrorText(reason.data(), reason.size());
    EXPECT_EQ(std::string(reason.data()), "/dev/kolvex-no-such-device: No such file or directory");
    std::array<char, 100> defaultReason{};
    EXPECT_EQ(Kolvex_LastErrorText(defaultReason.data(), defaultReason.size()), 0)
        << "the default link saw nothing of it";

    kolvex::Link moved = std::move(link);
    // Using the moved-from object is intended: its handle is null, and calls return
    // KOLVEX_LINK_INVALID.
    EXPECT_EQ(link.Handle(), nullptr);
    EXPECT_EQ(link.Normalize(), KOLVEX_LINK_INVALID);
    EXPECT_EQ(moved.SetReplyTimeout(250), 0);
    platform::SetDebugHandler({});
}

}  // namespace
}  // namespace kolvex_test
