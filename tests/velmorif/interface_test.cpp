// Creation, destruction, property procedures and the debug window of Interface.
#include "velmorif/Interface.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "meter_rig.hpp"
#include "velmorif/frmMain.hpp"

namespace {

using velmorif::Interface;
using velmorif::VARIANT_FALSE;
using velmorif::VARIANT_TRUE;
using velmorif_test::MeterTest;
using velmorif_test::Rig;
using Kind = test_support::LineEvent::Kind;

using InterfaceTest = MeterTest;

// The window gets its creation line although the log file stays empty, so the two outputs are
// checked separately. The caption is the one before any PortInit, which replaces it with the port
// name.
TEST_F(InterfaceTest, NewObjectHasTheInitialStateAndAHiddenWindow) {
    Interface& obj = Make();
    EXPECT_EQ(obj.CommPortNr(), 0);
    EXPECT_EQ(obj.PortSetting(), "2400,n,8,1");
    EXPECT_EQ(obj.TimeOfLastCommand(), 0);
    EXPECT_EQ(obj.lastInput(), "");
    EXPECT_EQ(obj.lastOutput(), "");
    EXPECT_EQ(obj.GetLastErrorDesc(), "");

    const velmorif::frmMain& form = obj.DebugWindow();
    EXPECT_EQ(form.Caption(), "VelmorIF");
    EXPECT_FALSE(form.Visible());
    EXPECT_FALSE(form.ControlBox());
    EXPECT_EQ(form.Width(), 5400);
    EXPECT_EQ(form.Height(), 4125);
    EXPECT_EQ(form.txtLog().Width, 5355);
    EXPECT_EQ(form.txtLog().Height, 4095);
    // One line: the date and time of creation.
    EXPECT_TRUE(
        std::regex_match(form.txtLog().Text, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\r\n)")))
        << form.txtLog().Text;
    // Nothing is opened, and nothing reaches the log file.
    EXPECT_FALSE(rig_.line.IsOpen());
    EXPECT_EQ(log_.Raw(), "");
}

// The property and the open line may disagree: after the assignment it reads 4 while the line is
// still open on port 3.
TEST_F(InterfaceTest, CommPortNrIsOnlyStoredUntilPortInit) {
    Interface& obj = MakeOpen(3);
    obj.CommPortNr(4);
    EXPECT_EQ(obj.CommPortNr(), 4);
    EXPECT_EQ(rig_.line.OpenedPort(), 3);
    EXPECT_TRUE(rig_.line.IsOpen());
}

// A rejected text raises error 380 at the assignment, not later in PortInit, and the last valid
// setting stays in force.
TEST_F(InterfaceTest, PortSettingIsValidatedByTheSerialControl) {
    Interface& obj = Make();
    obj.PortSetting("9600,e,7,2");
    EXPECT_EQ(obj.PortSetting(), "9600,e,7,2");
    try {
        obj.PortSetting("fast please");
        FAIL() << "accepted a bad settings text";
    } catch (const velmorif::Error& e) {
        EXPECT_EQ(e.Number(), 380);
    }
    EXPECT_EQ(obj.PortSetting(), "9600,e,7,2");
}

// Assigning replaces the whole history. After assigning an empty text, one exchange leaves exactly
// its own request and reply, with nothing of the old text before them.
TEST_F(InterfaceTest, HistoriesCanBeReplacedAndStartAfresh) {
    Interface& obj = MakeOpen();
    obj.lastInput("old");
    obj.lastOutput("older");
    EXPECT_EQ(obj.lastInput(), "old");
    EXPECT_EQ(obj.lastOutput(), "older");
    obj.lastInput("");
    obj.lastOutput("");
    Reply(std::string("SR\x05\x01\r", 5));
    ASSERT_EQ(obj.SendCmd(std::string(1, '\x03')), 1);
    EXPECT_EQ(obj.lastInput(), std::string("SW\x05\x03\r", 5));
    EXPECT_EQ(obj.lastOutput(), std::string("SR\x05\x01\r", 5));
}

TEST_F(InterfaceTest, DestroyingClosesAnOpenPortAndSendsNothing) {
    MakeOpen();
    // Drops the events of opening the port, so that the single Close counted below can come from
    // the destructor alone. A farewell command would show up as a second event.
    rig_.line.ClearEvents();
    obj_.reset();
    EXPECT_FALSE(rig_.line.IsOpen());
    ASSERT_EQ(rig_.line.Events().size(), 1u);
    EXPECT_EQ(rig_.line.Events()[0].kind, Kind::Close);
    EXPECT_EQ(log_.Raw(), "");
}

TEST_F(InterfaceTest, DestroyingWithAClosedPortTouchesNothing) {
    Make();
    obj_.reset();
    EXPECT_TRUE(rig_.line.Events().empty());
}

TEST(InterfaceObjects, TwoObjectsHoldTwoPortsAndSeparateWindows) {
    // The rigs are declared before the objects and so are destroyed after them. The destructor
    // still closes its port through the line that Env() points to.
    Rig a, b;
    Interface first(a.Env()), second(b.Env());
    first.CommPortNr(3);
    second.CommPortNr(4);
    EXPECT_EQ(first.PortInit(), 1);
    EXPECT_EQ(second.PortInit(), 1);
    EXPECT_TRUE(a.line.IsOpen());
    EXPECT_TRUE(b.line.IsOpen());
    EXPECT_EQ(first.DebugWindow().Caption(), "COM 3");
    EXPECT_EQ(second.DebugWindow().Caption(), "COM 4");
}

TEST_F(InterfaceTest, DebugWindowIsShownAndHidden) {
    Interface& obj = Make();
    obj.DebugWindowsIsVisible(VARIANT_TRUE);
    EXPECT_TRUE(obj.DebugWindow().Visible());
    obj.DebugWindowsIsVisible(VARIANT_FALSE);
    EXPECT_FALSE(obj.DebugWindow().Visible());
}

// Showing the form is enough to fit the text box to the inner area; before that it has its design
// size. Resize then has to move it to the origin and stretch it again.
TEST(DebugWindow, TextBoxCoversTheInnerAreaOnceShownAndAfterEveryResize) {
    velmorif::frmMain form;
    form.Visible(true);
    EXPECT_EQ(form.txtLog().Width, form.ScaleWidth());
    EXPECT_EQ(form.txtLog().Height, form.ScaleHeight());
    form.Resize(9000, 7000);
    EXPECT_EQ(form.txtLog().Left, 0);
    EXPECT_EQ(form.txtLog().Top, 0);
    EXPECT_EQ(form.txtLog().Width, 9000);
    EXPECT_EQ(form.txtLog().Height, 7000);
}

TEST(DebugWindow, LogMsgAppendsWithoutLineBreakAndKeepsTheCaretAtTheEnd) {
    velmorif::frmMain form;
    form.LogMsg("a");
    form.LogMsg("b");
    EXPECT_EQ(form.txtLog().Text, "ab");
    EXPECT_EQ(form.txtLog().SelStart, 2);
    // A selection length of 0 makes SelStart a plain caret, here at 2, the length of "ab".
    EXPECT_EQ(form.txtLog().SelLength, 0);
}

TEST(DebugWindow, TextKeepsItsLastLinesWithinTheLimit) {
    velmorif::frmMain form;
    const std::string line = "empfangen: 53 52 05 01 0D \r\n";  // 28 characters
    // The division rounds down, so one more line is the smallest count that exceeds the limit.
    // With a limit of 280 it would be 280 / 28 + 1 = 11 lines or 308 characters. Trimming
    // therefore happens on the last append of the loop.
    const std::size_t lines = velmorif::frmMain::kTxtLogLimit / line.size() + 1;
    for (std::size_t i = 0; i < lines; ++i) form.LogMsg(line);
    const std::string& text = form.txtLog().Text;
    // Whole lines went from the front: the text is still made of whole lines only.
    EXPECT_LE(text.size(), velmorif::frmMain::kTxtLogLimit);
    // Trimming aims at kTxtLogTrimTo and then drops the rest of a line it cut into, which may cost
    // up to one line more.
    EXPECT_GE(text.size(), velmorif::frmMain::kTxtLogTrimTo - line.size());
    // A remainder of 0, together with an intact first line, shows that no partial line was left at
    // the front.
    EXPECT_EQ(text.size() % line.size(), 0u);
    EXPECT_EQ(text.substr(0, line.size()), line);
    EXPECT_EQ(form.txtLog().SelStart, static_cast<velmorif::Long>(text.size()));
    form.LogMsg("last");
    // The reference follows the live text box, so it sees the append made after it was taken.
    EXPECT_EQ(text.substr(text.size() - 4), "last");
}

// The tail that is kept has its only line break at the very end, so there is no later line to
// start from. The cut is then made by size alone and the result is exactly kTxtLogTrimTo
// characters long.
TEST(DebugWindow, ALineLongerThanTheLimitKeepsItsEnd) {
    velmorif::frmMain form;
    form.LogMsg("first\r\n");
    form.LogMsg(std::string(velmorif::frmMain::kTxtLogLimit, 'x') + "end\r\n");
    const std::string& text = form.txtLog().Text;
    EXPECT_EQ(text.size(), velmorif::frmMain::kTxtLogTrimTo);
    EXPECT_EQ(text.substr(text.size() - 5), "end\r\n");
    EXPECT_EQ(text.find("first"), std::string::npos);
}

// The setter accepts 40000 without complaint; PortInit reports the problem as result 6 instead of
// throwing. The later success does not clear the description, so a text in GetLastErrorDesc says
// nothing about whether the latest call failed.
TEST_F(InterfaceTest, GetLastErrorDescKeepsTheLastCaughtErrorThroughSuccesses) {
    Interface& obj = Make();
    obj.CommPortNr(40000);
    EXPECT_EQ(obj.PortInit(), 6);
    const std::string desc = obj.GetLastErrorDesc();
    EXPECT_NE(desc, "");
    obj.CommPortNr(3);
    EXPECT_EQ(obj.PortInit(), 1);
    EXPECT_EQ(obj.GetLastErrorDesc(), desc);
}

}  // namespace
