// Reading and writing the class registration file.
#include "automation/registration.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "automation/errors.hpp"

#ifndef VMAUTO_REGISTRATION_FROM_LIBDIR
#define VMAUTO_REGISTRATION_FROM_LIBDIR "../share/velmor/classes.conf"
#endif

namespace automation {
namespace {

std::string Folder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string OwnLibraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnLibraryPath), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

std::string RegistrationPath() {
    if (const char* env = std::getenv("VELMOR_CLASSES"); env && *env) return env;
    return Folder(OwnLibraryPath()) + "/" + VMAUTO_REGISTRATION_FROM_LIBDIR;
}

std::vector<Registration> ReadRegistrations(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        Raise(errnum::CannotCreate, "class registration " + path + ": " + std::strerror(errno));
    }
    std::vector<Registration> out;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (const auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
        std::istringstream fields(text);
        Registration r;
        std::string extra;
        if (!(fields >> r.progid)) continue;
        if (!(fields >> r.clsid >> r.library) || (fields >> extra)) {
            Raise(errnum::CannotCreate, "class registration " + path + " line " +
                                            std::to_string(number) +
                                            ": expected \"ProgID CLSID library\"");
        }
        // A bare file name is searched as the dynamic linker searches; other relative paths
        // start at the registration's folder.
        if (r.library.front() != '/' && r.library.find('/') != std::string::npos) {
            r.library = Folder(path) + "/" + r.library;
        }
        r.line = number;
        out.push_back(std::move(r));
    }
    return out;
}

void WriteRegistration(const std::string& path, const std::string& progid, const std::string& clsid,
                       const std::string& library) {
    std::string kept;
    if (std::ifstream in(path); in) {
        std::string text;
        while (std::getline(in, text)) {
            std::istringstream fields(text);
            std::string first;
            fields >> first;
            if (first != progid) kept += text + "\n";
        }
    }
    if (!library.empty()) kept += progid + " " + clsid + " " + library + "\n";
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << kept;
        if (!out.flush()) {
            Raise(errnum::CannotCreate, "cannot write " + temp + ": " + std::strerror(errno));
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        std::remove(temp.c_str());
        Raise(errnum::CannotCreate, "cannot replace " + path + ": " + std::strerror(e));
    }
}

std::int32_t RegisterClass(const char* registration, const char* library, const char* progid,
                           const char* clsid, VmError* error) noexcept {
    return Boundary(error, [&] {
        WriteRegistration(registration ? registration : RegistrationPath(), progid, clsid,
                          library ? library : OwnLibraryPath());
    });
}

std::int32_t UnregisterClass(const char* registration, const char* progid,
                             VmError* error) noexcept {
    return Boundary(error, [&] {
        WriteRegistration(registration ? registration : RegistrationPath(), progid, {}, {});
    });
}

}  // namespace automation
