// An M-Bus slave on a pseudo-terminal. Prints the device path on its first line, then one line
// per frame in and out, until interrupted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kolvex_peers/mbus_slave.hpp"

using namespace kolvex_peers;

namespace {

int Usage() {
    std::cerr
        << "usage: mbus_slave [--address N] [--ci HEX] [--c HEX] [--data HEX] [--frame FILE]\n"
           "                  [--echo] [--temex] [--answer-send]\n"
           "                  [--fault silence|checksum|address|cfield|start]\n"
           "                  [--split N[,N...]] [--split-delay MS] [--reply-delay MS]\n";
    return 2;
}

bool ReadFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    MbusSlaveConfig cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](int base) {
            ++i;
            return static_cast<unsigned>(std::strtoul(value, nullptr, base));
        };
        if (arg == "--echo") {
            cfg.echo = true;
        } else if (arg == "--temex") {
            cfg.temexOrder = true;
        } else if (arg == "--answer-send") {
            cfg.answerSendWithData = true;
        } else if (value == nullptr) {
            return Usage();
        } else if (arg == "--address") {
            cfg.address = static_cast<std::uint8_t>(number(10));
        } else if (arg == "--ci") {
            cfg.ci = static_cast<std::uint8_t>(number(16));
        } else if (arg == "--c") {
            cfg.responseC = static_cast<std::uint8_t>(number(16));
        } else if (arg == "--reply-delay") {
            cfg.replyDelayMs = number(10);
        } else if (arg == "--split-delay") {
            cfg.chunkDelayMs = number(10);
        } else if (arg == "--split") {
            ++i;
            std::istringstream s(value);
            std::string piece;
            while (std::getline(s, piece, ','))
                cfg.chunks.push_back(std::strtoul(piece.c_str(), nullptr, 10));
        } else if (arg == "--data" || arg == "--frame") {
            ++i;
            std::string text = value;
            if (arg == "--frame" && !ReadFile(value, text)) {
                std::cerr << value << ": " << std::strerror(errno) << "\n";
                return 1;
            }
            const auto bytes = ParseHexTokens(text);
            if (!bytes) {
                std::cerr << value << ": not a hex dump\n";
                return 1;
            }
            (arg == "--data" ? cfg.data : cfg.frame) = *bytes;
        } else if (arg == "--fault") {
            ++i;
            const std::string f = value;
            if (f == "silence")
                cfg.fault = MbusFault::Silence;
            else if (f == "checksum")
                cfg.fault = MbusFault::WrongChecksum;
            else if (f == "address")
                cfg.fault = MbusFault::OtherAddress;
            else if (f == "cfield")
                cfg.fault = MbusFault::BadCField;
            else if (f == "start")
                cfg.fault = MbusFault::BadStart;
            else
                return Usage();
        } else {
            return Usage();
        }
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the serving thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        MbusSlave slave(cfg);
        std::cout << slave.DevicePath() << std::endl;
        slave.SetObserver([](const std::string& line) { std::cout << line << std::endl; });
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::cerr << "mbus_slave: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
