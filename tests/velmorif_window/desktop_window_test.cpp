// The debug window on a desktop: real windows on a virtual X server, looked up through the
// server, for objects of both editions talking to the simulated register; and a host without a
// display, which must never load the toolkit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "form_access.hpp"
#include "meter_register/simulator.hpp"
#include "platform/debug_output.hpp"
#include "platform/event_pump.hpp"
#include "platform/native_window.hpp"
#include "test_support/xvfb.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/frmMain.hpp"
#include "velmorif/legacy/Interface.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmorif::FormAccess;
using velmorif::Long;
using velmorif::VARIANT_FALSE;
using velmorif::VARIANT_TRUE;

std::string ProcessMaps() {
    std::ifstream in("/proc/self/maps");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ToolkitLoaded() {
    const std::string maps = ProcessMaps();
    return maps.find("libgtk-3") != std::string::npos ||
           maps.find("libVelmorWindowGtk") != std::string::npos;
}

// Lets the thread's events run until done() or ten seconds have passed (a loaded machine is slow).
bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        platform::ThreadPump().WaitEvents(20);
    }
    return true;
}

// One command line's standard output.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// The X server's mapped (viewable) windows whose title is exactly `title`.
std::vector<unsigned long> ViewableWindows(const std::string& title) {
    std::vector<unsigned long> ids;
    std::istringstream lines(
        Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    for (unsigned long id = 0; lines >> id;) ids.push_back(id);
    return ids;
}

bool Viewable(const std::string& title, unsigned long id) {
    for (const unsigned long v : ViewableWindows(title)) {
        if (v == id) return true;
    }
    return false;
}

// One virtual X server for the whole process: the toolkit connects to one display for good.
const test_support::Xvfb& Desktop() {
    static test_support::Xvfb server;
    return server;
}

class DesktopWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELMOR_HAVE_WINDOW_MODULE
        GTEST_SKIP() << "built without GTK 3 (libgtk-3-dev): no window module";
#endif
        if (!test_support::Xvfb::Installed() && std::getenv("VELMOR_REQUIRE_XVFB") == nullptr) {
            GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): desktop windows untested";
        }
        ASSERT_FALSE(Desktop().Display().empty()) << Desktop().Why();
        ::setenv("DISPLAY", Desktop().Display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        // Keep the toolkit off the session bus and the user's settings.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("COM41", sim41_.DevicePath().c_str(), 1);
        ::setenv("COM42", sim42_.DevicePath().c_str(), 1);
    }

    // Saves the screen where VELMORIF_WINDOW_SCREENSHOT asks, for a look by eye, once the
    // windows had time to draw.
    static void Screenshot(const std::string& suffix) {
        const char* path = std::getenv("VELMORIF_WINDOW_SCREENSHOT");
        if (path == nullptr || *path == '\0') return;
        PumpUntil([start = Clock::now()] {
            return Clock::now() - start > std::chrono::milliseconds(500);
        });
        Shell(std::string("import -window root '") + path + suffix + ".png' 2>/dev/null");
    }

    meter_register::Simulator sim41_;
    meter_register::Simulator sim42_;
};

TEST_F(DesktopWindowTest, ShowsTheTrafficOfAnOpenPortAndHides) {
    velmorif::Interface obj;
    obj.DebugWindowsIsVisible(VARIANT_TRUE);
    const velmorif::frmMain& form = obj.DebugWindow();
    const platform::NativeWindow* window = FormAccess::DesktopWindow(form);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return window->XWindowId() != 0; }));
    const unsigned long id = window->XWindowId();
    EXPECT_TRUE(PumpUntil([&] { return Viewable("VelmorIF", id); }));

    obj.CommPortNr(41);
    ASSERT_EQ(obj.PortInit(), 1);
    std::string version;
    ASSERT_EQ(obj.GetVersion(version), 1);
    EXPECT_TRUE(PumpUntil([&] { return Viewable("COM 41", id); })) << "caption not COM 41";

    // The text area shows txtLog, Windows-1252 turned into UTF-8 ("Öffnen von Port").
    const std::string shown = window->DisplayedText();
    EXPECT_EQ(shown, platform::Cp1252ToUtf8(form.txtLog().Text));
    EXPECT_NE(shown.find("\xC3\x96"
                         "ffnen von Port"),
              std::string::npos);
    EXPECT_NE(shown.find("empfangen: "), std::string::npos) << shown;
    Screenshot("-shown");

    obj.DebugWindowsIsVisible(VARIANT_FALSE);
    EXPECT_TRUE(PumpUntil([&] { return !Viewable("COM 41", id); })) << "still on the screen";
    EXPECT_EQ(FormAccess::DesktopWindow(form), window);
    Screenshot("-hidden");

    // Shown again, it still follows the log.
    obj.DebugWindowsIsVisible(VARIANT_TRUE);
    ASSERT_EQ(obj.GetVersion(version), 1);
    EXPECT_TRUE(PumpUntil([&] { return Viewable("COM 41", id); }));
    EXPECT_EQ(window->DisplayedText(), platform::Cp1252ToUtf8(form.txtLog().Text));
}

