#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmorif_cli {

/// Where the commands' results go: aligned lines on standard output as they come, or one JSON
/// document at the end (--json). Meter texts arrive in Windows-1252 and leave as UTF-8.
class Report {
  public:
    explicit Report(bool json) : json_(json) {}

    /// A member's outcome: its result code (1 success) with the value, or the error text.
    void Result(std::string_view command, std::string_view label, std::int32_t result,
                const std::string& errorText, const std::string& text, nlohmann::json value);
    /// A result that is not a member's (a port list); text may span lines.
    void Block(std::string_view command, const std::string& text, nlohmann::json value);
    /// The debug window's text (Windows-1252, CR LF): UTF-8 with LF line ends, or its own bytes
    /// when raw (JSON always holds UTF-8).
    void Trace(const std::string& text, bool raw);
    /// Whether every result so far was a success.
    bool Ok() const { return allOk_; }
    /// The results gathered for --json.
    const nlohmann::json& Results() const { return results_; }
    /// Writes the JSON document; the exit status: 0 when every result was a success, else 1.
    int Finish(const nlohmann::json& header);

  private:
    bool json_;
    bool allOk_ = true;
    nlohmann::json results_ = nlohmann::json::array();
    std::string trace_;
    bool haveTrace_ = false;
};

/// A failure before or instead of any result: one line on standard error ("velmorif-cli: "
/// message, with the help hint for a usage error) and, for --json, the document
/// {"tool", "version", "ok": false, "error": {"kind", "message"}} on standard output. kind is
/// "usage", "port" or "error". Returns status.
int ReportFailure(bool json, std::string_view kind, const std::string& message, int status);

/// A meter text for a terminal line: control bytes as <XX>, the rest as UTF-8.
std::string Display(std::string_view bytes);

}  // namespace velmorif_cli
