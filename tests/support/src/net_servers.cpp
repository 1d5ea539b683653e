#include "test_support/net_servers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/child_process.hpp"

extern char** environ;

namespace test_support {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool Listening(int port) {
    char needle[32];
    std::snprintf(needle, sizeof needle, ":%04X 00000000:0000 0A", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace

bool ServersRequired() {
    const char* v = std::getenv("VELMOR_REQUIRE_SERVERS");
    return v != nullptr && std::string(v) == "1";
}

int UnusedTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

Ser2net::Ser2net(const std::string& device, Mode mode, const std::string& settings, int port,
                 bool charDelay)
    : port_(port != 0 ? port : UnusedTcpPort()), mode_(mode) {
    const std::string program = FindProgram("ser2net");
    if (program.empty()) {
        why_ = "ser2net is not installed (tools/install-deps.sh installs it)";
        return;
    }
    char tmpl[] = "/tmp/velmor-ser2net-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        why_ = "no temporary folder";
        return;
    }
    dir_ = tmpl;
    const std::string config = dir_ + "/ser2net.yaml";
    {
        std::ofstream out(config);
        out << "connection: &meter\n"
            << "  accepter: " << (mode == Mode::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp")
            << ",127.0.0.1," << port_ << "\n"
            << "  connector: serialdev," << device << "," << settings << ",local\n"
            << "  options:\n    kickolduser: true\n"
            << (charDelay ? "" : "    chardelay: false\n");
    }
    const std::string log = dir_ + "/ser2net.log";
    const std::string pidFile = dir_ + "/ser2net.pid";
    std::vector<std::string> args{program, "-n", "-d", "-c", config, "-P", pidFile};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        why_ = "cannot start " + program;
        return;
    }
    const auto deadline = Steady::now() + 5s;
    while (Steady::now() < deadline) {
        if (Listening(port_)) {
            pid_ = pid;
            return;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            why_ = "ser2net ended at start: " + ReadTextFile(log);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    StopChild(pid, SIGTERM, 3s);
    why_ = "ser2net did not listen on port " + std::to_string(port_) + ": " + ReadTextFile(log);
}

Ser2net::~Ser2net() {
    StopChild(pid_, SIGTERM, 3s);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string Ser2net::Url() const {
    return (mode_ == Mode::Rfc2217 ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:") +
           std::to_string(port_);
}

void Ser2net::Kill() {
    StopChild(pid_, SIGKILL, 3s);
    pid_ = -1;
}

Rfc2217Observer::Rfc2217Observer() {
    std::string python = FindProgram("python3", {});
    // Debian's own interpreter carries Debian's python3-serial.
    if (::access("/usr/bin/python3", X_OK) == 0) python = "/usr/bin/python3";
    if (python.empty()) {
        why_ = "python3 is not installed";
        return;
    }
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    std::string script = TEST_SUPPORT_SCRIPTS_DIR "/rfc2217_observer.py";
    std::vector<char*> argv{python.data(), script.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&files, fromChild[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, python.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (rc != 0) {
        why_ = "cannot start " + python;
        return;
    }
    pid_ = pid;
    std::string first;
    if (ReadLine(first, 10s) && first.rfind("port ", 0) == 0) {
        port_ = std::atoi(first.c_str() + 5);
    } else {
        why_ = "python3-serial's RFC 2217 port manager did not start (install python3-serial)";
    }
}

Rfc2217Observer::~Rfc2217Observer() {
    if (in_ >= 0) ::close(in_);  // the server ends when its input closes
    StopChild(pid_, SIGTERM, 3s);
    if (out_ >= 0) ::close(out_);
}

bool Rfc2217Observer::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    for (;;) {
        if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0 || out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

bool Rfc2217Observer::WaitFor(const std::string& want, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    for (;;) {
        while (seen_ < lines_.size()) {
            if (lines_[seen_++] == want) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        std::string line;
        if (left.count() <= 0 || !ReadLine(line, left)) return false;
        lines_.push_back(line);
    }
}

std::vector<std::string> Rfc2217Observer::Lines() {
    std::string line;
    while (ReadLine(line, 0ms)) lines_.push_back(line);
    return lines_;
}

}  // namespace test_support
