// velmorif-cli: a command-line host for the meter interface. Reads and sets the values of a
// meter register on a serial port and shows the object's debug trace on request. Every option
// and argument is checked before the port is opened.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "dispatch.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "text.hpp"
#include "tool_text/cli11.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/frmMain.hpp"
#include "velmorif/legacy/Interface.hpp"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "unknown"
#endif

namespace {

using namespace velmorif_cli;
using velmorif::Long;

constexpr int kUsageStatus = 2;
// The serial control takes port numbers as 16-bit values.
constexpr Long kMaxPort = 32767;

// A device path or a serial device server's address (rfc2217://host:port, tcp://host:port or
// socket://host:port):
// the interface is given the text itself.
bool NamesDevice(const std::string& text) {
    return (!text.empty() && text[0] == '/') || text.starts_with("rfc2217://") ||
           text.starts_with("tcp://") || text.starts_with("socket://");
}

// "--port" takes a number, a device path or a network address; the check runs while parsing,
// before anything opens.
std::string CheckPort(const std::string& text) {
    if (NamesDevice(text)) return {};
    try {
        ParseInteger("--port", text, 1, kMaxPort);
        return {};
    } catch (const UsageError&) {
        return "expected a port number from 1 to " + std::to_string(kMaxPort) +
               " or a device path such as /dev/ttyUSB0 or rfc2217://host:port, got \"" + text +
               "\"";
    }
}

// Commands open a device path or address by its name (OpenPort). Member calls reach the
// object only through its port number: a name gets the first n whose COMn is unset, named for
// this process alone (NamePort), the environment untouched.
Long PortNumberFor(const std::string& port, bool legacy) {
    if (!NamesDevice(port)) return static_cast<Long>(ParseInteger("--port", port, 1, kMaxPort));
    for (Long n = 1; n <= kMaxPort; ++n) {
        if (std::getenv(("COM" + std::to_string(n)).c_str()) == nullptr) {
            if (legacy)
                velmorif::legacy::Interface::NamePort(n, port);
            else
                velmorif::Interface::NamePort(n, port);
            return n;
        }
    }
    throw UsageError("--port: every COMn variable is taken");
}

// Opens the meter's port as --port names it: by name, or by number through PortInit.
template <class Meter>
Long OpenMeterPort(Meter& meter, const Options& o) {
    if (NamesDevice(o.port)) return meter.OpenPort(o.port);
    meter.CommPortNr(o.portNumber);
    return meter.PortInit();
}

// Whether --json was asked for, also when the command line failed to parse.
bool JsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg == "--json") return true;
    }
    return false;
}

bool NeedsMeter(const std::vector<Step>& steps) {
    for (const Step& s : steps)
        if (!s.command->standalone) return true;
    return false;
}

nlohmann::json Header(const Options& o) {
    return {{"tool", "velmorif-cli"},
            {"version", VELMOR_VERSION},
            {"port", o.port},
            {"library", o.legacy ? "libVelmorIF.so" : "libVelmorIF2.so"}};
}

template <class Meter>
std::string OpenError(Meter& meter, Long result) {
    if constexpr (requires { meter.GetLastErrorDesc(); }) {
        if (!meter.GetLastErrorDesc().empty()) return meter.GetLastErrorDesc();
    }
    return meter.GetErrorMessage(result);
}

// Runs the steps against one object of either edition. Standalone steps run without it.
template <class Meter>
int Run(const Options& o, const std::vector<Step>& steps) {
    Report report(o.json);
    const bool progress = !o.quiet && isatty(STDERR_FILENO);
    Meter meter;
    if (!o.settings.empty()) {
        try {
            meter.PortSetting(o.settings);
        } catch (const velmorif::Error& e) {
            return ReportFailure(o.json, "usage", std::string("--settings: ") + e.what(),
                                 kUsageStatus);
        }
    }
    {
        Progress wait(progress, "opening port " + o.port);
        const Long opened = OpenMeterPort(meter, o);
        if (opened != 1) {
            // The interface's reason names the device; a port number is worth adding.
            const std::string where = NamesDevice(o.port) ? "" : "port " + o.port + ": ";
            return ReportFailure(o.json, "port", where + Cp1252ToUtf8(OpenError(meter, opened)), 1);
        }
    }
    for (const Step& step : steps) {
        const Command& c = *step.command;
        if (c.standalone) {
            c.standalone(step.args, report, o);
            continue;
        }
        Progress wait(progress && c.slow, c.name);
        try {
            ActionFor<Meter>(c)(meter, step.args, report);
        } catch (const velmorif::Error& e) {
            // A member without an error path raised; report it like a result and go on.
            report.Result(c.name, c.name, e.Number(), e.what(), {}, nullptr);
        }
    }
    if (o.trace || o.rawTrace) report.Trace(meter.DebugWindow().txtLog().Text, o.rawTrace);
    return report.Finish(Header(o));
}

int RunStandalone(const Options& o, const std::vector<Step>& steps) {
    Report report(o.json);
    for (const Step& step : steps) step.command->standalone(step.args, report, o);
    return report.Finish(Header(o));
}

