// velmor-meter-sim: serves a simulated meter register on a new pseudo-terminal and prints the
// device path on the first line of standard output.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meter_register/simulator.hpp"
#include "tool_text/text.hpp"

#ifndef VELMOR_VERSION
// Fallback for builds that define no version. It must stay a string literal, because main joins it
// to the neighbouring literals at compile time.
#define VELMOR_VERSION "unknown"
#endif

namespace {

namespace mr = meter_register;
using std::chrono::milliseconds;

// Nothing ties this text to the parser: an option added to or removed from Parse has to be changed
// here by hand, along with any default or range quoted.
constexpr const char* kUsage = R"(Usage: velmor-meter-sim [options]

Serves a simulated meter register on a new pseudo-terminal. The first line of standard output
is the device path for clients to open (e.g. /dev/pts/5); then it serves until SIGINT, SIGTERM
or SIGHUP, or until one of the limits below.

Serving:
  --seconds N            stop after N seconds
  --until-eof            also stop when standard input reaches its end (for pipes, coprocesses)
  --reply-delay MS       pause before each reply (default 20)
  --trace                write every byte read and written to standard error, in hex
  --device PATH          serve this serial device (raw 2400,n,8,1) instead of a new
                         pseudo-terminal
  -h, --help             this text
  -V, --version          the version

Register contents:
  --factory-id TEXT      factory identifier (01)
  --factory-id-width N   pad the factory identifier with 00 bytes up to N bytes
  --meter-id TEXT        meter identifier (03)
  --text TEXT            free text (07)
  --amr DIGITS           AMR digits (09)
  --unit N               index unit code: 0 m3, 1 cf, 4 gal, 5 igal (0B)
  --clock DIGITS         set the running clock to yyyymmddhhmmss (FD 10)
  --clock-offset S       clock = local time + S seconds
  --vpr X                VPR value, 0 to below 65536 (FD 02)
  --meter-size N         meter size byte (FD 02)
  --factory-correction X factory correction, -12.8 to 12.7 (FD 08)
  --field-correction X   field correction, -12.8 to 12.7 (FD 0A)
  --volume X             test volume before the decimal exponent (FD 1A)
  --volume-exponent E    decimal exponent of the test volume, -128 to 127
  --volume-unit N        unit code of the test volume
  --ticks N              test time in clock ticks
  --clock-exponent B     append the clock exponent byte B (tick rate 2^(256-B) per second)
  --angle N              angle, 0 to 65535 (FD 12 06)
  --display N            display mode (FD 14)
  --pulse N              pulse output (FD 0E)
  --seal-open            start with the seal open
  --version-text TEXT    answer to SW?vers

Faults, each for the next N requests:
  --status0 N            reply status 0
  --status S:N           reply status S
  --silent N             no reply
  --garbage N            reply XXXXX instead of a frame
  --no-cr N              reply frame without its closing CR
  --bad-length N         reply 53 52 03 01 0D
  --stray N              one stray byte (X) after each reply
  --split SIZE:MS:N      reply in pieces of SIZE bytes, MS apart
  --for HEX              narrow the fault just given to requests whose payload starts with
                         these bytes, e.g. --status 98:1 --for "FD 1B 00"
)";

// Not derived from std::exception, so main's handler around Serve would not catch it. Throw it
// only from Parse and its helpers, where main turns it into exit code 2.
struct UsageError {
    std::string message;
};

// The end pointer must reach the terminator, so "12x" is refused. Empty text needs its own test,
// because there the end pointer already stands on the terminator. errno is cleared first since
// strtoll sets it on overflow but never resets it.
long long Integer(std::string_view option, const std::string& text, long long lo, long long hi) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        throw UsageError{std::string(option) + ": expected a whole number from " +
                         std::to_string(lo) + " to " + std::to_string(hi) + ", got \"" + text +
                         "\""};
    }
    return v;
}

// Overflow needs no errno here: strtod then returns an infinity, which isfinite refuses. The same
// test stops "nan", which would slip through both range comparisons because they are false for it.
double Real(std::string_view option, const std::string& text, double lo, double hi) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        throw UsageError{std::string(option) + ": expected a number from " + std::to_string(lo) +
                         " to " + std::to_string(hi) + ", got \"" + text + "\""};
    }
    return v;
}

