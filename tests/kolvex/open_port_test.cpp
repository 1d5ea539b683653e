// Ports opened by name and long frames handed over as bytes: Kolvex_OpenPort and its handle
// twin on a fake line and on a pseudo-terminal, KolvexLink_RequestFrame, and the typed methods
// of kolvex::Link over them.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kolvex.h"
#include "kolvex/Link.hpp"
#include "link.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/pty_pair.hpp"
#include "test_support/virtual_time.hpp"

namespace kolvex_test {
namespace {

struct Traced {
    Traced() {
        platform::SetDebugHandler([this](std::string_view t) { text += t; });
    }
    ~Traced() { platform::SetDebugHandler({}); }
    std::string text;
};

/// A created link on a fake line.
struct FakeLink {
    FakeLink() {
        auto made = std::make_unique<kolvex::core::Link>(line, clock);
        made->trace.SetLabel("link");
        handle = kolvex::testing::AdoptLink(std::move(made));
    }
    ~FakeLink() { KolvexLink_Destroy(handle); }
    test_support::VirtualClock clock;
    test_support::FakeLine line{clock};
    KolvexLink* handle = nullptr;
};

// A long frame of the given user data from slave 5, CI 72, its checksum right.
std::string LongFrame(const std::string& data) {
    std::string body = std::string("\x08\x05\x72", 3) + data;
    unsigned char sum = 0;
    for (const char c : body) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    const char l = static_cast<char>(body.size());
    return std::string("\x68") + l + l + "\x68" + body + static_cast<char>(sum) + "\x16";
}

TEST(OpenPort, OpensTheNamedDeviceAsInitComOpensPortN) {
    Traced trace;
    FakeLink link;
    const ComPara para{0, 2400, 8, 2, 0};  // ComPort is not used
    ASSERT_EQ(KolvexLink_OpenPort(link.handle, "/dev/fake7", &para, "host"), KOLVEX_INIT_COM_OK);
    EXPECT_EQ(link.line.OpenedPort(), 7);
    EXPECT_EQ(link.line.Current().baudRate, 2400u);
    EXPECT_EQ(link.line.Current().parity, platform::Parity::Even);
    EXPECT_NE(trace.text.find("[/dev/fake7] OpenPort() aufgerufen! Parameter:\n"
                              "[/dev/fake7]   Port=/dev/fake7\n"
                              "[/dev/fake7]   ComPara.BaudRate=2400\n"),
              std::string::npos)
        << trace.text;
    EXPECT_NE(trace.text.find("[/dev/fake7]   Reserve=host\n"), std::string::npos);
    EXPECT_NE(trace.text.find("Funktion Init Com:  Returnwert  =  0 "), std::string::npos)
        << "the result block is InitCom's";
    EXPECT_EQ(KolvexLink_CloseCom(link.handle, 0), KOLVEX_CLOSE_COM_OK);
}

TEST(OpenPort, FailsAsInitComAndRefusesWhatNamesNoPort) {
    FakeLink link;
    const ComPara para{1, 2400, 8, 2, 0};
    struct Case {
        const char* name;
        const ComPara* para;
        std::int32_t result;
    } const cases[] = {
        {"/dev/no-such-port", &para, KOLVEX_INIT_COM_OPEN_FAILED},
        {nullptr, &para, KOLVEX_LINK_BAD_ARGUMENT},
        {"", &para, KOLVEX_LINK_BAD_ARGUMENT},
        {"/dev/fake1", nullptr, KOLVEX_LINK_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KolvexLink_OpenPort(link.handle, c.name, c.para, nullptr), c.result)
            << (c.name ? c.name : "null");
        EXPECT_FALSE(link.line.IsOpen());
    }
    std::array<char, 100> why{};
    ASSERT_EQ(KolvexLink_OpenPort(link.handle, "/dev/no-such-port", &para, nullptr), 1);
    KolvexLink_LastErrorText(link.handle, why.data(), why.size());
    EXPECT_EQ(std::string(why.data()).rfind("/dev/no-such-port: ", 0), 0u) << why.data();

    // A bad argument leaves an open port as it is; a settings refusal closes it, as InitCom.
    ASSERT_EQ(KolvexLink_OpenPort(link.handle, "/dev/fake2", &para, nullptr), 0);
    EXPECT_EQ(KolvexLink_OpenPort(link.handle, nullptr, &para, nullptr), KOLVEX_LINK_BAD_ARGUMENT);
    EXPECT_TRUE(link.line.IsOpen());
    const ComPara sixBits{1, 2400, 9, 2, 0};
    EXPECT_EQ(KolvexLink_OpenPort(link.handle, "/dev/fake2", &sixBits, nullptr),
              KOLVEX_INIT_COM_SETTINGS_REFUSED);
    EXPECT_FALSE(link.line.IsOpen());
}

TEST(RequestFrame, HandsOverTheWholeLongFrameAndRefusesAnIncompleteOne) {
    FakeLink link;
    const ComPara para{1, 2400, 8, 2, 0};
    ASSERT_EQ(KolvexLink_OpenPort(link.handle, "/dev/fake1", &para, nullptr), 0);
    const InitPara init{5, KOLVEX_MODE_IEC_ORDER, 1000};
    ASSERT_EQ(KolvexLink_InitSchicht2(link.handle, &init, "0"), 0);
    const std::string good = LongFrame(std::string("\x0C\x13\x27\x04\x00\x00", 6));
    std::string badStop = good;
    badStop.back() = '\x33';
    std::string badL = good;
    badL[2] = static_cast<char>(badL[2] + 1);
    struct Case {
        std::string reply;
        std::int32_t result;
        std::string frame;
    } const cases[] = {
        {good, KOLVEX_REQUEST_DATA_OK, good},
        {badStop, KOLVEX_REQUEST_FRAME_NOT_WHOLE, ""},
        {badL, KOLVEX_REQUEST_FRAME_NOT_WHOLE, ""},
        {"", KOLVEX_REQUEST_DATA_NO_REPLY, ""},
    };
    std::array<unsigned char, KOLVEX_FRAME_MAX> frame{};
    for (const Case& c : cases) {
        link.line.OnWrite([&](const std::string&) { return c.reply; });
        std::uint32_t length = 99;
        EXPECT_EQ(KolvexLink_RequestFrame(link.handle, frame.data(), frame.size(), &length),
                  c.result);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.data()), length), c.frame);
        // What came stays readable as it came.
        std::array<unsigned char, 601> came{};
        std::uint32_t n = 0;
        ASSERT_EQ(KolvexLink_LastReplyBytes(link.handle, came.data(), came.size(), &n), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(came.data()), n), c.reply);
    }
    // The request is RequestData's: 10 5B 05 60 16 with the IEC field order.
    EXPECT_EQ(link.line.Written().substr(0, 5), std::string("\x10\x5B\x05\x60\x16", 5));

    // Without room for the longest frame nothing is sent.
    link.line.ClearEvents();
    const std::size_t written = link.line.Written().size();
    std::uint32_t length = 0;
    EXPECT_EQ(KolvexLink_RequestFrame(link.handle, frame.data(), KOLVEX_FRAME_MAX - 1, &length),
              KOLVEX_LINK_BAD_ARGUMENT);
    EXPECT_EQ(KolvexLink_RequestFrame(link.handle, nullptr, KOLVEX_FRAME_MAX, &length),
              KOLVEX_LINK_BAD_ARGUMENT);
    EXPECT_EQ(KolvexLink_RequestFrame(link.handle, frame.data(), KOLVEX_FRAME_MAX, nullptr),
              KOLVEX_LINK_BAD_ARGUMENT);
    EXPECT_EQ(link.line.Written().size(), written);
}

