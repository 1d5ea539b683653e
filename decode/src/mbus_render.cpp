// The M-Bus reading as JSON (field names are a contract with scripts) and as text.
#include <cstdio>

#include "text_util.hpp"
#include "velmordecode/mbus.hpp"

namespace velmordecode {
namespace {

using detail::append_int;
using detail::append_json_string;
using detail::append_number;

constexpr std::string_view kStatusBits[] = {"application busy", "any application error",
                                            "power low", "permanent error", "temporary error"};

std::string_view type_name(ValueType t) {
    switch (t) {
        case ValueType::none:
            return "none";
        case ValueType::integer:
            return "integer";
        case ValueType::bcd:
            return "bcd";
        case ValueType::real:
            return "real";
        case ValueType::date:
            return "date";
        case ValueType::date_time:
            return "date_time";
        case ValueType::time:
            return "time";
        case ValueType::text:
            return "text";
        case ValueType::binary:
            return "binary";
    }
    return "none";
}

// Status bits 0-1 (application), 2 power low, 3 permanent and 4 temporary error.
template <typename F>
void for_each_status_flag(int status, F f) {
    switch (status & 0x03) {
        case 1:
            f(kStatusBits[0]);
            break;
        case 2:
            f(kStatusBits[1]);
            break;
        case 3:
            f("abnormal condition");
            break;
        default:
            break;
    }
    for (int bit = 2; bit <= 4; ++bit)
        if (status & (1 << bit)) f(kStatusBits[bit]);
}

void append_errors(std::string& out, const std::vector<DecodeError>& errors) {
    out += "\"errors\": [";
    bool first = true;
    for (const DecodeError& e : errors) {
        out += first ? "" : ", ";
        first = false;
        out += "{\"what\": ";
        append_json_string(out, e.what);
        out += ", \"offset\": ";
        append_int(out, e.offset);
        out += ", \"bytes\": ";
        append_json_string(out, e.bytes);
        out += '}';
    }
    out += ']';
}

const std::uint8_t* record_bytes(const MbusReading& r, const MbusRecord& rec) {
    // Offsets count from the frame's first byte, or from the first data byte.
    if (rec.offset + rec.length > r.bytes.size()) return nullptr;
    return r.bytes.data() + rec.offset;
}

void append_value(std::string& out, const MbusRecord& rec) {
    if (rec.value)
        append_number(out, *rec.value);
    else if (!rec.text.empty() && rec.type != ValueType::none)
        append_json_string(out, rec.text);
    else
        out += "null";
}

void append_header_json(std::string& out, const MbusHeader& h) {
    auto text_or_null = [&](std::string_view v) {
        if (v.empty())
            out += "null";
        else
            append_json_string(out, v);
    };
    auto int_or_null = [&](int v) {
        if (v < 0)
            out += "null";
        else
            append_int(out, v);
    };
    out += "{\"id\": ";
    text_or_null(h.id);
    out += ", \"manufacturer\": ";
    text_or_null(h.manufacturer);
    out += ", \"version\": ";
    int_or_null(h.version);
    out += ", \"medium\": ";
    text_or_null(h.medium < 0 ? std::string_view() : h.medium_name);
    out += ", \"medium_code\": ";
    int_or_null(h.medium);
    out += ", \"access_number\": ";
    append_int(out, h.access_number);
    out += ", \"status\": ";
    append_int(out, h.status);
    out += ", \"status_flags\": [";
    bool first = true;
    for_each_status_flag(h.status, [&](std::string_view flag) {
        out += first ? "" : ", ";
        first = false;
        append_json_string(out, flag);
    });
    out += "], \"signature\": ";
    append_int(out, h.signature);
    out += '}';
}

void append_record_json(std::string& out, const MbusReading& r, const MbusRecord& rec) {
    const std::uint8_t* raw = record_bytes(r, rec);
    out += "{\"function\": ";
    append_json_string(out, rec.function);
    out += ", \"storage\": ";
    append_int(out, rec.storage);
    out += ", \"tariff\": ";
    append_int(out, rec.tariff);
    out += ", \"subunit\": ";
    append_int(out, rec.subunit);
    out += ", \"quantity\": ";
    append_json_string(out, rec.quantity);
    out += ", \"value\": ";
    append_value(out, rec);
    out += ", \"unit\": ";
    append_json_string(out, rec.unit);
    out += ", \"type\": ";
    append_json_string(out, type_name(rec.type));
    if (!rec.exact.empty()) {
        out += ", \"exact\": ";
        append_json_string(out, rec.exact);
    }
    // Text the value does not already show ("selection for readout").
    if (!rec.text.empty() && (rec.value || rec.type == ValueType::none)) {
        out += ", \"text\": ";
        append_json_string(out, rec.text);
    }
    if (rec.invalid) out += ", \"invalid\": true";
    if (rec.summer_time) out += ", \"summer_time\": true";
    if (!rec.modifiers.empty()) {
        out += ", \"modifiers\": [";
        for (std::size_t k = 0; k < rec.modifiers.size(); ++k) {
            out += k ? ", " : "";
            append_json_string(out, rec.modifiers[k]);
        }
        out += ']';
    }
    if (!rec.record_error.empty()) {
        out += ", \"record_error\": ";
        append_json_string(out, rec.record_error);
    }
    out += ", \"dif\": \"";
    if (raw) detail::append_hex(out, raw, rec.dif_length);
    out += "\", \"vif\": \"";
    if (raw) detail::append_hex(out, raw + rec.dif_length, rec.vif_length);
    out += "\", \"raw\": \"";
    if (raw) detail::append_hex(out, raw, rec.length);
    out += "\"}";
}

void append_header_text(std::string& out, const MbusHeader& h) {
    char line[160];
    if (!h.id.empty()) out += "id " + h.id + "  ";
    if (!h.manufacturer.empty()) out += "manufacturer " + h.manufacturer + "  ";
    if (h.version >= 0) {
        out += "version ";
        append_int(out, h.version);
        out += "  ";
    }
    if (h.medium >= 0) {
        out += "medium ";
        out += h.medium_name;
    }
    if (!h.id.empty() || h.medium >= 0) out += "\n";
    std::snprintf(line, sizeof line, "access number %d  status %02X  signature %04X",
                  h.access_number, h.status, h.signature);
    out += line;
    for_each_status_flag(h.status, [&](std::string_view flag) {
        out += "  ";
        out += flag;
    });
    out += '\n';
}

void append_record_text(std::string& out, const MbusRecord& rec) {
    char line[160];
    std::snprintf(line, sizeof line, "%7llu %6u %7u  %-14.*s ",
                  static_cast<unsigned long long>(rec.storage), rec.tariff, rec.subunit,
                  static_cast<int>(rec.function.size()), rec.function.data());
    out += line;
    out += rec.quantity.empty() ? std::string_view("(no quantity)") : rec.quantity;
    for (std::string_view m : rec.modifiers) {
        out += ", ";
        out += m;
    }
    out += " = ";
    if (!rec.exact.empty())
        out += rec.exact;
    else if (rec.value)
        append_number(out, *rec.value);
    else if (!rec.text.empty())
        detail::append_display_text(out, rec.text);
    else if (rec.invalid && (rec.type == ValueType::date || rec.type == ValueType::date_time))
        out += "(not set)";
    else
        out += "(no data)";
    if (!rec.unit.empty()) {
        out += ' ';
        detail::append_display_text(out, rec.unit);
    }
    if (rec.invalid) out += " (invalid)";
    if (rec.summer_time) out += " (summer time)";
    if (!rec.record_error.empty()) {
        out += " [";
        out += rec.record_error;
        out += ']';
    }
    out += '\n';
}

}  // namespace

std::string to_json(const MbusReading& r) {
    std::string out;
    out.reserve(256 + 256 * r.records.size());
    out += "{\"kind\": \"mbus\", \"c\": ";
    append_int(out, r.c);
    out += ", \"a\": ";
    append_int(out, r.a);
    out += ", \"ci\": ";
    append_int(out, r.ci);
    out += ", \"header\": ";
    if (r.header)
        append_header_json(out, *r.header);
    else
        out += "null";
    out += ", \"records\": [";
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        out += i ? ", " : "";
        append_record_json(out, r, r.records[i]);
    }
    out += "], \"more_records_follow\": ";
    out += r.more_records_follow ? "true" : "false";
    out += ", \"manufacturer_data\": ";
    if (r.manufacturer_data)
        append_json_string(out, *r.manufacturer_data);
    else
        out += "null";
    out += ", \"application_error\": ";
    if (r.application_error) {
        out += "{\"code\": ";
        append_int(out, r.application_error->code);
        out += ", \"meaning\": ";
        append_json_string(out, r.application_error->meaning);
        out += '}';
    } else {
        out += "null";
    }
    out += ", ";
    append_errors(out, r.errors);
    out += '}';
    return out;
}

