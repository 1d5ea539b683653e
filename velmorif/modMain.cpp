#include "modMain.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/regular_file.hpp"
#include "velmorif/types.hpp"

namespace velmorif {
namespace {

// Module state is per thread: each thread that uses the library has its own switch.
thread_local std::string t_logFileName;

[[noreturn]] void RaiseFileError(const std::string& path, int err) {
    const Long number = (err == EACCES || err == EPERM)    ? errnum::kPermissionDenied
                        : (err == ENOSPC || err == EDQUOT) ? errnum::kDiskFull
                                                           : errnum::kPathFileAccess;
    throw Error(number, path + ": " + std::strerror(err));
}

}  // namespace

std::string LogFilePath() {
    const char* env = std::getenv("VELMORIF_LOG");
    if (env != nullptr && *env != '\0') return env;
    return "/var/log/VelmorIF.log";
}

void InitLogFile() {
    const std::string path = LogFilePath();
    // O_PATH needs no read permission; with O_NOFOLLOW a link is opened as itself and fails
    // the regular-file test.
    const platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && platform::IsRegularFile(fd.get())) t_logFileName = path;
}

const std::string& LogFileName() {
    return t_logFileName;
}

void SetLogFileName(const std::string& path) {
    t_logFileName = path;
}

std::string LogLinePrefix(int day, int month, int year, int hour, int minute, int second) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d.%02d.%02d    ", day, month, year, hour,
                  minute, second);
    return buf;
}

void LogToFile(const std::string& text) {
    if (t_logFileName.empty()) return;
    const std::string& path = t_logFileName;

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string line = LogLinePrefix(local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                                     local.tm_hour, local.tm_min, local.tm_sec);
    line += text;
    line += "\r\n";

    // One write per line: appends of several processes never interleave within a line.
    switch (const int error = platform::AppendToRegularFile(path.c_str(), line)) {
        case 0:
            return;
        case ELOOP:
            throw Error(errnum::kPathFileAccess, path + ": a link, not the log file");
        case platform::kNotRegularFile:
            throw Error(errnum::kPathFileAccess, path + ": not a regular file");
        default:
            RaiseFileError(path, error);
    }
}

std::string HexDump(const std::string& bytes, bool blank) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * (blank ? 3 : 2));
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
        if (blank) out += ' ';
    }
    return out;
}

}  // namespace velmorif