TEST(RequestFrame, TypedLinkGivesTheFrameItsUserDataAndTheReasonsByName) {
    // kolvex::Link over a handle of a fake line.
    FakeLink fake;
    const ComPara para{1, 2400, 8, 2, 0};
    ASSERT_EQ(KolvexLink_OpenPort(fake.handle, "/dev/fake1", &para, nullptr), 0);
    const InitPara init{5, KOLVEX_MODE_IEC_ORDER, 1000};
    ASSERT_EQ(KolvexLink_InitSchicht2(fake.handle, &init, "0"), 0);
    const std::string data("\x0C\x13\x27\x04\x00\x00", 6);
    fake.line.OnWrite([&](const std::string&) { return LongFrame(data); });
    std::vector<std::uint8_t> frame;
    std::uint32_t length = 0;
    std::array<unsigned char, KOLVEX_FRAME_MAX> raw{};
    ASSERT_EQ(KolvexLink_RequestFrame(fake.handle, raw.data(), raw.size(), &length), 0);
    frame.assign(raw.begin(), raw.begin() + length);
    const std::vector<std::uint8_t> user = kolvex::UserData(frame);
    EXPECT_EQ(std::string(user.begin(), user.end()), data);
    EXPECT_TRUE(kolvex::UserData({0x68, 0x03}).empty());

    EXPECT_STREQ(kolvex::Describe(kolvex::RequestResult::NotWhole),
                 "the reply is no whole long frame (L byte, start or stop byte)");
    EXPECT_STREQ(kolvex::Describe(kolvex::OpenResult::Busy), "another thread is inside the link");
    EXPECT_EQ(static_cast<int>(kolvex::SendResult::ReplyCField), 13);
}

