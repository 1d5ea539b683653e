#include "password_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmor::collector {

namespace {

constexpr std::string_view kCredentialPrefix = "credential:";
// Anything a secret may hold; a longer file is not a password file.
constexpr std::size_t kMaxSecret = 4096;

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string ResolvePath(const std::string& source) {
    if (source.compare(0, kCredentialPrefix.size(), kCredentialPrefix) != 0) return source;
    const std::string name = source.substr(kCredentialPrefix.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        throw CollectorError(source + ": a credential name is one plain file name");
    }
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') {
        throw CollectorError(source +
                             ": CREDENTIALS_DIRECTORY is not set (give the unit "
                             "LoadCredential=" +
                             name + ":FILE, or name a password file)");
    }
    return std::string(dir) + "/" + name;
}

}  // namespace

std::string ReadSecret(const std::string& source) {
    const std::string path = ResolvePath(source);
    // Opened first and checked through the descriptor, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw CollectorError(path + ": cannot open the password file: " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw CollectorError(path + ": cannot examine the password file: " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode))
        throw CollectorError(path + ": the password file is not a regular file");
    if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        throw CollectorError(path + ": the password file is open to its group or others (mode " +
                             ModeText(st.st_mode) + "); run chmod 600 " + path);
    }
    std::string secret;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw CollectorError(path + ": cannot read the password file: " + std::strerror(errno));
        if (n == 0) break;
        secret.append(buffer, static_cast<std::size_t>(n));
        if (secret.size() > kMaxSecret)
            throw CollectorError(path + ": the password file is too long");
    }
    if (const auto end = secret.find_first_of("\r\n"); end != std::string::npos) secret.resize(end);
    if (secret.empty()) throw CollectorError(path + ": the password file is empty");
    return secret;
}

}  // namespace velmor::collector
