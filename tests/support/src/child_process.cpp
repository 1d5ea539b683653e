/*
 * Finds programs, ends child processes and reads small text files for the helpers that run real
 * servers. A missing program or file gives an empty string rather than an error.
 */
#include "test_support/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

std::string FindProgram(const std::string& program, const std::vector<std::string>& extra) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream in(path);
        for (std::string d; std::getline(in, d, ':');) dirs.push_back(d);
    }
    dirs.insert(dirs.end(), extra.begin(), extra.end());
    for (const std::string& d : dirs) {
        const std::string candidate = d + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Sends the signal, then polls every 5 ms until the child is reaped or the grace is over; after
// that SIGKILL and a blocking wait leave no zombie behind. The pid must be an unreaped child of
// this process.
void StopChild(pid_t pid, int signal, std::chrono::milliseconds grace) {
    // kill() takes 0 and negative pids as process groups, so a server that was not started must
    // stop here.
    if (pid <= 0) return;
    ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace test_support
