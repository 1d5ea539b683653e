#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/debug_output.hpp"
#include "platform/event_pump.hpp"

namespace platform {

/// A window on the desktop that shows a form: a caption, no control box, and one read-only
/// multi-line text area with a vertical scroll bar filling it. Texts are Windows-1252 bytes, as
/// the form keeps them. Touched only on the thread that opened it; its toolkit's events run
/// inside that thread's event pump, never on a thread of their own. Closed when destroyed.
class NativeWindow {
  public:
    virtual ~NativeWindow() = default;
    virtual void SetCaption(std::string_view text) = 0;
    virtual void SetVisible(bool shown) = 0;
    /// Inner size in pixels.
    virtual void SetSize(int width, int height) = 0;
    /// Replaces the whole text; caret and view go to the end.
    virtual void SetText(std::string_view text) = 0;
    /// Drops the first `dropFront` characters, appends text; caret and view go to the end.
    virtual void Append(std::size_t dropFront, std::string_view text) = 0;

    /// What the text area holds, as UTF-8 (for tests).
    virtual std::string DisplayedText() const = 0;
    /// The window's X11 window id, 0 where there is none (for tests).
    virtual unsigned long XWindowId() const = 0;
};

/// Called with the new inner size in pixels when the user or the window manager resized the
/// window. Runs inside the event pump.
using NativeResizeHandler = std::function<void(int width, int height)>;

/// Opens a hidden desktop window of the given inner size in pixels, with its toolkit's events
/// taken into `pump`. The toolkit module (libVelmorWindowGtk.so) is loaded at the first call and
/// looked up beside the library, then in the install's library folder. Returns null, and says
/// why once per process on `channel`, when there is no display (neither DISPLAY nor
/// WAYLAND_DISPLAY), the module or its toolkit is missing or cannot start, or the toolkit
/// already runs on another thread. Nothing is loaded without a display.
std::unique_ptr<NativeWindow> OpenNativeWindow(EventPump& pump, const DebugChannel& channel,
                                               int width, int height, NativeResizeHandler resized);

/// Windows-1252 bytes as UTF-8. The five bytes the code page leaves undefined map to the C1
/// controls of the same value, as the system conversion does; NUL, which a text area cannot
/// hold, shows as the symbol U+2400.
std::string Cp1252ToUtf8(std::string_view text);

}  // namespace platform