// A step of a chain: a table command, or a member called by name through the automation layer.
struct ChainStep {
    std::optional<Step> command;
    std::string member;
    std::vector<std::string> args;
};

// Separates the steps of a chain; a word no shell treats specially.
constexpr std::string_view kSeparator = "+";

// Splits the words into steps at each lone "+". A command reads its own arguments first, so
// "set-text +" still writes "+"; a member call starts the line or follows a "+", and its
// arguments run to the next "+". Returns nothing when no "+" separates two steps: such a line
// runs as it always has.
std::vector<ChainStep> ParseChain(const std::vector<std::string>& words, bool legacy) {
    std::vector<ChainStep> steps;
    bool separated = false;
    bool stepDue = true;  // at the start or right after a "+"
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == kSeparator) {
            if (stepDue) throw UsageError("\"+\" needs a step before it");
            separated = stepDue = true;
            continue;
        }
        const bool call = w == "call";
        if (stepDue && (call || w == "typeinfo" || IsMember(legacy, w))) {
            if (w == "typeinfo") throw UsageError("typeinfo runs on its own, not in a chain");
            ChainStep step;
            if (call && (++i == words.size() || words[i] == kSeparator)) {
                throw UsageError("call needs a member name");
            }
            step.member = words[i];
            std::vector<std::string> args;
            while (i + 1 < words.size() && words[i + 1] != kSeparator) args.push_back(words[++i]);
            step.args = MemberArguments(step.member, args);
            steps.push_back(std::move(step));
        } else {
            steps.push_back({ParseStep(words, i, legacy), {}, {}});
        }
        stepDue = false;
    }
    if (!separated) return {};
    if (stepDue) throw UsageError("\"+\" needs a step after it");
    return steps;
}

bool NeedsMeter(const std::vector<ChainStep>& steps) {
    for (const ChainStep& s : steps)
        if (s.command && !s.command->command->standalone) return true;
    return false;
}

