// Loads the toolkit module on the first window shown on a display, and takes the toolkit's
// main loop into the thread's event pump.
#include "platform/native_window.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "window_module_abi.hpp"

#ifndef VELMOR_INSTALL_LIBDIR
#define VELMOR_INSTALL_LIBDIR "/usr/local/lib"
#endif

namespace platform {
namespace {

constexpr const char* kModuleFile = "libVelmorWindowGtk.so";

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// The private folder beside the library this code is linked into (an installation, wherever it
// moved), the library's own folder (the build tree), then the install's private folder.
std::vector<std::string> ModuleCandidates() {
    std::vector<std::string> paths;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&Cp1252ToUtf8), &self) != 0 && self.dli_fname != nullptr) {
        std::string own = self.dli_fname;
        const auto slash = own.rfind('/');
        if (slash != std::string::npos) {
            paths.push_back(own.substr(0, slash + 1) + "velmor/" + kModuleFile);
            paths.push_back(own.substr(0, slash + 1) + kModuleFile);
        }
    }
    paths.push_back(std::string(VELMOR_INSTALL_LIBDIR) + "/velmor/" + kModuleFile);
    return paths;
}

// The module stays loaded once loaded: a toolkit cannot be unloaded safely.
class ModuleLoader {
  public:
    /// The started module, or null with the reason in why.
    const VelmorWindowModule* Get(std::string& why) {
        std::lock_guard lock(mutex_);
        if (!tried_) {
            tried_ = true;
            Load();
        }
        if (module_ == nullptr) {
            why = failure_;
            return nullptr;
        }
        if (const char* refused = module_->start(); refused != nullptr) {
            why = refused;
            return nullptr;
        }
        return module_;
    }

    /// Says why no window appears, once per process.
    void SayOnce(const DebugChannel& channel, const std::string& why) {
        {
            std::lock_guard lock(mutex_);
            if (said_) return;
            said_ = true;
        }
        DebugOutput(channel, "Debug window stays off the screen: " + why + "\n");
    }

  private:
    void Load() {
        std::string errors;
        for (const std::string& path : ModuleCandidates()) {
            void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* e = ::dlerror();
                errors += errors.empty() ? "" : "; ";
                errors += e != nullptr ? e : path;
                continue;
            }
            auto entry = reinterpret_cast<VelmorWindowModuleEntry>(
                ::dlsym(handle, VELMOR_WINDOW_MODULE_ENTRY));
            const VelmorWindowModule* m = entry != nullptr ? entry() : nullptr;
            if (m == nullptr || m->abi != kVelmorWindowAbi) {
                errors += (errors.empty() ? "" : "; ") + path + ": not a matching window module";
                continue;
            }
            module_ = m;
            return;
        }
        failure_ = "cannot load the window module (" + errors + ")";
    }

    std::mutex mutex_;
    bool tried_ = false;
    bool said_ = false;
    const VelmorWindowModule* module_ = nullptr;
    std::string failure_;
};

ModuleLoader& Loader() {
    static ModuleLoader loader;
    return loader;
}

// The toolkit's main loop as one source of a pump; shared by the windows of a thread on it.
class ToolkitSource final : public EventSource {
  public:
    explicit ToolkitSource(const VelmorWindowModule& m) : m_(m) {}
    int PollFd() const override { return kNoPollFd; }
    int PreparePoll(std::vector<pollfd>& fds) override {
        const pollfd* mine = nullptr;
        int timeout = -1;
        const int n = m_.prepare(&mine, &timeout);
        // -1: the other library's source turns the loop in this pass.
        prepared_ = n >= 0;
        if (n > 0) fds.insert(fds.end(), mine, mine + n);
        return timeout;
    }
    bool CheckPoll(std::span<const pollfd> fds) override {
        if (!prepared_) return false;
        prepared_ = false;
        ready_ = m_.check(fds.data(), static_cast<int>(fds.size())) != 0;
        return ready_;
    }
    // Only after a check that found work: a pump that knows nothing of PreparePoll() (a test's
    // virtual pump) dispatches every source, and the loop must not turn out of order.
    void Dispatch() override {
        if (!ready_) return;
        ready_ = false;
        m_.dispatch();
    }

