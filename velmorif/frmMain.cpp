#include "velmorif/frmMain.hpp"

#include <algorithm>
#include <string>

#include "platform/debug_output.hpp"
#include "platform/event_pump.hpp"
#include "platform/native_window.hpp"

namespace velmorif {
namespace {

constexpr Long kTwipsPerPixel = 15;  // at 96 dots per inch
constexpr platform::DebugChannel kDebugChannel{"VELMORIF_DEBUG_OUTPUT", "VelmorIF"};

// Drops whole lines from the front of text once it exceeds the limit, down to at most
// kTxtLogTrimTo: trimming by a good piece at a time keeps a flood from moving megabytes for every
// line it adds. A single line longer than that is cut where it has to be.
void TrimToLimit(std::string& text) {
    if (text.size() <= frmMain::kTxtLogLimit) return;
    const std::size_t minCut = text.size() - frmMain::kTxtLogTrimTo;
    const std::size_t lineEnd = text.find('\n', minCut - 1);
    // Without a line break before the last line, the front of that line goes.
    const bool lineFound = lineEnd != std::string::npos && lineEnd + 1 < text.size();
    text.erase(0, lineFound ? lineEnd + 1 : minCut);
}

}  // namespace

frmMain::frmMain(platform::EventPump* pump) : pump_(pump) {}

frmMain::~frmMain() = default;

void frmMain::Caption(const std::string& text) {
    caption_ = text;
    if (desktop_) desktop_->SetCaption(caption_);
}

void frmMain::Visible(bool shown) {
    visible_ = shown;
    if (shown && !desktop_) OpenDesktopWindow();
    if (desktop_) desktop_->SetVisible(shown);
    if (shown && !everShown_) {
        everShown_ = true;
        Form_Resize();
    }
}

void frmMain::Resize(Long width, Long height) {
    width_ = std::max<Long>(width, 0);
    height_ = std::max<Long>(height, 0);
    Form_Resize();
    if (desktop_) desktop_->SetSize(width_ / kTwipsPerPixel, height_ / kTwipsPerPixel);
}

void frmMain::OpenDesktopWindow() {
    desktop_ = platform::OpenNativeWindow(
        pump_ != nullptr ? *pump_ : platform::ThreadPump(), kDebugChannel, width_ / kTwipsPerPixel,
        height_ / kTwipsPerPixel, [this](int width, int height) { DesktopResized(width, height); });
    if (!desktop_) return;
    desktop_->SetCaption(caption_);
    desktop_->SetText(txtLog_.Text);
}

// The user or the window manager resized the window: the form takes the new size.
void frmMain::DesktopResized(int width, int height) {
    width_ = static_cast<Long>(width) * kTwipsPerPixel;
    height_ = static_cast<Long>(height) * kTwipsPerPixel;
    Form_Resize();
}

// The window shows what txtLog holds; when txtLog dropped text from its front to make room,
// the window drops as much.
void frmMain::MirrorLogMsg(std::size_t sizeBefore, std::size_t added) {
    if (!desktop_) return;
    const std::string& text = txtLog_.Text;
    if (added <= text.size() && text.size() - added <= sizeBefore) {
        desktop_->Append(sizeBefore - (text.size() - added),
                         std::string_view(text).substr(text.size() - added));
    } else {
        desktop_->SetText(text);
    }
}

void frmMain::Form_Resize() {
    txtLog_.Left = 0;
    txtLog_.Top = 0;
    txtLog_.Width = ScaleWidth();
    txtLog_.Height = ScaleHeight();
}

void frmMain::LogMsg(const std::string& text) {
    const std::size_t sizeBefore = txtLog_.Text.size();
    txtLog_.Text += text;
    TrimToLimit(txtLog_.Text);
    // A text box clamps the selection to its text: the caret ends up after the last character.
    const auto length = static_cast<Long>(std::min<std::size_t>(txtLog_.Text.size(), 0x7FFFFFFF));
    txtLog_.SelStart = length;
    txtLog_.SelLength = 0;
    MirrorLogMsg(sizeBefore, text.size());
}

}  // namespace velmorif
