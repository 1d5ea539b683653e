// The debug window drawn with GTK 3, behind the C table of window_module_abi.hpp. GTK runs on
// the thread that started it and its main loop turns only when that thread's event pump calls
// prepare, check and dispatch; the module starts no thread and runs no loop of its own.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <pthread.h>

#include <vector>

#include "window_module_abi.hpp"

namespace {

struct Window {
    GtkWidget* top = nullptr;
    GtkWidget* scroller = nullptr;
    GtkTextView* view = nullptr;
    GtkTextBuffer* buffer = nullptr;
    VelmorWindowResized resized = nullptr;
    void* context = nullptr;
    int lastWidth = -1;
    int lastHeight = -1;
};

bool g_started = false;
const char* g_failure = nullptr;
pthread_t g_owner{};
GMainContext* g_context = nullptr;
gint g_maxPriority = 0;
std::vector<GPollFD> g_gfds;
std::vector<pollfd> g_fds;
bool g_turnOpen = false;  // prepared and not yet checked

const char* Start() {
    if (g_started) {
        if (g_failure == nullptr && !pthread_equal(g_owner, pthread_self())) {
            return "the window toolkit already runs on another thread";
        }
        return g_failure;
    }
    g_started = true;
    g_owner = pthread_self();
    // A library must not change its host's locale (number formats, messages).
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        g_failure = "the window toolkit cannot open the display";
        return g_failure;
    }
    g_context = g_main_context_default();
    // Held for the life of the process: this thread alone turns the toolkit's loop.
    if (!g_main_context_acquire(g_context)) {
        g_failure = "the window toolkit's main loop is run by another thread";
    }
    return g_failure;
}

// No control box: no close, minimise or maximise button where the window manager honours it.
void OnRealize(GtkWidget* top, gpointer) {
    GdkWindow* w = gtk_widget_get_window(top);
    gdk_window_set_functions(w, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_RESIZE));
    gdk_window_set_decorations(
        w, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_RESIZEH));
}

// The library alone shows and hides the window; a close request from the desktop is refused.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) {
    return TRUE;
}

// The text area fills the window; the form hears of its new size.
void OnAllocate(GtkWidget*, GdkRectangle* area, gpointer data) {
    auto* win = static_cast<Window*>(data);
    if (area->width == win->lastWidth && area->height == win->lastHeight) return;
    win->lastWidth = area->width;
    win->lastHeight = area->height;
    if (win->resized != nullptr) win->resized(win->context, area->width, area->height);
}

void ScrollToEnd(Window* win) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(win->buffer, &end);
    gtk_text_buffer_place_cursor(win->buffer, &end);
    gtk_text_view_scroll_to_mark(win->view, gtk_text_buffer_get_insert(win->buffer), 0.0, TRUE, 0.0,
                                 1.0);
}

void* Create(int width, int height, VelmorWindowResized resized, void* context) {
    auto* win = new Window;
    win->resized = resized;
    win->context = context;
    win->top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win->top), width, height);
    gtk_window_set_deletable(GTK_WINDOW(win->top), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(win->top), GDK_WINDOW_TYPE_HINT_UTILITY);
    g_signal_connect(win->top, "realize", G_CALLBACK(OnRealize), nullptr);
    g_signal_connect(win->top, "delete-event", G_CALLBACK(OnDelete), nullptr);

    win->scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(win->scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_ALWAYS);
    // A scroll bar that is always there, as a text box has, not one shown on hover.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(win->scroller), FALSE);
    g_signal_connect(win->scroller, "size-allocate", G_CALLBACK(OnAllocate), win);

    GtkWidget* view = gtk_text_view_new();
    win->view = GTK_TEXT_VIEW(view);
    win->buffer = gtk_text_view_get_buffer(win->view);
    gtk_text_view_set_editable(win->view, FALSE);
    gtk_text_view_set_cursor_visible(win->view, TRUE);
    gtk_text_view_set_wrap_mode(win->view, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_monospace(win->view, TRUE);

    gtk_container_add(GTK_CONTAINER(win->scroller), view);
    gtk_container_add(GTK_CONTAINER(win->top), win->scroller);
    gtk_widget_show_all(win->scroller);
    return win;
}

void Destroy(void* window) {
    auto* win = static_cast<Window*>(window);
    win->resized = nullptr;
    gtk_widget_destroy(win->top);
    // The X server learns of it now, not at the next turn of the loop.
    gdk_display_flush(gdk_display_get_default());
    delete win;
}

