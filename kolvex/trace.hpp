#pragma once

// Trace composition and the result tables. A traced function clears the trace buffer, composes
// one block in it and emits it as one debug output, only while the trace switch is on. Appends
// cut at the buffer's end, so no block can overrun it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kolvex {

/// The per-function result tables of the trace.
enum class ResultTable {
    InitCom,       // bit-coded: rows through Index_Fehlertext (no shift)
    InitSchicht2,  // bit-coded: rows through Index_Fehlertext with the high-byte shift
    SetKopfOn,
    SetKopfOff,
    SetStLeitOff,
    SwitchOpto,
    SendData,
    RequestData,
    Normalize,
};

/// The row text a trace prints for a function's result ("0 Erfolgreich durchgef\xFChrt.");
/// the empty text for a result without a row.
const char* ResultText(ResultTable table, std::int32_t result);

/// Row number for a bit-coded result (the logic of Index_Fehlertext).
std::int32_t ErrorRowIndex(std::uint32_t code, bool shift);

namespace trace {

/// The trace switch (Mode bit 5).
bool Enabled();
/// Empties the trace buffer.
void Clear();
/// Appends bytes; what does not fit is cut.
void Append(std::string_view text);
/// Appends formatted text; what does not fit is cut.
void Appendf(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Appends n bytes as upper-case hex text.
void AppendHex(const std::uint8_t* bytes, std::size_t n);
/// The composed text.
std::string_view Text();
/// Writes the composed text as one debug output (as a C string: up to its first zero byte).
void Emit();

/// Writes one debug output whatever the switch (the text's bytes unchanged).
void Output(std::string_view text);
/// Formats and writes one debug output whatever the switch; longer texts than the scratch room
/// are cut.
void Outputf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trace

}  // namespace kolvex
