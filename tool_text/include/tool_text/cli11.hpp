#pragma once

// How the tools answer a command line CLI11 refuses, the same in each.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <string_view>

namespace tool_text {

/// The exit status for a CLI11 parse exception: help and version are printed (status 0);
/// anything else is a usage error, handed to `usage` (its message), whose result is returned.
template <typename Usage>
int CommandLineExit(const CLI::App& app, const CLI::ParseError& e, Usage usage) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return usage(std::string(e.what()));
}

/// The same, with the usage error as one line on standard error:
/// "program: what (see program --help)".
inline int CommandLineExit(const CLI::App& app, const CLI::ParseError& e, std::string_view program,
                           int usageStatus) {
    return CommandLineExit(app, e, [&](const std::string& what) {
        std::cerr << program << ": " << what << " (see " << program << " --help)\n";
        return usageStatus;
    });
}

}  // namespace tool_text
