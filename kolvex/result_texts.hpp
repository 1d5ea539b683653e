#pragma once

// The per-function result tables the trace prints (the trace itself: link.hpp).

#include <cstdint>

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

}  // namespace kolvex
