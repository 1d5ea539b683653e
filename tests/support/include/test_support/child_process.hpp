#pragma once

// What the fixtures that run servers as child processes (ser2net, mosquitto, the port manager)
// share: finding the program, reading its logs, stopping it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

/// The program's path: the first executable of that name in PATH, then in the extra folders
/// (servers live in sbin folders that a user's PATH may lack); "" when it is not installed.
std::string FindProgram(const std::string& program,
                        const std::vector<std::string>& extra = {"/usr/sbin", "/usr/bin", "/sbin",
                                                                 "/usr/local/sbin"});

/// Stops a child: with signal first, after grace with SIGKILL; bounded either way, and reaped.
void StopChild(pid_t pid, int signal, std::chrono::milliseconds grace);

/// A file's whole text; "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace test_support
