// Readings from M-Bus variable data responses (EN 13757-3): pure functions over bytes, no I/O.
// Thread safety: every function is reentrant; results are plain values owned by the caller.
// Nothing here throws for bad input: it becomes an entry in `errors`, and what was decoded
// before it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmordecode {

/// Something in the input that could not be decoded: what, where (offset from the first byte
/// given to the decoder), and the bytes concerned as upper-case hex.
struct DecodeError {
    std::string what;
    std::size_t offset = 0;
    std::string bytes;
};

/// The header of a response: long (CI 72, and CI 76 whose fields all come most significant
/// byte first), short (CI 7A, access number, status and signature only) or that of the fixed
/// data structure (CI 73, identification, access number, status and medium). Fields a header
/// does not carry are empty or -1; a response without header (CI 78) has none.
struct MbusHeader {
    bool long_header = false;
    std::string id;            ///< 8 digits of the identification number
    std::string manufacturer;  ///< three letters (long header)
    int version = -1;
    int medium = -1;
    std::string_view medium_name;
    int access_number = 0;
    int status = 0;
    int signature = 0;
};

/// How a record's value is coded on the line.
enum class ValueType { none, integer, bcd, real, date, date_time, time, text, binary };

/// One data record, with its value scaled by the VIF's exponent in the unit the VIF names.
struct MbusRecord {
    std::string_view function;  ///< "instantaneous", "maximum", "minimum", "error state"
    std::uint64_t storage = 0;
    std::uint32_t tariff = 0;
    std::uint32_t subunit = 0;
    std::string_view quantity;  ///< "energy", "volume", ... ("" when the VIF names none)
    std::string unit;           ///< "Wh", "m³", ... or a plain-text VIF's own unit
    ValueType type = ValueType::none;
    std::optional<double> value;  ///< numeric value after the exponent
    /// Exact decimal digits of an integer beyond 53 bits (the double then rounds); else empty.
    std::string exact;
    /// Text of text, date, time and binary (hex) values, and the digits of a BCD with errors.
    /// A compact profile, and a structure of its own (daylight saving), is binary: its bytes
    /// as sent, with the profile named in `modifiers`.
    std::string text;
    /// date/time: the invalid flag, or a date not set (year 127, then no text); BCD: hex digits
    /// A..E present
    bool invalid = false;
    bool summer_time = false;                 ///< date/time: summer-time bit
    std::vector<std::string_view> modifiers;  ///< combinable VIFEs ("per hour", "lower limit")
    std::string_view record_error;            ///< error code VIFE, if any
    // Where the record lies in the input: DIF/DIFE bytes, VIF/VIFE bytes, whole record.
    std::size_t offset = 0;
    std::size_t dif_length = 0;
    std::size_t vif_length = 0;
    std::size_t length = 0;
};

/// An application error (CI 70).
struct MbusApplicationError {
    int code = 0;
    std::string_view meaning;
};

/// A decoded response. `bytes` keeps the input, so that records can show their raw bytes.
struct MbusReading {
    int c = -1;
    int a = -1;
    int ci = -1;
    std::optional<MbusHeader> header;
    std::vector<MbusRecord> records;
    bool more_records_follow = false;
    std::optional<std::string> manufacturer_data;  ///< hex of the data after DIF 0F/1F
    std::optional<MbusApplicationError> application_error;
    std::vector<DecodeError> errors;
    std::vector<std::uint8_t> bytes;
};

/// Decodes a long frame (68 L L 68 C A CI data CS 16). Link-layer faults (start, lengths,
/// check sum, stop byte) are errors; the user data is decoded whenever it can be delimited.
MbusReading decode_mbus_frame(const std::uint8_t* frame, std::size_t length);

/// Decodes the user data of a response given as C, A, CI and the bytes after CI (what a link
/// layer hands over). Offsets count from the first data byte.
MbusReading decode_mbus_user_data(int c, int a, int ci, const std::uint8_t* data,
                                  std::size_t length);

/// The reading as one JSON document (field names are a contract, see the README).
std::string to_json(const MbusReading& reading);

/// The header's JSON object as to_json writes it, or null when the reading has none.
std::string header_to_json(const MbusReading& reading);
/// The identity line of to_text's header ("id ... medium ..."), without its line end; empty
/// when the header names no identification.
std::string identity_to_text(const MbusReading& reading);
/// The reading as lines a person reads: header, then one record a line.
std::string to_text(const MbusReading& reading);

/// The medium's name for its code in the header ("heat (outlet)", "water", ...).
std::string_view medium_name(int medium);

}  // namespace velmordecode
