// velmor-register: enters the automation class of each library named into a registration file
// (or takes it out with --unregister) through the library's own entry points.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VelmorAuto.h"

namespace {

constexpr const char* kUsage =
    "usage: velmor-register [--unregister] [--file REGISTRATION] [--as TEXT] LIBRARY...\n"
    "\n"
    "Enters the class of each library into the registration file (default: the file named by\n"
    "VELMOR_CLASSES, else the installed one). --as gives the library path to write (for one\n"
    "library; relative paths are read from the registration file's folder); without it the\n"
    "library's absolute path is written.\n";

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    const char* file = nullptr;
    const char* as = nullptr;
    std::vector<const char*> libraries;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--unregister") {
            unregister = true;
        } else if ((a == "--file" || a == "--as") && i + 1 < argc) {
            (a == "--file" ? file : as) = argv[++i];
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fputs(kUsage, stderr);
            return 2;
        } else {
            libraries.push_back(argv[i]);
        }
    }
    if (libraries.empty() || (as && libraries.size() != 1)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    int failures = 0;
    for (const char* library : libraries) {
        void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "velmor-register: %s\n", dlerror());
            ++failures;
            continue;
        }
        VmError error{};
        int32_t r = 0;
        if (unregister) {
            auto fn = reinterpret_cast<decltype(&VmServer_Unregister)>(
                dlsym(handle, "VmServer_Unregister"));
            r = fn ? fn(file, &error) : -1;
        } else {
            auto fn =
                reinterpret_cast<decltype(&VmServer_Register)>(dlsym(handle, "VmServer_Register"));
            char* absolute = as ? nullptr : realpath(library, nullptr);
            r = fn ? fn(file, as ? as : absolute, &error) : -1;
            std::free(absolute);
        }
        if (r == -1) {
            std::fprintf(stderr, "velmor-register: %s offers no registration entry point\n",
                         library);
            ++failures;
        } else if (r != 0) {
            std::fprintf(stderr, "velmor-register: %s: %s (%d)\n", library, error.description,
                         static_cast<int>(error.number));
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
