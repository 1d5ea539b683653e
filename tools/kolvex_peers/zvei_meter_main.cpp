// A ZVEI meter on a pseudo-terminal. Prints the device path on its first line, then one line
// per sign-on, rate switch and telegram, until interrupted.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kolvex_peers/zvei_meter.hpp"
#include "kolvex_peers/zvei_text.hpp"

using namespace kolvex_peers;

namespace {

int Usage() {
    std::cerr
        << "usage: zvei_meter [--rate-letter X] [--maker XXX] [--ident TEXT] [--capture FILE]\n"
           "                  [--echo] [--wrong-bcc]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ZveiMeterConfig cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--echo") {
            cfg.echo = true;
        } else if (arg == "--wrong-bcc") {
            cfg.wrongBcc = true;
        } else if (value == nullptr) {
            return Usage();
        } else if (arg == "--rate-letter" && std::strlen(value) == 1) {
            cfg.rateLetter = argv[++i][0];
        } else if (arg == "--maker" && std::strlen(value) == 3) {
            cfg.maker = argv[++i];
        } else if (arg == "--ident") {
            cfg.ident = argv[++i];
        } else if (arg == "--capture") {
            ++i;
            std::ifstream in(value, std::ios::binary);
            if (!in) {
                std::cerr << value << ": " << std::strerror(errno) << "\n";
                return 1;
            }
            std::ostringstream s;
            s << in.rdbuf();
            const auto block = BlockFromCapture(s.str());
            if (!block) {
                std::cerr << value
                          << ": no read-out ending in \"!\" CR LF and a matching check character\n";
                return 1;
            }
            cfg.block = *block;
        } else {
            return Usage();
        }
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        ZveiMeter meter(cfg);
        std::cout << meter.DevicePath() << std::endl;
        meter.SetObserver([](const std::string& line) { std::cout << line << std::endl; });
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::cerr << "zvei_meter: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
