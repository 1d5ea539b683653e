// A ZVEI meter on a pseudo-terminal. Prints the device path on its first line, then one line
// per sign-on, rate switch and telegram, until interrupted.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kolvex_peers/serve.hpp"
#include "kolvex_peers/zvei_meter.hpp"
#include "kolvex_peers/zvei_text.hpp"
#include "tool_text/cli11.hpp"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "unknown"
#endif

using namespace kolvex_peers;

namespace {

constexpr int kUsageStatus = 2;

// Printable ASCII of the given length range, without the characters that frame the line.
CLI::Validator IdentText(std::size_t minLen, std::size_t maxLen) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const bool printable = text.find_first_of("/!") == std::string::npos &&
                                   std::all_of(text.begin(), text.end(),
                                               [](char ch) { return ch > 0x20 && ch < 0x7F; });
            if (!printable || text.size() < minLen || text.size() > maxLen) {
                return "expected " + std::to_string(minLen) + " to " + std::to_string(maxLen) +
                       " printable characters other than / and !, got \"" + text + "\"";
            }
            return {};
        },
        "TEXT");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "A simulated ZVEI (IEC 62056-21 style) meter on a new pseudo-terminal: answers a sign-on "
        "/?! CR LF with its identification line, switches to the announced rate and sends the "
        "data telegram. Prints the device path on its first line, then one line per event, until "
        "SIGINT or SIGTERM.",
        "velmor-zvei-meter"};
    app.set_version_flag("-V,--version", "velmor-zvei-meter " VELMOR_VERSION);
    ZveiMeterConfig cfg;
    std::string letter(1, cfg.rateLetter), capture;
    app.add_option("--rate-letter", letter,
                   "rate letter of the identification: B 1200, C 2400 baud; 0-9 and A-I accepted")
        ->check(CLI::IsMember({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D",
                               "E", "F", "G", "H", "I"}))
        ->capture_default_str();
    app.add_option("--maker", cfg.maker, "three-character maker code")
        ->check(IdentText(3, 3))
        ->capture_default_str();
    app.add_option("--ident", cfg.ident, "identification after the rate letter")
        ->check(IdentText(1, 16))
        ->capture_default_str();
    app.add_option("--capture", capture,
                   "serve this captured read-out (data lines, ! CR LF, check character)")
        ->check(CLI::ExistingFile);
    std::string blockFile;
    app.add_option("--block", blockFile,
                   "frame this file's bytes between STX and ETX as they are, unchecked")
        ->check(CLI::ExistingFile)
        ->excludes("--capture");
    app.add_flag("--echo", cfg.echo, "return every byte received first");
    app.add_flag("--wrong-bcc", cfg.wrongBcc, "send a wrong block check character");
    app.add_option("--cut-after", cfg.cutAfter,
                   "send only the first BYTES bytes of the data telegram (STX onwards), then "
                   "nothing")
        ->check(CLI::PositiveNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return tool_text::CommandLineExit(app, e, "velmor-zvei-meter", kUsageStatus);
    }
    cfg.rateLetter = letter[0];
    if (!capture.empty()) {
        std::ifstream in(capture, std::ios::binary);
        if (!in) {
            std::cerr << "velmor-zvei-meter: " << capture << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        std::ostringstream s;
        s << in.rdbuf();
        const auto block = BlockFromCapture(s.str());
        if (!block) {
            std::cerr << "velmor-zvei-meter: " << capture
                      << ": no read-out ending in \"!\" CR LF and a matching check character\n";
            return 1;
        }
        cfg.block = *block;
    }
    if (!blockFile.empty()) {
        std::ifstream in(blockFile, std::ios::binary);
        if (!in) {
            std::cerr << "velmor-zvei-meter: " << blockFile << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        std::ostringstream s;
        s << in.rdbuf();
        cfg.block = s.str();
    }

    return ServeUntilStopped<ZveiMeter>("velmor-zvei-meter", cfg);
}
