// A host that returns from main with its port still open ends cleanly, whatever the port is.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/hostile_server.hpp"

namespace {

TEST(ExitWithPortOpen, HostEndsCleanlyForEveryPortKind) {
    for (const char* kind : {"tcp", "rfc2217", "pty"}) {
        SCOPED_TRACE(kind);
        test_support::AnyPort port(kind);
        ASSERT_FALSE(port.Name().empty());
        EXPECT_EQ(test_support::RunToEnd(KOLVEX_EXIT_HOST, {}, "COM7=" + port.Name(),
                                         std::chrono::seconds(20)),
                  "exit 0");
    }
}

}  // namespace