// "a:b:c" -> {"a", "b", "c"}; exactly `parts` pieces.
std::vector<std::string> Fields(std::string_view option, const std::string& text,
                                std::size_t parts) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        // For the last piece colon is npos, and the huge count that results is cut by substr to
        // the rest of the text. Empty pieces are kept: "5::1" gives "5", "" and "1", and Integer
        // later refuses the empty one.
        out.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (out.size() != parts) {
        throw UsageError{std::string(option) + ": expected " + std::to_string(parts) +
                         " values separated by ':', got \"" + text + "\""};
    }
    return out;
}

// "FD 1B 00" or "FD1B00" -> the three bytes: the one hex grammar of the tools.
std::string HexBytes(std::string_view option, const std::string& text) {
    if (auto bytes = tool_text::HexBytes(text)) return std::move(*bytes);
    // Hex digits and blanks alone that make no whole bytes.
    const bool digits = text.find_first_not_of("0123456789ABCDEFabcdef \t") == std::string::npos;
    throw UsageError{std::string(option) + ": \"" + text + "\" is not " +
                     (digits ? "whole hex bytes" : "hex bytes")};
}

// Gives tenths as a two's complement byte: 12.7 becomes 127 (0x7F), -0.3 becomes -3 (0xFD) and
// -12.8 becomes -128 (0x80). Rounding comes before the cast because the product can land just
// below the whole number, which truncation would turn into the wrong tenth.
std::uint8_t Tenths(std::string_view option, const std::string& text) {
    const double v = Real(option, text, -12.8, 12.7);
    return static_cast<std::uint8_t>(static_cast<int>(std::nearbyint(v * 10)) & 0xFF);
}

// The result of Parse, consumed by Serve. The clock and the faults sit beside the simulator
// options because they are applied through calls on the constructed Simulator.
struct Config {
    mr::SimulatorOptions sim;
    // Kept as raw text: its validity is first checked by SetClock in Serve, not during parsing.
    std::optional<std::string> clock;
    std::vector<mr::Fault> faults;
    // Unset means no time limit, whereas 0 ends the serving loop on its first pass.
    std::optional<long long> seconds;
    bool untilEof = false;
    bool trace = false;
    bool help = false;
    bool version = false;
};

