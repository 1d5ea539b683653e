// Opening a port by name (OpenPort) and port numbers named in-process (NamePort), beside the
// number-based PortInit, in virtual time on the fake line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "meter_rig.hpp"
#include "platform/serial_device.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace {

namespace results = velmorif::results;

using velmorif::Interface;
using velmorif_test::MeterTest;
using Texts = std::vector<std::string>;

using OpenPortTest = MeterTest;

TEST_F(OpenPortTest, OpensTheNamedDeviceAndLogsItAsPortInitDoes) {
    Interface& obj = Make();
    // Texts() is compared as a whole below, so anything logged while the object was made has to go
    // first.
    log_.Clear();
    EXPECT_EQ(obj.OpenPort("/dev/fake5"), results::kOk);
    EXPECT_TRUE(rig_.line.IsOpen());
    EXPECT_EQ(rig_.line.OpenedPort(), 5);
    EXPECT_EQ(obj.CommPortNr(), 0) << "the port number stays as it was";
    // The window text holds the umlaut as the single byte D6. The literal is split after it
    // because a hex escape takes every hex digit that follows and would swallow the two f's.
    EXPECT_NE(Window().find("\xD6"
                            "ffnen von Port /dev/fake5\r\n"),
              std::string::npos);
    EXPECT_EQ(obj.DebugWindow().Caption(), "/dev/fake5");
    EXPECT_EQ(log_.Texts(), Texts{"OpenPort=1 f\xFC"
                                  "r Port=/dev/fake5"});
    // Opened, it is refused again as PortInit refuses an open port.
    EXPECT_EQ(obj.OpenPort("/dev/fake5"), 8005);
    EXPECT_TRUE(rig_.line.IsOpen());

    // PortInit with port 0 closes it; the next PortInit opens by number again.
    obj.CommPortNr(0);
    EXPECT_EQ(obj.PortInit(), results::kPortClosedOnRequest);
    EXPECT_FALSE(rig_.line.IsOpen());
    obj.CommPortNr(3);
    EXPECT_EQ(obj.PortInit(), results::kOk);
    // The name given to OpenPort does not stick: after the close, the number alone picks the port.
    EXPECT_EQ(rig_.line.OpenedPort(), 3);
}

TEST_F(OpenPortTest, FailuresTakeTheErrorPath) {
    const struct {
        const char* name;
        int openErrno;
        velmorif::Long result;
    } cases[] = {
        {"", 0, 8002},                   // names nothing
        {"/dev/no-such-port", 0, 8002},  // no such device
        {"/dev/fake2", EBUSY, 8010},     // held elsewhere
    };
    for (const auto& c : cases) {
        Interface& obj = Make();
        log_.Clear();
        // 0 forces no failure, so the first two cases fail through the name itself; only the third
        // has its open refused, with EBUSY turned into 8010.
        rig_.line.FailOpen(c.openErrno);
        EXPECT_EQ(obj.OpenPort(c.name), c.result) << c.name;
        EXPECT_FALSE(rig_.line.IsOpen());
        EXPECT_EQ(log_.Texts(), Texts{"Fehler " + std::to_string(c.result) +
                                      " in OpenPort: " + obj.GetLastErrorDesc()})
            << c.name;
        rig_.line.FailOpen(0);
        // Make() builds the new object before the assignment destroys the old one, so without this
        // reset two objects would briefly share the line.
        obj_.reset();
    }
}

TEST(NamePort, NamesAPortNumberBeforeTheEnvironmentAndLeavesItUntouched) {
    ::setenv("COM57", "/dev/from-environment", 1);
    EXPECT_EQ(platform::DevicePathForPort(57), "/dev/from-environment");
    Interface::NamePort(57, "rfc2217://127.0.0.1:7000");
    EXPECT_EQ(platform::DevicePathForPort(57), "rfc2217://127.0.0.1:7000");
    EXPECT_STREQ(std::getenv("COM57"), "/dev/from-environment");
    // With no name from either source, port n falls back to ttyS(n-1), so 58 gives ttyS57.
    EXPECT_EQ(platform::DevicePathForPort(58), "/dev/ttyS57") << "other numbers are as before";
    // An empty name drops the in-process entry, and the COM57 variable shows through again.
    Interface::NamePort(57, "");
    EXPECT_EQ(platform::DevicePathForPort(57), "/dev/from-environment");
    ::unsetenv("COM57");
}

}  // namespace
