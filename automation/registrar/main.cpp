// velmor-register: enters the automation class of each library named into a registration file
// (or takes it out with --unregister) through the library's own entry points.

#include <dlfcn.h>
#include <getopt.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VelmorAuto.h"

namespace {

// Command-line registration of automation libraries: main parses the options, then handles each
// library in turn, so one that fails is counted and the rest are still processed. A library writes
// or removes its own entry through its exported functions; this program only picks the
// registration file and the library path to record. When neither --file nor VELMOR_CLASSES picks
// the file, the class identifier is learned from a trial registration (ProgidOf) and turned into a
// drop-in path by DropInFolder and DropInName. Unregistering then also deletes the drop-in file
// once EmptyRegistration finds no entry left in it.
constexpr const char* kProgram = "velmor-register";

constexpr const char* kUsage =
    "usage: velmor-register [--unregister] [--file REGISTRATION] [--as TEXT] LIBRARY...\n"
    "\n"
    "Enters the class of each library into the registration. Without --file: the file named\n"
    "by VELMOR_CLASSES, else PROGID.conf (lower case) in this installation's drop-in folder,\n"
    "PREFIX/etc/velmor/classes.d (/etc/velmor/classes.d for /usr), which hosts read after the\n"
    "packaged share/velmor/classes.conf; the packaged file is changed only when --file names\n"
    "it. --as gives the library path to write (for one\n"
    "library; relative paths are read from the registration file's folder); without it the\n"
    "library's absolute path under its soname (libX.so.1, which an upgrade keeps) is written.\n"
    "\n"
    "  -u, --unregister        take the classes out instead (a drop-in file left empty goes)\n"
    "  -f, --file REGISTRATION the registration file to change\n"
    "  -a, --as TEXT           the library path written for the one library named\n"
    "  -h, --help              this text\n"
    "  -V, --version           the program's version\n";

namespace fs = std::filesystem;

#ifndef VMREG_PREFIX_FROM_BINDIR
// Path from the program's folder up to the prefix; a build with a deeper program folder can define
// its own.
#define VMREG_PREFIX_FROM_BINDIR ".."
#endif

// The drop-in folder of the installation this program belongs to: the loader of the same
// installation reads it (the rule of automation/src/registration.cpp, seen from bin/).
std::string DropInFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Normalizing is purely textual and can leave a trailing slash, which the loop strips so the
    // comparison below matches: /usr/bin/.. becomes /usr/ and then /usr, giving /etc, while
    // /opt/x/bin gives /opt/x/etc. The size test keeps a bare / intact.
    std::string prefix =
        (self.parent_path() / VMREG_PREFIX_FROM_BINDIR).lexically_normal().string();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    const std::string etc = (prefix == "/" || prefix == "/usr") ? "/etc" : prefix + "/etc";
    return etc + "/velmor/classes.d";
}

// Lower-casing gives one file per identifier whatever its case. Other characters, a slash
// included, become underscores, so the name stays a single path component: "Acme.App/2" gives
// "acme.app_2.conf".
std::string DropInName(const std::string& progid) {
    std::string name;
    for (char c : progid) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : plain ? c : '_';
    }
    return name + ".conf";
}

// The soname the library was linked with (DT_SONAME), or empty.
std::string SonameOf(const link_map* map) {
    const auto base = static_cast<ElfW(Addr)>(map->l_addr);
    ElfW(Addr) strtab = 0;
    ElfW(Xword) strsz = 0;
    const ElfW(Dyn)* soname = nullptr;
    for (const ElfW(Dyn)* d = map->l_ld; d && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_STRSZ) strsz = d->d_un.d_val;
        if (d->d_tag == DT_SONAME) soname = d;
    }
    if (!strtab || !soname || soname->d_un.d_val >= strsz) return {};
    // The dynamic linker adds the load address to the entry in place on most machines, not on
    // all; an entry left as linked lies below the load address.
    if (strtab < base) strtab += base;
    const char* text = reinterpret_cast<const char*>(strtab) + soname->d_un.d_val;
    return {text, strnlen(text, strsz - soname->d_un.d_val)};
}

// The path a registration names for a loaded library: its real folder and its soname, which
// stays as an upgrade replaces the versioned file (libX.so.1.2.0) behind it. The real file
// when the folder has no soname link to it. Empty when the file cannot be found.
std::string RegisteredPath(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
    char* real = realpath(map->l_name, nullptr);
    if (!real) return {};
    const fs::path file = real;
    std::free(real);
    const std::string soname = SonameOf(map);
    if (!soname.empty() && soname.find('/') == std::string::npos) {
        const fs::path named = file.parent_path() / soname;
        std::error_code ec;
        if (fs::equivalent(named, file, ec)) return named.string();
    }
    return file.string();
}

using RegisterFn = decltype(&VmServer_Register);

// The identifier a library registers under: it enters itself into a scratch file.
std::string ProgidOf(RegisterFn reg, VmError* error) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char scratch[] = "/tmp/velmor-register-XXXXXX";
    if (!::mkdtemp(scratch)) return {};
    const std::string file = std::string(scratch) + "/classes.conf";
    std::string progid;
    // The first whitespace-delimited word of the written file is taken as the identifier; "-"
    // merely fills the library path argument. If reg fails, the result stays empty and error keeps
    // the library's reason for the caller.
    if (reg(file.c_str(), "-", error) == 0) std::ifstream(file) >> progid;
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return progid;
}

// True when nothing but blanks and # comments remains, so a file holding only "# note" counts as
// empty.
bool EmptyRegistration(const std::string& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") != std::string::npos) return false;
    }
    return true;
}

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
        auto reg = reinterpret_cast<RegisterFn>(dlsym(handle, "VmServer_Register"));
        auto unreg =
            reinterpret_cast<decltype(&VmServer_Unregister)>(dlsym(handle, "VmServer_Unregister"));
        // The packaged registration belongs to the package manager: without a file named,
        // the class goes into a drop-in file of its own.
        std::string target = file ? file : "";
        const char* classes = std::getenv("VELMOR_CLASSES");
        const bool dropIn = !file && !(classes && *classes) && reg && unreg;
        if (dropIn) {
            const std::string progid = ProgidOf(reg, &error);
            if (progid.empty()) {
                std::fprintf(stderr, "velmor-register: %s: %s\n", library,
                             *error.description ? error.description : "no class identifier");
                ++failures;
                dlclose(handle);
                continue;
            }
            target = DropInFolder() + "/" + DropInName(progid);
            std::error_code ec;
            if (!unregister) fs::create_directories(DropInFolder(), ec);
        }
        const char* path = target.empty() ? nullptr : target.c_str();
        if (unregister && dropIn && !fs::exists(target)) {
            r = 0;  // the class has no drop-in file: nothing to take out
        } else if (unregister) {
            r = unreg ? unreg(path, &error) : -1;
            if (r == 0 && dropIn && fs::exists(target) && EmptyRegistration(target)) {
                fs::remove(target);
            }
        } else {
            const std::string found = as ? std::string() : RegisteredPath(handle);
            const char* named = as ? as : found.empty() ? nullptr : found.c_str();
            r = reg ? reg(path, named, &error) : -1;
            if (r == 0 && dropIn) std::printf("%s\n", target.c_str());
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