// Options with a value are looked up in a table of handlers that write into the result; plain
// flags are compared directly. A repeated setting overwrites the earlier one, while faults
// accumulate in command line order. Parsing goes on after --help or --version, so a later bad
// option is still an error.
Config Parse(int argc, char** argv) {
    Config c;
    mr::RegisterState& s = c.sim.state;
    constexpr int kFaultMax = std::numeric_limits<int>::max();
    // At least 1, so a fault for zero requests is refused; the upper limit makes the cast to int
    // lossless.
    const auto count = [&](std::string_view o, const std::string& v) {
        return static_cast<int>(Integer(o, v, 1, kFaultMax));
    };
    const auto byte = [](std::string_view o, const std::string& v) {
        return static_cast<std::uint8_t>(Integer(o, v, 0, 255));
    };
    using Action = std::function<void(std::string_view, const std::string&)>;
    // The handlers hold references to locals of this function, so the table must not outlive the
    // call. Each receives the option name for use in error messages.
    const std::map<std::string_view, Action, std::less<>> withValue = {
        {"--seconds", [&](auto o, auto& v) { c.seconds = Integer(o, v, 0, 86400L * 365); }},
        {"--reply-delay",
         [&](auto o, auto& v) { c.sim.replyDelay = milliseconds(Integer(o, v, 0, 600000)); }},
        {"--device", [&](auto, auto& v) { c.sim.device = v; }},
        {"--factory-id", [&](auto, auto& v) { s.factoryId = v; }},
        {"--factory-id-width",
         [&](auto o, auto& v) {
             s.factoryIdWidth = static_cast<std::size_t>(Integer(o, v, 0, 250));
         }},
        {"--meter-id", [&](auto, auto& v) { s.meterId = v; }},
        {"--text", [&](auto, auto& v) { s.text = v; }},
        {"--amr", [&](auto, auto& v) { s.amrDigits = v; }},
        {"--unit", [&](auto o, auto& v) { s.indexUnit = byte(o, v); }},
        {"--clock", [&](auto, auto& v) { c.clock = v; }},
        {"--clock-offset",
         [&](auto o, auto& v) {
             // The limits are 400 years of 366 days, about 12.6 billion seconds either way. That
             // exceeds 32 bits, hence the LL factors.
             s.clockOffsetSeconds = Integer(o, v, -400LL * 366 * 86400, 400LL * 366 * 86400);
         }},
        {"--vpr",
         [&](auto o, auto& v) {
             // Fixed point with 16 fractional bits: 1.5 is stored as 98304. The upper limit times
             // 65536 rounds to 4294967295, the largest 32-bit value; a limit closer to 65536 could
             // round up to 2^32 and no longer fit.
             s.vpr = static_cast<std::uint32_t>(std::nearbyint(Real(o, v, 0, 65535.99998) * 65536));
         }},
        {"--meter-size", [&](auto o, auto& v) { s.meterSize = byte(o, v); }},
        {"--factory-correction", [&](auto o, auto& v) { s.factoryCorrection = Tenths(o, v); }},
        {"--field-correction", [&](auto o, auto& v) { s.fieldCorrection = Tenths(o, v); }},
        {"--volume",
         [&](auto o, auto& v) {
             // Also 16 fractional bits, so 2.5 becomes 163840. The limit of 1e14 gives about
             // 6.6e18, which fits in 64 bits.
             s.testRecord.volume =
                 static_cast<std::uint64_t>(std::nearbyint(Real(o, v, 0, 1e14) * 65536));
         }},
        {"--volume-exponent",
         [&](auto o, auto& v) {
             s.testRecord.exponent = static_cast<std::int8_t>(Integer(o, v, -128, 127));
         }},
        {"--volume-unit", [&](auto o, auto& v) { s.testRecord.unit = byte(o, v); }},
        {"--ticks",
         [&](auto o, auto& v) {
             s.testRecord.ticks = static_cast<std::uint32_t>(Integer(o, v, 0, 0xFFFFFFFFLL));
         }},
        {"--clock-exponent", [&](auto o, auto& v) { s.testRecord.clockExponent = byte(o, v); }},
        {"--angle",
         [&](auto o, auto& v) { s.angle = static_cast<std::uint16_t>(Integer(o, v, 0, 65535)); }},
        {"--display", [&](auto o, auto& v) { s.displayMode = byte(o, v); }},
        {"--pulse", [&](auto o, auto& v) { s.pulseOutput = byte(o, v); }},
        {"--version-text", [&](auto, auto& v) { s.versionText = v; }},
        {"--status0",
         [&](auto o, auto& v) { c.faults.push_back(mr::Fault::Status(0, count(o, v))); }},
        {"--status",
         [&](auto o, auto& v) {
             // "98:1" gives status 98 for one request.
             const auto f = Fields(o, v, 2);
             c.faults.push_back(mr::Fault::Status(byte(o, f[0]), count(o, f[1])));
         }},
        {"--silent", [&](auto o, auto& v) { c.faults.push_back(mr::Fault::Silence(count(o, v))); }},
        {"--garbage",
         [&](auto o, auto& v) { c.faults.push_back(mr::Fault::Garbage("XXXXX", count(o, v))); }},
        {"--no-cr", [&](auto o, auto& v) { c.faults.push_back(mr::Fault::NoCr(count(o, v))); }},
        {"--bad-length",
         [&](auto o, auto& v) { c.faults.push_back(mr::Fault::BadLength(3, count(o, v))); }},
        {"--stray",
         [&](auto o, auto& v) { c.faults.push_back(mr::Fault::Stray("X", count(o, v))); }},
        {"--for",
         [&](auto o, auto& v) {
             // The filter goes to the fault given last, so the position of --for on the command
             // line matters. The check also keeps back() from being called on an empty vector.
             if (c.faults.empty()) throw UsageError{std::string(o) + ": give a fault first"};
             c.faults.back().For(HexBytes(o, v));
         }},
        {"--split",
         [&](auto o, auto& v) {
             // "4:50:2" means pieces of 4 bytes, 50 ms apart, for two requests.
             const auto f = Fields(o, v, 3);
             c.faults.push_back(mr::Fault::Split(static_cast<std::size_t>(Integer(o, f[0], 1, 255)),
                                                 milliseconds(Integer(o, f[1], 0, 600000)),
                                                 count(o, f[2])));
         }},
    };

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            c.help = true;
        } else if (arg == "-V" || arg == "--version") {
            c.version = true;
        } else if (arg == "--until-eof") {
            c.untilEof = true;
        } else if (arg == "--trace") {
            c.trace = true;
        } else if (arg == "--seal-open") {
            s.sealOpen = true;
        } else if (const auto it = withValue.find(arg); it != withValue.end()) {
            // The next argument is taken as the value whatever it looks like, so negative numbers
            // work, and "--text --trace" sets the text to "--trace" without turning tracing on.
            if (i + 1 >= argc) throw UsageError{std::string(arg) + ": needs a value"};
            it->second(arg, argv[++i]);
        } else {
            throw UsageError{"unknown option \"" + std::string(arg) + "\""};
        }
    }
    return c;
}

