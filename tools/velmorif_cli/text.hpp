#pragma once

// Pure conversions between what users type, what the meter interface takes and what a terminal
// or a script reads back. Parsers throw UsageError with a one-line reason.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmorif_cli {

/// A command line the tool refuses; the text is the one-line reason.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// "01 AB FF": two upper-case digits a byte, blank-separated.
std::string Hex(std::string_view bytes);
/// Printable ASCII as is, every other byte as <XX>.
std::string Printable(std::string_view bytes);
/// Windows-1252 (the interface's single-byte code page) to UTF-8. The five unassigned bytes
/// become the C1 controls of the same value, so nothing is lost.
std::string Cp1252ToUtf8(std::string_view bytes);
/// UTF-8 to Windows-1252 for texts sent to the meter; nullopt when a character has no byte.
std::optional<std::string> Utf8ToCp1252(std::string_view text);
/// CR LF and lone CR to LF.
std::string UnixLines(std::string_view text);

/// Whole number within [lo, hi] (decimal, or hex with 0x); `what` names the value in errors.
std::int64_t ParseInteger(std::string_view what, const std::string& text, std::int64_t lo,
                          std::int64_t hi);
/// Finite number.
double ParseReal(std::string_view what, const std::string& text);
/// Hex bytes, the one grammar of every hex argument: two hex digits a byte (either case),
/// blanks (space, tab) only between bytes ("0B", "FD 1B 00", "fd1b00"). nullopt for anything
/// else: no bytes, a lone digit, a sign, a 0x, a blank before the first or after the last byte.
std::optional<std::string> HexBytes(std::string_view text);
/// HexBytes, or UsageError naming `what` and the text.
std::string ParseHexBytes(std::string_view what, std::string_view text);

/// "now", "YYYYMMDDhhmmss" or "YYYY-MM-DD[ T]hh:mm:ss" (local time) to an automation DATE
/// (days since 30 December 1899). Refuses impossible dates and times.
double ParseWhen(std::string_view what, const std::string& text);
/// Automation DATE to "yyyy-mm-dd hh:mm:ss".
std::string DateText(double date);

}  // namespace velmorif_cli
