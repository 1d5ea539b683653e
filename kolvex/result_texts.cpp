/*
 * Turns the numeric result of a traced function into the German text line its trace block prints.
 * ResultText picks the table by function and looks the row up with a bounds check. Most tables are
 * indexed by the result itself, while the InitCom and InitSchicht2 results are bit values that
 * ErrorRowIndex first converts to a row number. The texts are constants with static lifetime, so
 * callers neither free nor copy them.
 */
#include "result_texts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <string>

namespace kolvex {

namespace {

// Result rows, Windows-1252; each row names its own code. A row holds at most 49 characters.
constexpr const char* kOk =
    "0 Erfolgreich durchgef\xFC"
    "hrt.";

// Rows follow the bit position, not the code: 0, 1, 2, 4 and 8 are rows 0 to 4.
constexpr std::array kInitCom{
    kOk,
    "1 Fehler : OpenComm",
    "2 Fehler : BuildCommDCB",
    "4 Fehler : SetCommState",
    "8 Fehler : ComPort kann nicht g\xE4"
    "ndert werden.",
};
// Code 256 shifted down by 8 is 1, hence row 1.
constexpr std::array kInitSchicht2{
    kOk,
    "256 Fehler : Delayzeit; keine Baudrate gesetzt",
};
constexpr std::array kSetKopfOn{
    kOk,
    "1 Fehler : ComPort nicht initialisiert",
    "2 Fehler : (SetCommState)",
};
constexpr std::array kSetKopfOff{
    kOk,
    "1 Fehler : ComPort nicht initialisiert",
    "2 Fehler : (SetCommState)",
    "3 Fehler : (WriteComm)",
};
constexpr std::array kSetStLeitOff{
    kOk,
    "1 Fehler : ComPort nicht initialisiert",
    "2 Fehler : (SetCommState)",
};
// Row 0 means opto off here, so this table does not begin with the common success text.
constexpr std::array kSwitchOpto{
    "0 Opto aus",
    "1 Opto an",
    "2 Fehler : (SetCommState)",
};
// Row order must match the numbers in results::send_data. The literal in row 6 has to stay split,
// since the f that follows would otherwise be read as part of the hex escape.
constexpr std::array kSendData{
    kOk,
    "1 Fehler : Wandeln von Asciihex nach Bin",
    "2 Fehler : Zuordnung C-Feld CI-Feld",
    "3 Fehler : Port nicht initialisiert",
    "4 Fehler : WriteComm",
    "5 Fehler : Timeout kein Zeichen",
    "6 Fehler : Pr\xFC"
    "fsumme",
    "7 Fehler : Keine Zuordnung der Empf. Daten",
    "8 Fehler : Nur Echo keine Daten",
    "9 Fehler : WriteComm > 1024 Zeichen",
    "10 Fehler : ReadComm > 1024 Zeichen",
    "11 Fehler : SetCommState Umschalten Baudrate",
    "12 Fehler : A-Feld sende und empfang ungleich",
    "13 Fehler : C_Feld Wert nicht zul\xE4"
    "ssig",
};
constexpr std::array kRequestData{
    kOk,
    "1 Fehler : Port nicht initialisiert.",
    "2 Fehler : (WriteComm)",
    "3 Fehler : Timeout kein Zeichen",
    "4 Fehler : Nur ECHO.",
    "5 Fehler : Pr\xFC"
    "fsumme",
};
constexpr std::array kNormalize{
    kOk,
    "1 Fehler : Port nicht initialisiert.",
    "2 Fehler : (WriteComm)",
    "3 Fehler : Timeout kein Zeichen",
    "4 Fehler : Nur ECHO.",
};

template <std::size_t N>
constexpr bool RowsFit(const std::array<const char*, N>& rows) {
    for (const char* row : rows)
        if (std::char_traits<char>::length(row) > 49) return false;
    return true;
}
// A text longer than 49 characters in one of the tables named here stops the build.
static_assert(RowsFit(kInitCom) && RowsFit(kInitSchicht2) && RowsFit(kSetKopfOff) &&
              RowsFit(kSwitchOpto) && RowsFit(kSendData) && RowsFit(kRequestData));

const char* Row(std::span<const char* const> rows, std::int32_t row) {
    // Negative results such as -1 and numbers past the table give the empty text.
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return "";
    return rows[static_cast<std::size_t>(row)];
}

}  // namespace

// Bit 0 counts only when it stands alone; otherwise the lowest set bit above it decides. So 2
// gives 2, 4 gives 3, 8 gives 4, and 5 gives 3 because its bit 0 is dropped.
std::int32_t ErrorRowIndex(std::uint32_t code, bool shift) {
    if (shift) code >>= 8;
    if (code <= 1) return static_cast<std::int32_t>(code);
    const std::uint32_t above = code & ~std::uint32_t{1};
    // Codes 0 and 1 have already returned, so at least one bit is left to find.
    return 1 + std::countr_zero(above);
}

const char* ResultText(ResultTable table, std::int32_t result) {
    switch (table) {
        case ResultTable::InitCom:
            return Row(kInitCom, ErrorRowIndex(static_cast<std::uint32_t>(result), false));
        case ResultTable::InitSchicht2:
            return Row(kInitSchicht2, ErrorRowIndex(static_cast<std::uint32_t>(result), true));
        case ResultTable::SetKopfOn:
            return Row(kSetKopfOn, result);
        case ResultTable::SetKopfOff:
            return Row(kSetKopfOff, result);
        case ResultTable::SetStLeitOff:
            return Row(kSetStLeitOff, result);
        case ResultTable::SwitchOpto:
            return Row(kSwitchOpto, result);
        case ResultTable::SendData:
            return Row(kSendData, result);
        case ResultTable::RequestData:
            return Row(kRequestData, result);
        case ResultTable::Normalize:
            return Row(kNormalize, result);
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

}  // namespace kolvex
