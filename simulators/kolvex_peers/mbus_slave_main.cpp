// An M-Bus slave on a pseudo-terminal. Prints the device path on its first line, then one line
// per frame in and out, until interrupted.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "kolvex_peers/mbus_slave.hpp"
#include "kolvex_peers/serve.hpp"
#include "tool_text/cli11.hpp"
#include "tool_text/text.hpp"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "unknown"
#endif

using namespace kolvex_peers;

namespace {

constexpr int kUsageStatus = 2;

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// A byte given in hex ("72", "0x72").
std::string CheckHexByte(const std::string& text) {
    const auto byte = tool_text::HexBytes(text);
    if (!byte || byte->size() != 1) return "expected a byte in hex, 00 to FF, got \"" + text + "\"";
    return {};
}

// --meter ADDRESS:SECONDARY_ID:FRAME_FILE[,FRAME_FILE...]; the frame files are read later.
std::string CheckMeter(const std::string& text) {
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return "expected ADDRESS:SECONDARY_ID:FRAME_FILE[,...]";
    const std::string address = text.substr(0, first);
    const std::string id = text.substr(first + 1, second - first - 1);
    if (address.empty() || address.size() > 3 ||
        address.find_first_not_of("0123456789") != std::string::npos || std::stoul(address) > 250)
        return "primary address 0 to 250 expected, got \"" + address + "\"";
    const auto rest = id.size() == 16 ? tool_text::HexBytes(id.substr(8)) : std::nullopt;
    if ((id.size() != 8 && !(rest && rest->size() == 4)) ||
        id.substr(0, 8).find_first_not_of("0123456789") != std::string::npos)
        return "secondary identity of 8 decimal digits (then optionally manufacturer, version and "
               "medium in 8 hex digits) expected, got \"" +
               id + "\"";
    const std::string files = text.substr(second + 1);
    if (files.empty() || files.front() == ',' || files.back() == ',' ||
        files.find(",,") != std::string::npos)
        return "frame files separated by single commas expected, got \"" + files + "\"";
    return {};
}

std::uint8_t HexByte(const std::string& text) {
    return static_cast<std::uint8_t>(tool_text::HexBytes(text).value_or("\0").front());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "A simulated M-Bus slave on a new pseudo-terminal: E5 to a link reset (C 40), the "
        "user-data response to a request (C 5B/7B), E5 to send-user-data (C 53/73). Prints the "
        "device path on its first line, then one line per frame, until SIGINT or SIGTERM.\n\n"
        "With --meter it is a bus of meters instead. Each answers its primary address, 254 and, "
        "once selected (CI 52 at 253, F digits wildcards), 253; replies of several meters "
        "collide. A meter with several frame files serves them in turn: a request (C 5B/7B) "
        "whose frame-count bit differs from the last one's gets the next telegram, the same bit "
        "again the same telegram, the first after a link reset, a select or an application "
        "reset (CI 50); every telegram but the last ends with the more-records-follow DIF 1F. "
        "Send-user-data CI 51 with DIF 01 VIF 7A sets the primary address; CI B8..BF (300 to "
        "38400 Bd) switches the meter's rate after its E5, and it then hears only that rate.",
        "velmor-mbus-slave"};
    app.set_version_flag("-V,--version", "velmor-mbus-slave " VELMOR_VERSION);
    MbusSlaveConfig cfg;
    unsigned address = cfg.address;
    std::string ci = "72", c = "08", data, frameFile;
    std::string fault = "none";
    std::vector<std::size_t> chunks;
    std::vector<std::string> meters;
    app.add_option("--address", address, "primary address it answers (and 254)")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    app.add_option("--ci", ci, "CI field of the response, hex")
        ->check(CheckHexByte, "HEX")
        ->capture_default_str();
    app.add_option("--c", c, "C field of the response, hex")
        ->check(CheckHexByte, "HEX")
        ->capture_default_str();
    auto* dataOpt = app.add_option("--data", data, "user data of the response, hex bytes");
    app.add_option("--frame", frameFile, "serve this captured response frame (a hex dump file)")
        ->check(CLI::ExistingFile)
        ->excludes(dataOpt);
    app.add_flag("--echo", cfg.echo, "return every byte received first, as an optical head does");
    app.add_flag("--temex", cfg.temexOrder, "requests carry the A field before the C field");
    app.add_flag("--answer-send", cfg.answerSendWithData,
                 "answer send-user-data with the response instead of E5");
    app.add_option("--fault", fault, "break the response")
        ->check(CLI::IsMember({"none", "silence", "checksum", "address", "cfield", "start"}))
        ->capture_default_str();
    app.add_option("--split", chunks, "send the reply in pieces of these sizes")
        ->delimiter(',')
        ->check(CLI::Range(std::size_t{1}, std::size_t{4096}));
    app.add_option("--split-delay", cfg.chunkDelayMs, "pause before each further piece, ms")
        ->check(CLI::Range(0u, 600000u));
    app.add_option("--reply-delay", cfg.replyDelayMs, "pause before each reply, ms")
        ->check(CLI::Range(0u, 600000u));
    app.add_flag("--paced", cfg.paced,
                 "send replies a byte every 11 bit times of the rate the master set, as a line "
                 "at that rate delivers them");