// The signal handler only writes to this pipe; the main thread waits on it.
int g_signalPipe[2] = {-1, -1};

// May interrupt any thread at any point, so it is limited to write(), which is async-signal-safe.
// errno is restored because the interrupted code may be about to read it. A failed write on a full
// pipe can be ignored: the bytes already there will wake the main thread.
extern "C" void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// Runs on the simulator's serving thread. The line is built first and written with one call, so
// that its parts are not separated by other output.
void TraceToStderr(mr::Direction direction, std::string_view bytes) {
    std::string line = direction == mr::Direction::FromClient ? "<-" : "->";
    if (!bytes.empty()) line += ' ' + tool_text::Hex(bytes);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// Returns the process exit code: 0 after a normal stop, 1 when the pipe cannot be made, 2 for a
// bad clock. Errors from constructing the simulator pass through to main as exceptions.
int Serve(Config& config) {
    // Must come before the handlers are installed, since until then the descriptor they write to
    // is -1.
    if (::pipe(g_signalPipe) != 0) {
        std::perror("velmor-meter-sim: pipe");
        return 1;
    }
    // A burst of signals must never block the handler.
    ::fcntl(g_signalPipe[1], F_SETFL, ::fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // Writing to a pipe whose reader has gone then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    if (config.trace) config.sim.trace = TraceToStderr;
    mr::Simulator sim(config.sim);
    // On failure the return destroys the simulator, which stops its thread. Clock and faults are
    // both applied before the path is printed, so a client that learns the path from that line
    // finds them in place.
    if (config.clock && !sim.SetClock(*config.clock)) {
        std::cerr << "velmor-meter-sim: --clock: \"" << *config.clock
                  << "\" is not a time yyyymmddhhmmss\n";
        return 2;
    }
    // Queued in command line order. The move leaves the configuration's faults used up, so Serve
    // cannot be run again with the same Config.
    for (mr::Fault& f : config.faults) sim.Inject(std::move(f));

    // The flush of endl is needed: with standard output on a pipe, the path would otherwise stay
    // in the buffer while the reader waits for it. The readable message goes to standard error,
    // leaving the path alone on standard output.
    std::cout << sim.DevicePath() << std::endl;
    std::cerr << "velmor-meter-sim: serving a simulated meter register on " << sim.DevicePath()
              << "\n";

    // The steady clock keeps the limit independent of changes to the system time. Without
    // --seconds this value is never consulted.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(config.seconds.value_or(0));
    bool watchStdin = config.untilEof;
    for (;;) {
        int timeout = -1;
        if (config.seconds) {
            // Rounded up, so 0.4 ms left counts as 1 ms. Rounding down would give 0 and end the
            // loop before the deadline.
            const auto left =
                std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // A year in milliseconds is about 31.5 billion, too much for the int that poll takes.
            // The wait is therefore cut into slices of at most a minute, and the remaining time is
            // recomputed after each.
            timeout = static_cast<int>(std::min<long long>(left.count(), 60000));
        }
        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // With a count of 1 poll skips the standard input entry, whose revents then stays 0.
        const int ready = ::poll(fds, watchStdin ? 2 : 1, timeout);
        // An interrupted poll leaves revents at the zeros set above, so the loop comes round again
        // and the next poll finds the handler's byte in the pipe.
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        // Tests for any event, not just POLLIN, because a pipe whose writer has closed may report
        // only a hang-up.
        if (watchStdin && fds[1].revents != 0) {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // Input is read merely to be discarded, which keeps poll from reporting the same bytes
            // forever. A read of 0 is the end of input; interruption and "nothing available" are
            // retried, and other errors count as the end.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    sim.Stop();
    return 0;
}

}  // namespace

// Exit code 2 stands for a usage error and 1 for a failure while starting or serving. Help wins
// over the version when both are given.
int main(int argc, char** argv) {
    Config config;
    try {
        config = Parse(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "velmor-meter-sim: " << e.message << " (see velmor-meter-sim --help)\n";
        return 2;
    }
    if (config.help) {
        std::cout << kUsage;
        return 0;
    }
    if (config.version) {
        std::cout << "velmor-meter-sim " VELMOR_VERSION "\n";
        return 0;
    }
    try {
        return Serve(config);
    } catch (const std::exception& e) {
        std::cerr << "velmor-meter-sim: " << e.what() << "\n";
        return 1;
    }
}
