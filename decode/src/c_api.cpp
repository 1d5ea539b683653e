// The C exports: each renders a reading into the caller's buffer. No exception leaves them.
#include <cstring>
#include <new>
#include <string>

#include "VelmorDecode.h"
#include "velmordecode/iec62056.hpp"
#include "velmordecode/mbus.hpp"

namespace {

bool format_known(int format) {
    return format == VELMOR_DECODE_TEXT || format == VELMOR_DECODE_JSON;
}

long deliver(const std::string& text, char* out, size_t cap) {
    if (out != nullptr && cap > 0) {
        const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return static_cast<long>(text.size());
}

template <typename Reading>
long render(const Reading& r, int format, char* out, size_t cap, int* errors) {
    if (errors) *errors = static_cast<int>(r.errors.size());
    return deliver(
        format == VELMOR_DECODE_JSON ? velmordecode::to_json(r) : velmordecode::to_text(r), out,
        cap);
}

// Out of memory is the one failure left; it reads as a bad call rather than crossing into C.
template <typename F>
long guarded(F f) noexcept {
    try {
        return f();
    } catch (...) {
        return -1;
    }
}

}  // namespace

extern "C" {

long VelmorDecode_MbusFrame(const unsigned char* frame, size_t length, int format, char* out,
                            size_t cap, int* errors) {
    if ((frame == nullptr && length > 0) || !format_known(format) || (out == nullptr && cap > 0))
        return -1;
    return guarded([&] {
        return render(velmordecode::decode_mbus_frame(frame, length), format, out, cap, errors);
    });
}

long VelmorDecode_MbusUserData(int c, int a, int ci, const unsigned char* data, size_t length,
                               int format, char* out, size_t cap, int* errors) {
    if ((data == nullptr && length > 0) || !format_known(format) || (out == nullptr && cap > 0))
        return -1;
    return guarded([&] {
        return render(velmordecode::decode_mbus_user_data(c, a, ci, data, length), format, out, cap,
                      errors);
    });
}

long VelmorDecode_ReadOut(const char* text, size_t length, int options, int format, char* out,
                          size_t cap, int* errors) {
    if ((text == nullptr && length > 0) || !format_known(format) || (out == nullptr && cap > 0) ||
        (options & ~VELMOR_DECODE_ETX_REMOVED) != 0)
        return -1;
    return guarded([&] {
        return render(velmordecode::decode_read_out(std::string_view(text ? text : "", length),
                                                    (options & VELMOR_DECODE_ETX_REMOVED) != 0),
                      format, out, cap, errors);
    });
}

const char* VelmorDecode_Version(void) {
    return VELMOR_DECODE_VERSION;
}
}
