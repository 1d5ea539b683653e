#pragma once

// The commands of velmorif-cli as one table: name, arguments with their checks, help text and
// what runs. A command either drives the meter (one action per edition) or runs on its own
// without a port. New commands are new rows.

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "report.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/legacy/Interface.hpp"

namespace velmorif_cli {

/// What an argument must be; each kind matches a member's parameter type.
enum class ArgKind {
    Text,  ///< BSTR text, typed in UTF-8 and sent in Windows-1252
    Hex,   ///< bytes as hex digits
    Byte,  ///< Byte: 0 to 255
    Long,  ///< Long: 0 to 2147483647 (milliseconds)
    Real,  ///< Double: any finite number
    Unit,  ///< VELMORIF_EINHEIT: m3|cf|gal|igal or 0|1|4|5
    When,  ///< DATE: now or a local date and time
    Rest,  ///< every remaining word
};

struct ArgSpec {
    const char* name;
    ArgKind kind;
};

using ArgValue = std::variant<std::string, std::int64_t, double, std::vector<std::string>>;
using Args = std::vector<ArgValue>;

/// Settings of one run, from the global options.
struct Options {
    std::string port = "1";  ///< as given: a number or a device path
    std::int32_t portNumber = 1;
    bool legacy = false;
    bool trace = false;
    bool rawTrace = false;  ///< the trace in its own bytes, not UTF-8
    bool json = false;
    bool quiet = false;
    std::string settings;    ///< line settings text, empty for the default
    std::string root = "/";  ///< where /sys and /dev are looked up (tests use a fake tree)
};

template <class Meter>
using MeterAction = std::function<void(Meter&, const Args&, Report&)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    std::string help;
    /// Meter commands: one action per edition; an empty legacy action means the legacy class
    /// lacks the member.
    MeterAction<velmorif::Interface> current;
    MeterAction<velmorif::legacy::Interface> legacy;
    /// Commands without a port.
    std::function<void(const Args&, Report&, const Options&)> standalone;
    /// Waits longer than a second, so a terminal gets a progress line.
    bool slow = true;
};

/// The command's action for an edition's class.
template <class Meter>
const MeterAction<Meter>& ActionFor(const Command& c) {
    if constexpr (std::is_same_v<Meter, velmorif::Interface>) {
        return c.current;
    } else {
        return c.legacy;
    }
}

/// One command with its checked arguments.
struct Step {
    const Command* command;
    Args args;
};

/// The table, in the order --help lists it.
const std::vector<Command>& Commands();
/// Checks the command at words[i] and its arguments; leaves i at its last argument. Throws
/// UsageError with a one-line reason.
Step ParseStep(const std::vector<std::string>& words, std::size_t& i, bool legacy);
/// Checks every word against the table (and the edition); throws UsageError with a one-line
/// reason.
std::vector<Step> ParseSteps(const std::vector<std::string>& words, bool legacy);
/// The commands for --help.
std::string CommandHelp();

}  // namespace velmorif_cli