TEST_F(DesktopWindowTest, TwoObjectsOfBothEditionsShowTwoWindowsUntilDestroyed) {
    velmorif::Interface current;
    auto legacy = std::make_unique<velmorif::legacy::Interface>();
    current.CommPortNr(41);
    legacy->CommPortNr(42);
    ASSERT_EQ(current.PortInit(), 1);
    ASSERT_EQ(legacy->PortInit(), 1);
    current.DebugWindowsIsVisible(VARIANT_TRUE);
    legacy->DebugWindowsIsVisible(VARIANT_TRUE);
    std::string version;
    ASSERT_EQ(current.GetVersion(version), 1);
    ASSERT_EQ(legacy->GetVersion(version), 1);

    const platform::NativeWindow* a = FormAccess::DesktopWindow(current.DebugWindow());
    const platform::NativeWindow* b = FormAccess::DesktopWindow(legacy->DebugWindow());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return a->XWindowId() != 0 && b->XWindowId() != 0; }));
    const unsigned long idA = a->XWindowId();
    const unsigned long idB = b->XWindowId();
    EXPECT_NE(idA, idB);
    EXPECT_TRUE(PumpUntil([&] { return Viewable("COM 41", idA) && Viewable("COM 42", idB); }));
    // The legacy edition shows its "Sende: " lines as well.
    EXPECT_NE(b->DisplayedText().find("Sende: "), std::string::npos);
    EXPECT_NE(b->DisplayedText().find("empfangen: "), std::string::npos);
    Screenshot("-two");

    legacy.reset();
    EXPECT_TRUE(PumpUntil([&] { return ViewableWindows("COM 42").empty(); }));
    EXPECT_TRUE(Viewable("COM 41", idA));
}

// Sizes follow the form's twips, and a resize from the desktop reaches the form, whose txtLog
// then covers the new inner area.
TEST_F(DesktopWindowTest, SizesInTwipsBothWays) {
    velmorif::frmMain form;
    form.Visible(true);
    const platform::NativeWindow* window = FormAccess::DesktopWindow(form);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return window->XWindowId() != 0; }));
    const std::string id = std::to_string(window->XWindowId());
    const auto geometry = [&] { return Shell("xdotool getwindowgeometry " + id + " 2>/dev/null"); };
    EXPECT_TRUE(PumpUntil([&] {
        return geometry().find("Geometry: 360x275") != std::string::npos;
    })) << geometry();

    form.Resize(9000, 6000);
    EXPECT_TRUE(PumpUntil([&] {
        return geometry().find("Geometry: 600x400") != std::string::npos;
    })) << geometry();

    Shell("xdotool windowsize " + id + " 450 300");
    EXPECT_TRUE(PumpUntil([&] { return form.Width() == 450 * 15 && form.Height() == 300 * 15; }))
        << form.Width() << " x " << form.Height();
    EXPECT_EQ(form.txtLog().Width, form.ScaleWidth());
    EXPECT_EQ(form.txtLog().Height, form.ScaleHeight());
}

// Several lines logged while the window is open all reach it, with Windows-1252 bytes, in order.
TEST_F(DesktopWindowTest, FollowsEveryLogMsg) {
    velmorif::frmMain form;
    form.LogMsg("before\r\n");
    form.Visible(true);
    ASSERT_NE(FormAccess::DesktopWindow(form), nullptr);
    form.LogMsg("a");
    form.LogMsg("b");
    form.LogMsg("\r\n<Parit\xE4tsfehler> \x80\r\n");
    EXPECT_EQ(FormAccess::DesktopWindow(form)->DisplayedText(),
              "before\r\nab\r\n<Parit\xC3\xA4tsfehler> \xE2\x82\xAC\r\n");
}

// When txtLog drops its oldest lines to stay within its limit, the window drops the same.
TEST_F(DesktopWindowTest, DropsWhatTxtLogDrops) {
    velmorif::frmMain form;
    form.Visible(true);
    ASSERT_NE(FormAccess::DesktopWindow(form), nullptr);
    const std::string line = std::string(4000, '\xFC') + "\r\n";
    std::size_t logged = 0;
    for (int i = 0; logged <= velmorif::frmMain::kTxtLogLimit; ++i) {
        const std::string numbered = std::to_string(i) + line;
        form.LogMsg(numbered);
        logged += numbered.size();
    }
    ASSERT_LT(form.txtLog().Text.size(), logged) << "txtLog was expected to drop lines";
    EXPECT_EQ(FormAccess::DesktopWindow(form)->DisplayedText(),
              platform::Cp1252ToUtf8(form.txtLog().Text));
}

TEST(NoDisplayTest, ShowingChangesOnlyTheStateAndNeverLoadsTheToolkit) {
    if (ToolkitLoaded()) GTEST_SKIP() << "toolkit loaded by an earlier test of this process";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::vector<std::string> said;
    platform::SetDebugHandler([&](std::string_view text) { said.emplace_back(text); });

    velmorif::Interface current;
    velmorif::legacy::Interface legacy;
    current.DebugWindowsIsVisible(VARIANT_TRUE);
    legacy.DebugWindowsIsVisible(VARIANT_TRUE);
    current.DebugWindowsIsVisible(VARIANT_FALSE);
    current.DebugWindowsIsVisible(VARIANT_TRUE);
    platform::ThreadPump().WaitEvents(10);
    platform::SetDebugHandler(nullptr);

    EXPECT_TRUE(current.DebugWindow().Visible());
    EXPECT_TRUE(legacy.DebugWindow().Visible());
    EXPECT_EQ(FormAccess::DesktopWindow(current.DebugWindow()), nullptr);
    EXPECT_FALSE(ToolkitLoaded()) << ProcessMaps();
    ASSERT_EQ(said.size(), 1u) << "said once why";
    EXPECT_NE(said[0].find("no display"), std::string::npos) << said[0];
}

}  // namespace
