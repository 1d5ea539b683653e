// Reading and writing the class registration file.
#include "automation/registration.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "automation/errors.hpp"

#ifndef VMAUTO_REGISTRATION_FROM_LIBDIR
#define VMAUTO_REGISTRATION_FROM_LIBDIR "../share/velmor/classes.conf"
#endif
#ifndef VMAUTO_PREFIX_FROM_LIBDIR
#define VMAUTO_PREFIX_FROM_LIBDIR ".."
#endif

namespace automation {
namespace {

std::string Folder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    Raise(errnum::CannotCreate, "class registration " + path + ": " + why);
}

// The lines of the registration file. Only a regular file is read (a device, a pipe or a
// folder named by mistake would never end or never answer), and only within the limits, so a
// damaged file costs neither unbounded memory nor an endless path handed to the loader.
// Raises 429 naming the file (and the line); a missing file is no lines when missingIsEmpty.
std::vector<std::string> ReadLines(const std::string& path, bool missingIsEmpty) {
    // Non-blocking, so that opening a pipe without a writer does not wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT && missingIsEmpty) return {};
        Refuse(path, std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) Refuse(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) Refuse(path, "not a regular file");
    if (st.st_size > kRegistrationMaxBytes) {
        Refuse(path, "larger than " + std::to_string(kRegistrationMaxBytes) + " bytes");
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Refuse(path, std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // It may grow while it is read.
        if (text.size() > static_cast<std::size_t>(kRegistrationMaxBytes)) {
            Refuse(path, "larger than " + std::to_string(kRegistrationMaxBytes) + " bytes");
        }
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        if (end - from > static_cast<std::size_t>(kRegistrationMaxLine)) {
            Refuse(path, "line " + std::to_string(lines.size() + 1) + " is longer than " +
                             std::to_string(kRegistrationMaxLine) + " bytes");
        }
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos) {
            Refuse(path, "line " + std::to_string(lines.size() + 1) + " holds a NUL byte");
        }
        lines.push_back(std::move(line));
        from = end + 1;
    }
    return lines;
}

}  // namespace

bool SameIdentifier(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string OwnLibraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnLibraryPath), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

namespace {

const char* ClassesVariable() {
    const char* env = std::getenv("VELMOR_CLASSES");
    return env && *env ? env : nullptr;
}

// The drop-in file an edition registers into by default: one file a class, so that taking the
// class out again removes just that file.
std::string DropInFile(const std::string& progid) {
    std::string name;
    for (char c : progid) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : plain ? c : '_';
    }
    return DropInFolder() + "/" + name + ".conf";
}

// The real folder of the library that calls. On a merged /usr the linker names
// /lib/<triplet> for /usr/lib/<triplet>, and the installation's files lie relative to the latter.
std::filesystem::path LibraryFolder() {
    const std::string folder = Folder(OwnLibraryPath());
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
    return ec ? std::filesystem::path(folder) : real;
}

}  // namespace

std::string RegistrationPath() {
    if (const char* env = ClassesVariable()) return env;
    return (LibraryFolder() / VMAUTO_REGISTRATION_FROM_LIBDIR).lexically_normal().string();
}

std::string DropInFolder() {
    std::string prefix = (LibraryFolder() / VMAUTO_PREFIX_FROM_LIBDIR).lexically_normal().string();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // Configuration of the system's own prefix lives in /etc, as GNUInstallDirs places it.
    const std::string etc = (prefix == "/" || prefix == "/usr") ? "/etc" : prefix + "/etc";
    return etc + "/velmor/classes.d";
}

std::vector<std::string> RegistrationFiles() {
    std::vector<std::string> files = {RegistrationPath()};
    if (ClassesVariable()) return files;
    const std::string folder = DropInFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR) return files;
        Refuse(folder, std::strerror(errno));
    }
    std::vector<std::string> names;
    bool tooMany = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Hidden files and what editors and dpkg leave beside (x.conf~, x.conf.dpkg-old) are
        // not registrations.
        if (name.starts_with('.') || !name.ends_with(".conf")) continue;
        if (names.size() == static_cast<std::size_t>(kDropInMaxFiles)) {
            tooMany = true;
            break;
        }
        names.emplace_back(name);
    }
    ::closedir(dir);
    if (tooMany) {
        Refuse(folder, "more than " + std::to_string(kDropInMaxFiles) + " *.conf files");
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) files.push_back(folder + "/" + name);
    return files;
}

std::vector<Registration> ReadRegistrations(const std::string& path) {
    std::vector<Registration> out;
    int number = 0;
    for (std::string& text : ReadLines(path, false)) {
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
        r.file = path;
        r.line = number;
        out.push_back(std::move(r));
    }
    return out;
}

void WriteRegistration(const std::string& path, const std::string& progid, const std::string& clsid,
                       const std::string& library) {
    std::string kept;
    for (const std::string& text : ReadLines(path, true)) {
        std::istringstream fields(text);
        std::string first;
        fields >> first;
        if (!SameIdentifier(first, progid)) kept += text + "\n";
    }
    if (!library.empty()) kept += progid + " " + clsid + " " + library + "\n";
    const std::string temp = path + ".new";  // not *.conf: never read as a drop-in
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
        std::string path;
        if (registration) {
            path = registration;
        } else if (const char* env = ClassesVariable()) {
            path = env;
        } else {
            // The packaged file belongs to the package manager: a host's registration goes
            // into the drop-in folder, made when missing.
            path = DropInFile(progid);
            std::error_code ec;
            std::filesystem::create_directories(DropInFolder(), ec);
            if (ec) Refuse(DropInFolder(), ec.message());
        }
        WriteRegistration(path, progid, clsid, library ? library : OwnLibraryPath());
    });
}

std::int32_t UnregisterClass(const char* registration, const char* progid,
                             VmError* error) noexcept {
    return Boundary(error, [&] {
        if (registration) return WriteRegistration(registration, progid, {}, {});
        if (const char* env = ClassesVariable()) return WriteRegistration(env, progid, {}, {});
        const std::string path = DropInFile(progid);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return;  // nothing to take out
        WriteRegistration(path, progid, {}, {});
        // What the registration made, it takes away: an empty drop-in file is removed.
        if (ReadLines(path, true).empty()) std::remove(path.c_str());
    });
}

}  // namespace automation
