#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "velmorif/export.hpp"
#include "velmorif/types.hpp"

namespace platform {
class EventPump;
class NativeWindow;
}  // namespace platform

namespace velmorif {

/// The debug window of one Interface object, kept without a display: a form with a caption,
/// a visibility flag and no control box, holding the multi-line text box txtLog. Hosts read it
/// through Interface::DebugWindow() to show or save the trace themselves. Sizes are in twips
/// (1/1440 inch). Touched only on the thread of its object. On a desktop, showing it also opens
/// a real window that mirrors this state (15 twips to the pixel), its events run by the pump.
class VELMORIF_API frmMain {
  public:
    /// The text box: its text and selection, position and size.
    struct TextBox {
        std::string Text;
        Long SelStart = 0;
        Long SelLength = 0;
        Long Left = 0;
        Long Top = 0;
        Long Width = 5355;
        Long Height = 4095;
        bool MultiLine = true;
        bool VerticalScrollBar = true;
    };

    /// A loaded, hidden form: caption "VelmorIF", 5400 x 4125 twips, empty txtLog. A desktop
    /// window takes its events from pump, or from the thread's pump when that is null.
    explicit frmMain(platform::EventPump* pump = nullptr);
    ~frmMain();
    frmMain(const frmMain&) = delete;
    frmMain& operator=(const frmMain&) = delete;

    /// The caption: "VelmorIF", or "COM n" once a port has been opened.
    const std::string& Caption() const { return caption_; }
    void Caption(const std::string& text);

    /// Whether the window is shown. Showing it for the first time raises a resize, as a
    /// window does when it first appears.
    bool Visible() const { return visible_; }
    void Visible(bool shown);

    /// Always false: no system menu, no minimise, maximise or close buttons.
    bool ControlBox() const { return false; }

    /// Outer size in twips.
    Long Width() const { return width_; }
    Long Height() const { return height_; }
    /// Inner size in twips (the form draws no frame here, so it equals the outer size).
    Long ScaleWidth() const { return width_; }
    Long ScaleHeight() const { return height_; }

    /// Resizes the window; txtLog is moved to 0,0 and covers the whole inner area.
    void Resize(Long width, Long height);

    /// The text box txtLog.
    const TextBox& txtLog() const { return txtLog_; }

    /// txtLog is a view for people and keeps only the recent trace: once its text grows beyond
    /// kTxtLogLimit (4 MiB), whole lines are dropped from its start until at most kTxtLogTrimTo
    /// remain (a last line longer than that loses its front). The histories of Interface
    /// (lastInput, lastOutput) are not cut.
    static constexpr std::size_t kTxtLogLimit = std::size_t{4} << 20;
    static constexpr std::size_t kTxtLogTrimTo = kTxtLogLimit - (kTxtLogLimit >> 3);

    /// Appends text to txtLog (no line break added), keeps it within kTxtLogLimit and puts the
    /// caret at its very end.
    void LogMsg(const std::string& text);

  private:
    // Tests look at the desktop window from inside the library (form_access.hpp).
    friend struct FormAccess;

    void Form_Resize();
    void OpenDesktopWindow();
    void MirrorLogMsg(std::size_t sizeBefore, std::size_t added);
    void DesktopResized(int width, int height);

    std::string caption_ = "VelmorIF";
    bool visible_ = false;
    bool everShown_ = false;
    Long width_ = 5400;
    Long height_ = 4125;
    TextBox txtLog_;
    platform::EventPump* pump_;
    std::unique_ptr<platform::NativeWindow> desktop_;
};

}  // namespace velmorif
