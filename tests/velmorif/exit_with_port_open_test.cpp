// A host that ends with a meter interface's port still open ends cleanly, whatever the port is
// and however the object is held.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/hostile_server.hpp"

namespace {

TEST(ExitWithPortOpen, HostEndsCleanlyForEveryPortKindAndHolder) {
    for (const char* kind : {"tcp", "rfc2217", "pty"}) {
        for (const char* holder : {"static", "thread_local", "thread_local_late"}) {
            SCOPED_TRACE(std::string(kind) + ", " + holder);
            test_support::AnyPort port(kind);
            ASSERT_FALSE(port.Name().empty());
            EXPECT_EQ(test_support::RunToEnd(VELMORIF_EXIT_HOST, {holder}, "COM7=" + port.Name(),
                                             std::chrono::seconds(20)),
                      "exit 0");
        }
    }
}

}  // namespace