std::string header_to_json(const MbusReading& r) {
    if (!r.header) return "null";
    std::string out;
    append_header_json(out, *r.header);
    return out;
}

std::string identity_to_text(const MbusReading& r) {
    if (!r.header || r.header->id.empty()) return {};
    std::string out;
    append_header_text(out, *r.header);
    return out.substr(0, out.find('\n'));
}

std::string to_text(const MbusReading& r) {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "M-Bus response  C=%02X A=%02X CI=%02X\n", r.c & 0xFF,
                  r.a & 0xFF, r.ci & 0xFF);
    out += line;
    if (r.header) append_header_text(out, *r.header);
    if (r.application_error) {
        out += "application error ";
        append_int(out, r.application_error->code);
        out += ": ";
        out += r.application_error->meaning;
        out += '\n';
    }
    if (!r.records.empty()) out += "storage tariff subunit  function       quantity = value unit\n";
    for (const MbusRecord& rec : r.records) append_record_text(out, rec);
    if (r.manufacturer_data) {
        out += "manufacturer data: " +
               (r.manufacturer_data->empty() ? "(none)" : *r.manufacturer_data);
        out += '\n';
    }
    if (r.more_records_follow) out += "more records follow\n";
    for (const DecodeError& e : r.errors) {
        out += "error at ";
        append_int(out, e.offset);
        out += ": " + e.what;
        if (!e.bytes.empty()) out += " (" + e.bytes + ")";
        out += '\n';
    }
    return out;
}

}  // namespace velmordecode
