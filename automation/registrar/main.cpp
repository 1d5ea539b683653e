// velmor-register: enters the automation class of each library named into a registration file
// (or takes it out with --unregister) through the library's own entry points.

#include <dlfcn.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VelmorAuto.h"

namespace {

constexpr const char* kProgram = "velmor-register";

constexpr const char* kUsage =
    "usage: velmor-register [--unregister] [--file REGISTRATION] [--as TEXT] LIBRARY...\n"
    "\n"
    "Enters the class of each library into the registration file (default: the file named by\n"
    "VELMOR_CLASSES, else the installed one). --as gives the library path to write (for one\n"
    "library; relative paths are read from the registration file's folder); without it the\n"
    "library's absolute path is written.\n"
    "\n"
    "  -u, --unregister        take the classes out instead\n"
    "  -f, --file REGISTRATION the registration file to change\n"
    "  -a, --as TEXT           the library path written for the one library named\n"
    "  -h, --help              this text\n"
    "  -V, --version           the program's version\n";

// A usage error: one line with the reason, status 2.
int Usage(const std::string& reason) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", kProgram, reason.c_str(), kProgram);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    const char* file = nullptr;
    const char* as = nullptr;
    static const option kOptions[] = {
        {"unregister", no_argument, nullptr, 'u'}, {"file", required_argument, nullptr, 'f'},
        {"as", required_argument, nullptr, 'a'},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},    {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "+:uf:a:hV", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 'u':
                unregister = true;
                break;
            case 'f':
                file = optarg;
                break;
            case 'a':
                as = optarg;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'V':
                std::printf("%s %s\n", kProgram, VELMOR_VERSION);
                return 0;
            case ':':
                return Usage(std::string(argv[optind - 1]) + " needs a value");
            default:
                return Usage("unknown option " + std::string(argv[optind - 1]));
        }
    }
    std::vector<const char*> libraries(argv + optind, argv + argc);
    if (libraries.empty()) return Usage("no library named");
    if (as && libraries.size() != 1) return Usage("--as takes exactly one library");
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
