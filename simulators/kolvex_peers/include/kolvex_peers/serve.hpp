// The simulators' main loop: a peer serves its pseudo-terminal until SIGINT or SIGTERM.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <iostream>
#include <string>

namespace kolvex_peers {

/// Starts Peer(config), prints its device path and then each line it reports, and returns 0 when
/// SIGINT or SIGTERM comes; 1 with the reason on standard error when it does not start.
template <class Peer, class Config>
int ServeUntilStopped(const char* program, const Config& config) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the serving thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        Peer peer(config);
        std::cout << peer.DevicePath() << std::endl;
        peer.SetObserver([](const std::string& line) { std::cout << line << std::endl; });
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace kolvex_peers
