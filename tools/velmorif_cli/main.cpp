// velmorif-cli: a command-line host for the meter interface. Reads and sets the values of a
// meter register on a serial port, and shows the object's debug trace on request.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "velmorif/Interface.hpp"
#include "velmorif/frmMain.hpp"
#include "dispatch.hpp"
#include "velmorif/legacy/Interface.hpp"

namespace {

using velmorif::Interface;
using velmorif::Long;

void Usage(std::FILE* out) {
    std::fprintf(
        out,
        "usage: velmorif-cli [--port N] [--legacy] [--trace] COMMAND [ARG] [COMMAND [ARG] ...]\n"
        "\n"
        "Port N is the device in the environment variable COMn, else /dev/ttyS(N-1).\n"
        "Commands (run in order; the exit status is 0 when every command returned 1):\n"
        "  info                      read everything the register reports\n"
        "  version | factory-id | meter-id | text | amr | unit | clock | vpr\n"
        "  factory-correction | field-correction | seal | mode | display | pulse\n"
        "  nowa-read | angle         read one value\n"
        "  set-meter-id TEXT | set-factory-id TEXT | set-text TEXT | set-amr DIGITS\n"
        "  set-unit 0|1|4|5 | set-clock now|YYYYMMDDhhmmss | set-display N | set-pulse N\n"
        "  set-factory-correction X | set-field-correction X\n"
        "  nowa-start | nowa-stop | seal-close | seal-open\n"
        "  send HEX                  framed command with a raw payload, e.g. send 0B\n"
        "  --trace                   print the debug window's text at the end\n"
        "  --legacy                  use the legacy edition (libVelmorIF.so)\n"
        "\n"
        "Every member through the automation layer (arguments: the parameters the member reads;\n"
        "text is converted to each parameter's type, hex:FD 10 gives bytes):\n"
        "  call MEMBER [ARG...]      e.g. call GetAngle 1500, call PortSetting 9600,n,8,1\n"
        "  MEMBER [ARG...]           the same, e.g. GetMeterID\n"
        "  typeinfo                  the type information (with --legacy: the legacy edition's)\n"
        "  --json                    print calls and type information as JSON\n");
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Texts from the meter may hold control bytes; show them readably.
std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "<%02X>", c);
            out += buf;
        }
    }
    return out;
}

// Automation DATE (days since 30 December 1899) to "yyyy-mm-dd hh:mm:ss" for display.
std::string DateText(double date) {
    const double whole = std::floor(date);
    long seconds = std::lround((date - whole) * 86400.0);
    long days = static_cast<long>(whole);
    if (seconds >= 86400) {
        seconds -= 86400;
        ++days;
    }
    // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
    long z = days - 25569 + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", y, m, d, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    return buf;
}

// "YYYYMMDDhhmmss" (or "now") to an automation DATE.
bool ParseDate(const std::string& text, double& out) {
    int y, mo, d, h, mi, s;
    if (text == "now") {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
        h = tm.tm_hour, mi = tm.tm_min, s = tm.tm_sec;
    } else if (text.size() != 14 ||
               std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
        return false;
    }
    // Days from civil (proleptic Gregorian), then shift the epoch to 30 December 1899.
    const long yy = mo <= 2 ? y - 1 : y;
    const long era = (yy >= 0 ? yy : yy - 399) / 400;
    const long yoe = yy - era * 400;
    const long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long days1970 = era * 146097 + doe - 719468;
    out = static_cast<double>(days1970 + 25569) + (h * 3600 + mi * 60 + s) / 86400.0;
    return true;
}

bool ParseHex(const std::string& text, std::string& out) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        out += static_cast<char>(v);
    }
    return true;
}

template <class Meter>
struct Runner {
    Meter& meter;
    bool allOk = true;

    void Report(const char* what, Long result, const std::string& value = {}) {
        if (result == 1) {
            std::printf("%-20s %s\n", what, value.c_str());
        } else {
            Long code = result;
            std::printf("%-20s result %d: %s\n", what, result,
                        Printable(meter.GetErrorMessage(code)).c_str());
            allOk = false;
        }
        std::fflush(stdout);
    }
};

