#pragma once

// What tests and benchmarks see of a debug window beyond what hosts see. Internal.

#include "velmorif/frmMain.hpp"

namespace velmorif {

struct FormAccess {
    /// The desktop window showing the form, or null while none is open (no display, or never
    /// shown).
    static const platform::NativeWindow* DesktopWindow(const frmMain& form) {
        return form.desktop_.get();
    }
};

}  // namespace velmorif
