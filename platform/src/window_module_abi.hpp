#pragma once

// The C interface between the libraries and the toolkit module they load with dlopen(). Plain
// C so the module and the library need not agree on anything but this table. Texts are UTF-8.

#include <poll.h>

#include <cstddef>
#include <cstdint>

extern "C" {

/// Raised by the module when the user or window manager resized a window (inner size, pixels).
typedef void (*VelmorWindowResized)(void* context, int width, int height);

struct VelmorWindowModule {
    /// kVelmorWindowAbi of the module; the library refuses any other.
    std::uint32_t abi;
    /// Starts the toolkit on the calling thread, which then owns every window. Returns null on
    /// success, else why it cannot (a static text). Only the first call starts anything.
    const char* (*start)(void);
    void* (*create)(int width, int height, VelmorWindowResized resized, void* context);
    void (*destroy)(void* window);
    void (*set_caption)(void* window, const char* text);
    void (*set_visible)(void* window, int shown);
    void (*set_size)(void* window, int width, int height);
    void (*set_text)(void* window, const char* text, std::size_t length);
    void (*append)(void* window, std::size_t drop_front, const char* text, std::size_t length);
    /// Text of the window's text area; a g_malloc'ed buffer the caller frees with free_text.
    char* (*text)(void* window);
    void (*free_text)(char* text);
    unsigned long (*x_window)(void* window);

    /// One turn of the toolkit's main loop, split around the caller's poll(). prepare returns
    /// the descriptors to watch (valid until the next prepare) and the longest sleep (-1 none),
    /// or -1 when the loop is already prepared in this pass (then no check follows); check
    /// takes them back with their revents and tells whether dispatch has work; dispatch runs
    /// the ready handlers. All three on the thread that started the toolkit.
    int (*prepare)(const struct pollfd** fds, int* timeout_ms);
    int (*check)(const struct pollfd* fds, int count);
    void (*dispatch)(void);
};

constexpr std::uint32_t kVelmorWindowAbi = 1;

/// The module's one export.
typedef const VelmorWindowModule* (*VelmorWindowModuleEntry)(void);
#define VELMOR_WINDOW_MODULE_ENTRY "velmor_window_module"
}