    app.add_option("--meter", meters,
                   "a meter on the bus, ADDRESS:SECONDARY_ID:FRAME_FILE[,FRAME_FILE...] (the id: 8 "
                   "digits, or 16 hex digits with manufacturer as sent, version and medium; one "
                   "file a telegram; repeat the option for more meters); the program then serves "
                   "a bus of these meters")
        ->check(CheckMeter, "ADDRESS:ID:FILE[,FILE...]")
        ->take_all();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return tool_text::CommandLineExit(app, e, "velmor-mbus-slave", kUsageStatus);
    }

    cfg.address = static_cast<std::uint8_t>(address);
    cfg.ci = HexByte(ci);
    cfg.responseC = HexByte(c);
    cfg.chunks = chunks;
    static const std::map<std::string, MbusFault> kFaults{{"none", MbusFault::None},
                                                          {"silence", MbusFault::Silence},
                                                          {"checksum", MbusFault::WrongChecksum},
                                                          {"address", MbusFault::OtherAddress},
                                                          {"cfield", MbusFault::BadCField},
                                                          {"start", MbusFault::BadStart}};
    cfg.fault = kFaults.at(fault);
    if (!data.empty() || !frameFile.empty()) {
        std::string text = data;
        if (!frameFile.empty() && !ReadFile(frameFile, text)) {
            std::cerr << "velmor-mbus-slave: " << frameFile << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        const auto bytes = ParseHexTokens(text);
        if (!bytes) {
            std::cerr << "velmor-mbus-slave: " << (frameFile.empty() ? "--data" : frameFile)
                      << ": not a hex dump (see velmor-mbus-slave --help)\n";
            return kUsageStatus;
        }
        (frameFile.empty() ? cfg.data : cfg.frame) = *bytes;
    }

    for (const std::string& m : meters) {
        const auto first = m.find(':');
        const auto second = m.find(':', first + 1);
        BusMeter meter;
        meter.address = static_cast<std::uint8_t>(std::stoul(m.substr(0, first)));
        meter.secondary = m.substr(first + 1, second - first - 1);
        std::istringstream files(m.substr(second + 1));
        std::string file;
        while (std::getline(files, file, ',')) {
            std::string text;
            if (!ReadFile(file, text)) {
                std::cerr << "velmor-mbus-slave: " << file << ": " << std::strerror(errno) << "\n";
                return 1;
            }
            const auto bytes = ParseHexTokens(text);
            const auto scan = bytes ? ScanFrame(*bytes) : FrameScan{FrameScan::Kind::Invalid, 0};
            if (scan.kind != FrameScan::Kind::Long || scan.size != bytes->size()) {
                std::cerr << "velmor-mbus-slave: " << file
                          << ": not one whole long frame (68 L L 68 ... CS 16) as a hex dump (see "
                             "velmor-mbus-slave --help)\n";
                return kUsageStatus;
            }
            meter.telegrams.push_back(*bytes);
        }
        cfg.meters.push_back(std::move(meter));
    }

    return ServeUntilStopped<MbusSlave>("velmor-mbus-slave", cfg);
}