  private:
    const VelmorWindowModule& m_;
    bool prepared_ = false;
    bool ready_ = false;
};

struct PumpShare {
    EventPump* pump;
    std::unique_ptr<ToolkitSource> source;
    int windows;
};
// A window destroyed while its thread ends may outlive the list (an object the automation layer
// ends with its thread); a trivial flag stays readable until the thread is gone.
thread_local bool t_sharesGone = false;
struct Shares : std::vector<PumpShare> {
    Shares() = default;
    Shares(const Shares&) = delete;
    Shares& operator=(const Shares&) = delete;
    ~Shares() { t_sharesGone = true; }
};
thread_local Shares t_shares;

void JoinPump(EventPump& pump, const VelmorWindowModule& m) {
    for (PumpShare& s : t_shares) {
        if (s.pump == &pump) {
            ++s.windows;
            return;
        }
    }
    t_shares.push_back(PumpShare{&pump, std::make_unique<ToolkitSource>(m), 1});
    pump.AddSource(*t_shares.back().source);
}

void LeavePump(EventPump& pump) {
    if (t_sharesGone) return;
    for (auto it = t_shares.begin(); it != t_shares.end(); ++it) {
        if (it->pump != &pump || --it->windows > 0) continue;
        pump.RemoveSource(*it->source);
        t_shares.erase(it);
        return;
    }
}

class ModuleWindow final : public NativeWindow {
  public:
    ModuleWindow(const VelmorWindowModule& m, EventPump& pump, int width, int height,
                 NativeResizeHandler resized)
        : m_(m), pump_(pump), resized_(std::move(resized)) {
        handle_ = m_.create(width, height, &ModuleWindow::Resized, this);
        JoinPump(pump_, m_);
    }
    ~ModuleWindow() override {
        m_.destroy(handle_);
        LeavePump(pump_);
    }
    ModuleWindow(const ModuleWindow&) = delete;
    ModuleWindow& operator=(const ModuleWindow&) = delete;

    void SetCaption(std::string_view text) override {
        m_.set_caption(handle_, Cp1252ToUtf8(text).c_str());
    }
    void SetVisible(bool shown) override { m_.set_visible(handle_, shown ? 1 : 0); }
    void SetSize(int width, int height) override { m_.set_size(handle_, width, height); }
    void SetText(std::string_view text) override {
        const std::string utf8 = Cp1252ToUtf8(text);
        m_.set_text(handle_, utf8.data(), utf8.size());
    }
    void Append(std::size_t dropFront, std::string_view text) override {
        const std::string utf8 = Cp1252ToUtf8(text);
        m_.append(handle_, dropFront, utf8.data(), utf8.size());
    }
    std::string DisplayedText() const override {
        char* raw = m_.text(handle_);
        std::string out = raw != nullptr ? raw : "";
        m_.free_text(raw);
        return out;
    }
    unsigned long XWindowId() const override { return m_.x_window(handle_); }

  private:
    static void Resized(void* context, int width, int height) {
        auto* self = static_cast<ModuleWindow*>(context);
        if (self->resized_) self->resized_(width, height);
    }

    const VelmorWindowModule& m_;
    EventPump& pump_;
    NativeResizeHandler resized_;
    void* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<NativeWindow> OpenNativeWindow(EventPump& pump, const DebugChannel& channel,
                                               int width, int height, NativeResizeHandler resized) {
    ModuleLoader& loader = Loader();
    if (!HasDisplay()) {
        loader.SayOnce(channel, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
        return nullptr;
    }
    std::string why;
    const VelmorWindowModule* m = loader.Get(why);
    if (m == nullptr) {
        loader.SayOnce(channel, why);
        return nullptr;
    }
    return std::make_unique<ModuleWindow>(*m, pump, width, height, std::move(resized));
}

std::string Cp1252ToUtf8(std::string_view text) {
    // 0x80 to 0x9F; 0 marks the bytes the code page leaves undefined.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
    };
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        char32_t cp = byte;
        if (byte == 0) {
            cp = 0x2400;
        } else if (byte >= 0x80 && byte <= 0x9F && kHigh[byte - 0x80] != 0) {
            cp = kHigh[byte - 0x80];
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace platform