void SetCaption(void* window, const char* text) {
    gtk_window_set_title(GTK_WINDOW(static_cast<Window*>(window)->top), text);
}

void SetVisible(void* window, int shown) {
    auto* win = static_cast<Window*>(window);
    if (shown != 0) {
        gtk_widget_show(win->top);
    } else {
        gtk_widget_hide(win->top);
    }
    gdk_display_flush(gdk_display_get_default());
}

void SetSize(void* window, int width, int height) {
    auto* win = static_cast<Window*>(window);
    gtk_window_set_default_size(GTK_WINDOW(win->top), width, height);
    gtk_window_resize(GTK_WINDOW(win->top), width, height);
}

void SetText(void* window, const char* text, std::size_t length) {
    auto* win = static_cast<Window*>(window);
    gtk_text_buffer_set_text(win->buffer, text, static_cast<gint>(length));
    ScrollToEnd(win);
}

void Append(void* window, std::size_t dropFront, const char* text, std::size_t length) {
    auto* win = static_cast<Window*>(window);
    if (dropFront > 0) {
        GtkTextIter start;
        GtkTextIter cut;
        gtk_text_buffer_get_start_iter(win->buffer, &start);
        gtk_text_buffer_get_iter_at_offset(win->buffer, &cut, static_cast<gint>(dropFront));
        gtk_text_buffer_delete(win->buffer, &start, &cut);
    }
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(win->buffer, &end);
    gtk_text_buffer_insert(win->buffer, &end, text, static_cast<gint>(length));
    ScrollToEnd(win);
}

char* Text(void* window) {
    auto* win = static_cast<Window*>(window);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(win->buffer, &start, &end);
    return gtk_text_buffer_get_text(win->buffer, &start, &end, TRUE);
}

void FreeText(char* text) {
    g_free(text);
}

unsigned long XWindow(void* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* w = gtk_widget_get_window(static_cast<Window*>(window)->top);
    if (w != nullptr && GDK_IS_X11_WINDOW(w)) return gdk_x11_window_get_xid(w);
#else
    (void)window;
#endif
    return 0;
}

int Prepare(const pollfd** fds, int* timeoutMs) {
    // Both libraries of a host may bring the loop to one pump: the first of a pass turns it.
    if (g_turnOpen) {
        *fds = nullptr;
        *timeoutMs = -1;
        return -1;
    }
    g_turnOpen = true;
    const gboolean ready = g_main_context_prepare(g_context, &g_maxPriority);
    if (g_gfds.empty()) g_gfds.resize(8);
    gint timeout = -1;
    gint n = g_main_context_query(g_context, g_maxPriority, &timeout, g_gfds.data(),
                                  static_cast<gint>(g_gfds.size()));
    if (static_cast<std::size_t>(n) > g_gfds.size()) {
        g_gfds.resize(static_cast<std::size_t>(n));
        n = g_main_context_query(g_context, g_maxPriority, &timeout, g_gfds.data(), n);
    }
    g_fds.clear();
    for (gint i = 0; i < n; ++i) {
        const GPollFD& g = g_gfds[static_cast<std::size_t>(i)];
        g_fds.push_back(pollfd{g.fd, static_cast<short>(g.events), 0});
    }
    *fds = g_fds.data();
    *timeoutMs = ready ? 0 : timeout;
    return n;
}

int Check(const pollfd* fds, int count) {
    g_turnOpen = false;
    // A nested turn may have replaced the module's arrays; check what this turn polled.
    std::vector<GPollFD> polled(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        polled[static_cast<std::size_t>(i)] = GPollFD{
            fds[i].fd, static_cast<gushort>(fds[i].events), static_cast<gushort>(fds[i].revents)};
    }
    return g_main_context_check(g_context, g_maxPriority, polled.data(), count) ? 1 : 0;
}

void Dispatch() {
    g_main_context_dispatch(g_context);
}

constexpr VelmorWindowModule kModule{
    kVelmorWindowAbi, Start, Create,   Destroy, SetCaption, SetVisible, SetSize,  SetText,
    Append,           Text,  FreeText, XWindow, Prepare,    Check,      Dispatch,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VelmorWindowModule* velmor_window_module() {
    return &kModule;
}
