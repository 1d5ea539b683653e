// Kolvex_LastErrorText: the reason of the last failed port operation reaches the host.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>

#include "Kolvex.h"
#include "link_fixture.hpp"
#include "test_support/pty_pair.hpp"

namespace kolvex_test {
namespace {

std::string LastErrorText() {
    std::array<char, 300> text;
    text.fill('#');
    const int32_t length = Kolvex_LastErrorText(text.data(), text.size());
    const std::string got(text.data());
    EXPECT_EQ(static_cast<std::size_t>(length), got.size());
    return got;
}

TEST_F(LinkTest, TheReasonOfEachFailedPortOperationIsKept) {
    EXPECT_EQ(LastErrorText(), "");

    line.FailOpen(EACCES);
    const ComPara p{1, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&p, nullptr), 1);
    EXPECT_EQ(LastErrorText(), "/dev/fake1: Permission denied");
    line.FailOpen(0);

    const ComPara zero{0, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&zero, nullptr), 1);
    EXPECT_EQ(LastErrorText(), "COM0: no such port");

    OpenPort();
    EXPECT_EQ(LastErrorText(), "") << "a successful InitCom starts afresh";

    line.FailWrite(true);
    std::array<unsigned char, 601> reply{};
    uint32_t len = 0;
    const unsigned char frame[] = {0x10, 0x40, 0x01, 0x41, 0x16};
    EXPECT_EQ(TC176_Direkt(frame, sizeof frame, reply.data(), &len), 2);
    EXPECT_EQ(LastErrorText(), "/dev/fake1: Input/output error");
    line.FailWrite(false);

    line.FailApply(true);
    EXPECT_EQ(SetStLeitOff(), 2);
    EXPECT_EQ(LastErrorText(), "/dev/fake1: Invalid argument");
    line.FailApply(false);

    const ComPara nineBits{1, 9600, 9, 0, 0};
    EXPECT_EQ(InitCom(&nineBits, nullptr), 2);
    EXPECT_EQ(LastErrorText().rfind("/dev/fake1: the settings \"COM1:9600,n,9,1\"", 0), 0u)
        << LastErrorText();
}

TEST_F(LinkTest, TheReasonIsCutToTheCallersRoomAndItsLengthTold) {
    line.FailOpen(ENOENT);
    const ComPara p{1, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&p, nullptr), 1);
    const std::string full = "/dev/fake1: No such file or directory";
    EXPECT_EQ(Kolvex_LastErrorText(nullptr, 0), static_cast<int32_t>(full.size()));
    std::array<char, 8> small;
    small.fill('#');
    EXPECT_EQ(Kolvex_LastErrorText(small.data(), 5), static_cast<int32_t>(full.size()));
    EXPECT_EQ(std::string(small.data()), "/dev");
    EXPECT_EQ(small[5], '#');
}

TEST(LastErrorOnADevice, AMissingDeviceIsNamedWithTheSystemsReason) {
    kolvex::testing::ResetState();
    platform::SetDebugHandler([](std::string_view) {});
    test_support::PortAlias missing(43, "/dev/kolvex-no-such-device");
    const ComPara p{43, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&p, nullptr), 1);
    EXPECT_EQ(LastErrorText(), "/dev/kolvex-no-such-device: No such file or directory");
    platform::SetDebugHandler({});
    kolvex::testing::ResetState();
}

}  // namespace
}  // namespace kolvex_test