// The debug window's text is in the single-byte code page (Windows-1252); terminals want UTF-8.
std::string ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Runs the commands against one object of either edition.
template <class Meter>
int RunCommands(Meter& meter, Long port, bool trace, const std::vector<std::string>& args) {
    Runner<Meter> run{meter};
    meter.CommPortNr(port);
    const Long opened = meter.PortInit();
    if (opened != 1) {
        std::string why = meter.GetErrorMessage(opened);  // the legacy class keeps it there
        if constexpr (requires { meter.GetLastErrorDesc(); }) why = meter.GetLastErrorDesc();
        std::fprintf(stderr, "velmorif-cli: cannot open port %d: %s\n", port, why.c_str());
        return 1;
    }

    std::map<std::string, std::function<void()>> reads = {
        {"version",
         [&] {
             std::string v;
             Long r = meter.GetVersion(v);
             run.Report("version", r, Printable(v));
         }},
        {"factory-id",
         [&] {
             std::string v;
             Long r = meter.GetFactoryID(v);
             run.Report("factory id", r, Printable(v));
         }},
        {"meter-id",
         [&] {
             std::string v;
             Long r = meter.GetMeterID(v);
             run.Report("meter id", r, Printable(v));
         }},
        {"text",
         [&] {
             std::string v;
             Long r = meter.GetText(v);
             run.Report("text", r, Printable(v));
         }},
        {"amr",
         [&] {
             std::string v;
             Long r = meter.GetAMRdigits(v);
             run.Report("AMR digits", r, Printable(v));
         }},
        {"unit",
         [&] {
             velmorif::VELMORIF_EINHEIT u{};
             Long r = meter.GetIndexUnit(u);
             static const std::map<int, const char*> names{
                 {0, "M3"}, {1, "CF"}, {4, "GAL"}, {5, "IGAL"}};
             auto it = names.find(u);
             run.Report("index unit", r,
                        std::to_string(u) +
                            (it != names.end() ? std::string(" (") + it->second + ")" : ""));
         }},
        {"clock",
         [&] {
             double d = 0;
             Long r = meter.GetDateTime(d);
             run.Report("clock", r, DateText(d));
         }},
        {"vpr",
         [&] {
             double v = 0;
             velmorif::Byte size = 0;
             Long r = meter.GetMetersizeVPRin(v, size);
             run.Report("VPR / meter size", r, std::to_string(v) + " / " + std::to_string(size));
         }},
        {"factory-correction",
         [&] {
             double v = 0;
             Long r = meter.GetFactoryCorrection(v);
             run.Report("factory correction", r, std::to_string(v));
         }},
        {"field-correction",
         [&] {
             double v = 0;
             Long r = meter.GetFieldcorrection(v);
             run.Report("field correction", r, std::to_string(v));
         }},
        {"seal",
         [&] {
             velmorif::VARIANT_BOOL b = 0;
             Long r = meter.GetSealStatus(b);
             run.Report("sealed", r, b ? "yes" : "no");
         }},
        {"mode",
         [&] {
             std::string v;
             auto r = meter.GetMode(v);
             run.Report("operating mode", r.lVal, Printable(v));
         }},
        {"display",
         [&] {
             velmorif::Byte b = 0;
             Long r = meter.GetDisplayMode(b);
             run.Report("display mode", r, std::to_string(b));
         }},
        {"pulse",
         [&] {
             velmorif::Byte b = 0;
             Long r = meter.GetPulseOutput(b);
             run.Report("pulse output", r, std::to_string(b));
         }},
        {"nowa-read",
         [&] {
             double vol = 0, ms = 0;
             velmorif::VELMORIF_EINHEIT u{};
             Long r = meter.Do_Nowa_Read_Volume_Time(vol, u, ms);
             char buf[96];
             std::snprintf(buf, sizeof buf, "%.6g (unit %d) in %.3f ms", vol, static_cast<int>(u),
                           ms);
             run.Report("test volume", r, buf);
         }},
        {"angle",
         [&] {
             if constexpr (requires(Long a) { meter.GetAngle(a); }) {
                 Long a = 0;
                 Long r = meter.GetAngle(a);
                 run.Report("angle", r, std::to_string(a));
             } else {
                 std::printf("%-20s not in the legacy edition\n", "angle");
             }
         }},
        {"nowa-start", [&] { run.Report("test mode start", meter.Do_NOWA_Start(), "done"); }},
        {"nowa-stop", [&] { run.Report("test mode stop", meter.Do_NOWA_Stop(), "done"); }},
        {"seal-close", [&] { run.Report("seal close", meter.Do_SealClose(), "done"); }},
        {"seal-open",
         [&] {
             std::string v;
             Long r = meter.Do_SealOpen(v);
             run.Report("seal open", r, Printable(v));
         }},
    };
    const std::vector<std::string> info = {
        "version", "factory-id",         "meter-id",         "text", "amr",     "unit", "clock",
        "vpr",     "factory-correction", "field-correction", "seal", "display", "pulse"};

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& cmd = args[i];
        auto arg = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(cmd + " needs a value");
            return args[++i];
        };
        if (cmd == "info") {
            for (const auto& name : info) reads.at(name)();
        } else if (auto it = reads.find(cmd); it != reads.end()) {
            it->second();
        } else if (cmd == "set-meter-id") {
            run.Report("set meter id", meter.SetMeterID(arg()), "done");
        } else if (cmd == "set-factory-id") {
            run.Report("set factory id", meter.SetFactoryID(arg()), "done");
        } else if (cmd == "set-text") {
            run.Report("set text", meter.SetText(arg()), "done");
        } else if (cmd == "set-amr") {
            run.Report("set AMR digits", meter.SetAMRdigits(arg()), "done");
        } else if (cmd == "set-unit") {
            auto u = static_cast<velmorif::VELMORIF_EINHEIT>(std::stoi(arg()));
            run.Report("set index unit", meter.SetIndexUnit(u), "done");
        } else if (cmd == "set-clock") {
            double d = 0;
            if (!ParseDate(arg(), d))
                throw std::invalid_argument("set-clock takes now or YYYYMMDDhhmmss");
            run.Report("set clock", meter.SetDateTime(d), DateText(d));
        } else if (cmd == "set-display") {
            run.Report("set display mode",
                       meter.SetDisplayMode(static_cast<velmorif::Byte>(std::stoi(arg()))), "done");
        } else if (cmd == "set-pulse") {
            run.Report("set pulse output",
                       meter.SetPulseOutput(static_cast<velmorif::Byte>(std::stoi(arg()))), "done");
        } else if (cmd == "set-factory-correction") {
            run.Report("set factory corr.", meter.SetFactoryCorrection(std::stod(arg())), "done");
        } else if (cmd == "set-field-correction") {
            run.Report("set field corr.", meter.SetFieldcorrection(std::stod(arg())), "done");
        } else if (cmd == "send") {
            std::string payload, reply;
            if (!ParseHex(arg(), payload)) throw std::invalid_argument("send takes hex digits");
            Long r = meter.SendCmd(payload, reply);
            run.Report("reply payload", r, Hex(reply));
        } else {
            std::fprintf(stderr, "velmorif-cli: unknown command %s\n", cmd.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (trace)
        std::printf("--- debug window ---\n%s", ToUtf8(meter.DebugWindow().txtLog().Text).c_str());
    return run.allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Long port = 1;
    bool trace = false;
    bool legacy = false;
    bool json = false;
    bool portGiven = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
            portGiven = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--trace") {
            trace = true;
        } else if (a == "--legacy") {
            legacy = true;
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) {
        Usage(stderr);
        return 2;
    }

    // Every member by name, and the type information, through the automation layer.
    if (const int r = velmorif_cli::RunDispatchCommand(legacy, portGiven ? port : 0, json, args); r >= 0) {
        return r;
    }
    try {
        if (legacy) {
            velmorif::legacy::Interface meter;
            return RunCommands(meter, port, trace, args);
        }
        Interface meter;
        return RunCommands(meter, port, trace, args);
    } catch (const velmorif::Error& e) {
        std::fprintf(stderr, "velmorif-cli: error %d: %s\n", e.Number(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmorif-cli: %s\n", e.what());
        return 2;
    }
}
