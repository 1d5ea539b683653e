/*
 * Runs an X server as a child process for the lifetime of one object. The constructor spawns it
 * and blocks until the server has told its display number through a pipe; the destructor ends and
 * reaps it. Failure is not thrown: Display() stays empty and Why() holds the reason, so callers
 * check before they open a window.
 */
#pragma once

// A virtual X server (Debian's xvfb) for tests and benchmarks that open desktop windows: started
// on a display number it picks itself (-displayfd), stopped with the object.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace test_support {

class Xvfb {
  public:
    Xvfb() { Start(); }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    /// The display name, ":N", or empty when the server did not start (see Why()).
    const std::string& Display() const { return display_; }
    const std::string& Why() const { return why_; }

    /// True when Xvfb is found in PATH.
    static bool Installed() {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        for (std::size_t start = 0; start <= dirs.size();) {
            // Without a further ':' find() gives npos, which min() turns into the end of the
            // string. For "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; start then becomes
            // 14, past the size of 13, and the loop ends.
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            if (::access((dirs.substr(start, end - start) + "/Xvfb").c_str(), X_OK) == 0) {
                return true;
            }
            start = end + 1;
        }
        return false;
    }

  private:
    void Start() {
        if (!Installed()) {
            why_ = "Xvfb is not installed (Debian package xvfb)";
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            why_ = "pipe failed";
            return;
        }
        // Must outlive the spawn call, since argv points into it. The pipe is made without
        // close-on-exec, so the child inherits the write end under this same number.
        const std::string fd = std::to_string(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("Xvfb"),
                        const_cast<char*>("-displayfd"),
                        const_cast<char*>(fd.c_str()),
                        const_cast<char*>("-screen"),
                        const_cast<char*>("0"),
                        const_cast<char*>("1024x768x24"),
                        const_cast<char*>("-nolisten"),
                        const_cast<char*>("tcp"),
                        nullptr};
        const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            // A failed spawn leaves the pid unspecified, and the destructor signals whatever
            // positive pid it finds.
            pid_ = -1;
            ::close(fds[0]);
            why_ = "cannot start Xvfb";
            return;
        }
        // The server writes its display number once it accepts clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // The 20 s limit applies to each byte, not to the whole number. With the parent's write
        // end closed, a server that dies gives end of file here instead of a full wait. "99" and a
        // newline become ":99".
        while (::poll(&p, 1, 20000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        // pid_ stays set, so the destructor still stops a server that runs but reported nothing.
        if (number.empty()) {
            why_ = "Xvfb did not report a display";
            return;
        }
        display_ = ":" + number;
    }

    pid_t pid_ = -1;
    std::string display_;
    std::string why_;
};

}  // namespace test_support