/// A port named by its path: no COMn names it, and none is set.
class PtyOpenPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        platform::SetDebugHandler([](std::string_view) {});
    }
    void TearDown() override { platform::SetDebugHandler({}); }
    test_support::PtyPair pty;
};

TEST_F(PtyOpenPort, TypedLinkOpensThePathAndReadsAFrameAsBytes) {
    kolvex::Link link;
    const ComPara para{0, 9600, 8, 2, 0};
    ASSERT_EQ(link.OpenPort(pty.SlavePath(), para), kolvex::OpenResult::Ok) << link.LastError();
    EXPECT_GT(link.GetCommHnd(), 0);
    for (int n = 1; n < 50; ++n)
        EXPECT_EQ(std::getenv(("COM" + std::to_string(n)).c_str()), nullptr) << n;
    ASSERT_EQ(link.InitSchicht2(InitPara{5, KOLVEX_MODE_IEC_ORDER, 1000}, "0"), 0);

    const std::string reply = LongFrame(std::string("\x0C\x13\x27\x04\x00\x00", 6));
    std::thread meter([&] {
        if (pty.Receive(5, 3000).size() == 5) pty.Send(reply);
    });
    std::vector<std::uint8_t> frame;
    const kolvex::RequestResult r = link.RequestFrame(frame);
    meter.join();
    ASSERT_EQ(r, kolvex::RequestResult::Ok) << kolvex::Describe(r);
    EXPECT_EQ(std::string(frame.begin(), frame.end()), reply);
    EXPECT_EQ(link.LastReply(), frame);

    // A second link cannot take the port; the reason names the device.
    kolvex::Link other;
    EXPECT_EQ(other.OpenPort(pty.SlavePath(), para), kolvex::OpenResult::OpenFailed);
    EXPECT_EQ(other.LastError().rfind(pty.SlavePath() + ": ", 0), 0u) << other.LastError();
    EXPECT_EQ(link.CloseCom(), 0);
}

TEST_F(PtyOpenPort, TheProcessWideLinkOpensByNameToo) {
    kolvex::testing::ResetState();
    kolvex::testing::UseDevices(nullptr, nullptr);
    const ComPara para{0, 2400, 8, 0, 0};
    ASSERT_EQ(Kolvex_OpenPort(pty.SlavePath().c_str(), &para, nullptr), KOLVEX_INIT_COM_OK);
    EXPECT_GT(GetCommHnd(), 0);
    EXPECT_EQ(Kolvex_OpenPort(nullptr, &para, nullptr), KOLVEX_LINK_BAD_ARGUMENT);
    EXPECT_GT(GetCommHnd(), 0) << "a refused call leaves the port open";
    EXPECT_EQ(CloseCom(0), 0);
    kolvex::testing::ResetState();
}

}  // namespace
}  // namespace kolvex_test