// Runs a chain in order and stops at the first step that fails. Commands use the interface
// object, member calls an automation object of their own; the port is opened exclusively, so
// each closes it before a step of the other kind opens it again.
template <class Meter>
int RunChain(const Options& o, int memberPort, const std::vector<ChainStep>& steps) {
    const bool progress = !o.quiet && isatty(STDERR_FILENO);
    Meter meter;
    if (!o.settings.empty()) {
        try {
            meter.PortSetting(o.settings);
        } catch (const velmorif::Error& e) {
            return ReportFailure(o.json, "usage", std::string("--settings: ") + e.what(),
                                 kUsageStatus);
        }
    }
    MemberSession session(o.legacy, memberPort);
    bool meterOpen = false;
    nlohmann::json done = nlohmann::json::array();
    int status = 0;
    for (const ChainStep& step : steps) {
        if (!step.command) {
            if (meterOpen) {
                meter.CommPortNr(0);  // closes the port
                meter.PortInit();
                meterOpen = false;
            }
            const MemberOutcome out = session.Call(step.member, step.args);
            status = out.status;
            if (o.json) {
                std::fputs(out.error.c_str(), stderr);
                nlohmann::json doc = nlohmann::json::parse(out.json);
                doc.erase("tool");
                doc.emplace("member", step.member);  // a failed call names no member of its own
                done.push_back(std::move(doc));
            } else {
                Print(out, false);
            }
            if (status != 0) break;
            continue;
        }
        const Command& c = *step.command->command;
        Report report(o.json);
        if (c.standalone) {
            c.standalone(step.command->args, report, o);
        } else {
            session.Close();
            if (!meterOpen) {
                Progress wait(progress, "opening port " + o.port);
                const Long opened = OpenMeterPort(meter, o);
                if (opened != 1) {
                    const std::string where = NamesDevice(o.port) ? "" : "port " + o.port + ": ";
                    const std::string message = where + Cp1252ToUtf8(OpenError(meter, opened));
                    std::fprintf(stderr, "velmorif-cli: %s\n", message.c_str());
                    done.push_back({{"command", c.name},
                                    {"ok", false},
                                    {"error", {{"kind", "port"}, {"message", message}}}});
                    status = 1;
                    break;
                }
                meterOpen = true;
            }
            Progress wait(progress && c.slow, c.name);
            try {
                ActionFor<Meter>(c)(meter, step.command->args, report);
            } catch (const velmorif::Error& e) {
                report.Result(c.name, c.name, e.Number(), e.what(), {}, nullptr);
            }
        }
        done.push_back({{"command", c.name}, {"ok", report.Ok()}, {"results", report.Results()}});
        status = report.Ok() ? 0 : 1;
        if (status != 0) break;
    }
    const std::string trace = meter.DebugWindow().txtLog().Text;
    if (!o.json) {
        if (o.trace || o.rawTrace) Report(false).Trace(trace, o.rawTrace);
        return status;
    }
    nlohmann::json doc = Header(o);
    doc["ok"] = status == 0;
    doc["steps"] = std::move(done);
    if (o.trace || o.rawTrace) doc["trace"] = UnixLines(Cp1252ToUtf8(trace));
    std::puts(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Reads and sets a meter register through the meter interface library "
        "(libVelmorIF2.so, or libVelmorIF.so with --legacy).",
        "velmorif-cli"};
    app.set_version_flag("-V,--version", "velmorif-cli " VELMOR_VERSION);
    Options o;
    std::vector<std::string> words;
    app.add_option("-p,--port", o.port,
                   "port number (the device in COMn, else /dev/ttyS(n-1)), a device path or "
                   "rfc2217://host:port or tcp://host:port")
        ->check(CheckPort, "PORT")
        ->capture_default_str();
    app.add_flag("--legacy", o.legacy, "use the legacy edition (libVelmorIF.so)");
    app.add_flag("--trace", o.trace, "print the debug window's text at the end (UTF-8)");
    app.add_flag("--raw-trace", o.rawTrace,
                 "print it as the library keeps it (Windows-1252, CR LF line ends)");
    app.add_flag("--json", o.json, "print one JSON document for scripts");
    app.add_flag("-q,--quiet", o.quiet, "no progress line while a command waits");
    app.add_option("--settings", o.settings, "line settings text, e.g. 9600,n,8,1")
        ->capture_default_str();
    app.add_option("--root", o.root, "look up /sys and /dev below this folder (for tests)")
        ->check(CLI::ExistingDirectory)
        ->capture_default_str();
    app.add_option("command", words, "commands and their arguments, run in order");
    app.footer(
        CommandHelp() +
        "\nEvery member through the automation layer (text arguments are converted to each\n"
        "parameter's type; hex:FD 10 gives bytes, two hex digits a byte, blanks only between\n"
        "bytes, as HEX arguments are):\n"
        "  call MEMBER [ARG...]            e.g. call GetAngle 1500\n"
        "  MEMBER [ARG...]                 the same, e.g. GetMeterID\n"
        "  typeinfo                        the type information (--legacy: the legacy "
        "edition's)\n"
        "\nSteps chained with a lone + run in order on one port and stop at the first that\n"
        "fails; its exit status is the run's. A member call's arguments run to the next +\n"
        "(a lone + as its argument is written hex:2B). Commands share the interface object,\n"
        "member calls an automation object; the port is closed and opened again where the\n"
        "kind changes. --json prints one document with a \"steps\" array.\n"
        "\nExit status: 0 success, 1 a command or the port failed, 2 usage error, 3 an "
        "automation\nor raised error of a member call.\n"
        "Example: velmorif-cli --port /dev/ttyUSB0 info set-clock now clock\n"
        "Example: velmorif-cli --port 3 GetMeterID + set-text Hall + text");

    std::vector<Step> steps;
    std::vector<ChainStep> chain;
    int memberPort = 0;
    try {
        app.parse(argc, argv);
        if (words.empty()) throw UsageError("no command given");
        const bool portGiven = app.count("--port") > 0;
        if (std::find(words.begin(), words.end(), kSeparator) != words.end()) {
            chain = ParseChain(words, o.legacy);
        }
        if (!chain.empty()) {
            // Member calls open the port only when --port names it, as a single call does.
            if (portGiven || NeedsMeter(chain)) o.portNumber = PortNumberFor(o.port, o.legacy);
            if (portGiven) memberPort = o.portNumber;
        }
        // Members by name, "call" and "typeinfo" go through the automation layer, which checks
        // their arguments against the type information.
        else if (const int r = RunDispatchCommand(
                     o.legacy, portGiven ? PortNumberFor(o.port, o.legacy) : 0, o.json, words);
                 r >= 0) {
            return r;
        } else {
            steps = ParseSteps(words, o.legacy);
            if (NeedsMeter(steps) && !NamesDevice(o.port))
                o.portNumber = PortNumberFor(o.port, o.legacy);
        }
    } catch (const CLI::ParseError& e) {
        return tool_text::CommandLineExit(app, e, [&](const std::string& what) {
            return ReportFailure(JsonAsked(argc, argv), "usage", what, kUsageStatus);
        });
    } catch (const UsageError& e) {
        return ReportFailure(JsonAsked(argc, argv), "usage", e.what(), kUsageStatus);
    }

    try {
        if (!chain.empty()) {
            if (o.legacy) return RunChain<velmorif::legacy::Interface>(o, memberPort, chain);
            return RunChain<velmorif::Interface>(o, memberPort, chain);
        }
        if (!NeedsMeter(steps)) return RunStandalone(o, steps);
        if (o.legacy) return Run<velmorif::legacy::Interface>(o, steps);
        return Run<velmorif::Interface>(o, steps);
    } catch (const velmorif::Error& e) {
        return ReportFailure(o.json, "error",
                             "error " + std::to_string(e.Number()) + ": " + Cp1252ToUtf8(e.what()),
                             1);
    } catch (const std::exception& e) {
        return ReportFailure(o.json, "error", e.what(), 1);
    }
}
