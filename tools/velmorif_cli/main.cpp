// velmorif-cli: a command-line host for the meter interface. Reads and sets the values of a
// meter register on a serial port and shows the object's debug trace on request. Every option
// and argument is checked before the port is opened.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "dispatch.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "text.hpp"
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

// A device path or a serial device server's address (rfc2217://host:port, tcp://host:port):
// the library is given the text itself, through a COMn variable.
bool NamesDevice(const std::string& text) {
    return (!text.empty() && text[0] == '/') || text.starts_with("rfc2217://") ||
           text.starts_with("tcp://");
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

// The interface names ports by number; a device path or address reaches it through the variable
// COMn of the first n not already set.
Long PortNumberFor(const std::string& port) {
    if (!NamesDevice(port)) return static_cast<Long>(ParseInteger("--port", port, 1, kMaxPort));
    for (Long n = 1; n <= kMaxPort; ++n) {
        const std::string name = "COM" + std::to_string(n);
        if (std::getenv(name.c_str()) == nullptr) {
            setenv(name.c_str(), port.c_str(), 1);
            return n;
        }
    }
    throw UsageError("--port: every COMn variable is taken");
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
    meter.CommPortNr(o.portNumber);
    {
        Progress wait(progress, "opening port " + o.port);
        const Long opened = meter.PortInit();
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
    app.footer(CommandHelp() +
               "\nEvery member through the automation layer (text arguments are converted to each\n"
               "parameter's type; hex:FD 10 gives bytes):\n"
               "  call MEMBER [ARG...]            e.g. call GetAngle 1500\n"
               "  MEMBER [ARG...]                 the same, e.g. GetMeterID\n"
               "  typeinfo                        the type information (--legacy: the legacy "
               "edition's)\n"
               "\nExit status: 0 success, 1 a command or the port failed, 2 usage error, 3 an "
               "automation\nor raised error of a member call.\n"
               "Example: velmorif-cli --port /dev/ttyUSB0 info set-clock now clock");

    std::vector<Step> steps;
    try {
        app.parse(argc, argv);
        if (words.empty()) throw UsageError("no command given");
        // Members by name, "call" and "typeinfo" go through the automation layer, which checks
        // their arguments against the type information.
        const bool portGiven = app.count("--port") > 0;
        if (const int r =
                RunDispatchCommand(o.legacy, portGiven ? PortNumberFor(o.port) : 0, o.json, words);
            r >= 0) {
            return r;
        }
        steps = ParseSteps(words, o.legacy);
        if (NeedsMeter(steps)) o.portNumber = PortNumberFor(o.port);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return ReportFailure(JsonAsked(argc, argv), "usage", e.what(), kUsageStatus);
    } catch (const UsageError& e) {
        return ReportFailure(JsonAsked(argc, argv), "usage", e.what(), kUsageStatus);
    }

    try {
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
