// Every captured M-Bus frame through the decoder, and the 55 frames with another decoder's
// normalized reading compared field by field. Each disagreement must be listed, with its reason,
// in the table of README.md beside this file; a listed one that disappears fails too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "testdata.hpp"
#include "velmordecode/mbus.hpp"

namespace {

using namespace decode_test;
using velmordecode::MbusReading;

// Takes a file with the frame as hex text and decodes it including the link layer, so errors of
// the frame and of its records end up in one list.
MbusReading decode_file(const fs::path& p) {
    const std::vector<std::uint8_t> bytes = parse_hex(read_file(p));
    return velmordecode::decode_mbus_frame(bytes.data(), bytes.size());
}

// Two captured meters use VIF codes the standard reserves (7B without its extension bit, and
// FD 7C); each such record is an error entry, and decoding goes on after it.
TEST(MbusTestdata, EveryCapturedFrameDecodesWithoutErrors) {
    DECODE_REQUIRE_TESTDATA();
    // How many reserved VIF codes a file must show; a file that is not listed must show none.
    const std::map<std::string, std::size_t> reserved_vifs = {{"sen_pollutherm.hex", 1},
                                                              {"siemens_rvd235.hex", 3}};
    const auto frames = files_in(testdata_dir() / "mbus" / "frames", ".hex");
    // The fixed count makes the test fail when captures get lost, instead of passing with fewer
    // frames or none.
    ASSERT_EQ(frames.size(), 76u);
    for (const auto& f : frames) {
        const MbusReading r = decode_file(f);
        std::string errors;
        std::size_t reserved = 0;
        for (const auto& e : r.errors) {
            // Counted apart from the other errors and compared exactly below, so that a decoder
            // that stops noticing them fails as well as one that reports more.
            if (e.what == "reserved VIF code")
                ++reserved;
            else
                errors += e.what + " @" + std::to_string(e.offset) + "; ";
        }
        EXPECT_EQ(errors, "") << f.filename();
        const auto it = reserved_vifs.find(f.filename().string());
        EXPECT_EQ(reserved, it == reserved_vifs.end() ? 0 : it->second) << f.filename();
        EXPECT_TRUE(r.header.has_value()) << f.filename();
        // A frame may do without records when it has manufacturer data; having neither would mean
        // that it was read to no purpose.
        EXPECT_FALSE(r.records.empty() && !r.manufacturer_data) << f.filename();
    }
}

// The error frames are application errors (CI 70) or records cut short or over the limits:
// each must show as such.
TEST(MbusTestdata, ErrorFramesShowTheirFault) {
    DECODE_REQUIRE_TESTDATA();
    const auto frames = files_in(testdata_dir() / "mbus" / "error-frames", ".hex");
    ASSERT_EQ(frames.size(), 20u);
    for (const auto& f : frames) {
        const MbusReading r = decode_file(f);
        // An application error is a valid answer that tells of a fault in the meter, so it shows
        // in application_error. In the other files the frame's own data is faulty, which must give
        // at least one entry in errors.
        if (r.ci == 0x70) {
            EXPECT_TRUE(r.application_error.has_value()) << f.filename();
        } else {
            EXPECT_FALSE(r.errors.empty()) << f.filename();
        }
    }
}

TEST(MbusTestdata, ApplicationErrorsHaveTheirMeaning) {
    DECODE_REQUIRE_TESTDATA();
    // Two files share a meaning, since the code for an unspecified error may be sent or left out.
    const std::map<std::string, std::string> expected = {
        {"application_busy.hex", "application too busy for handling readout request"},
        {"buffer_too_long.hex", "buffer too long, truncated"},
        {"error.hex", "unspecified error"},
        {"premature_end_of_record.hex", "premature end of record"},
        {"too_many_difes.hex", "more than 10 DIFEs"},
        {"too_many_readouts.hex", "too many readouts"},
        {"too_many_records.hex", "too many records"},
        {"too_many_vifes.hex", "more than 10 VIFEs"},
        {"unimplemented_ci.hex", "unimplemented CI field"},
        {"unspecified_error.hex", "unspecified error"},
    };
    for (const auto& [file, meaning] : expected) {
        const MbusReading r = decode_file(testdata_dir() / "mbus" / "error-frames" / file);
        // Stops before the dereference below when a file gives no application error.
        ASSERT_TRUE(r.application_error.has_value()) << file;
        EXPECT_EQ(r.application_error->meaning, meaning) << file;
    }
}

// Frames other decoders give up on: the malformed ones must show their link-layer fault.
TEST(MbusTestdata, UnsupportedFramesDecodeWithoutHarm) {
    DECODE_REQUIRE_TESTDATA();
    const auto frames = files_in(testdata_dir() / "mbus" / "unsupported-frames", ".hex");
    ASSERT_EQ(frames.size(), 7u);
    for (const auto& f : frames) {
        // Cleared by parse_hex when the text is not proper hex. Such a file is decoded from
        // whatever bytes came out.
        bool ok = true;
        const auto bytes = parse_hex(read_file(f), &ok);
        const MbusReading r = velmordecode::decode_mbus_frame(bytes.data(), bytes.size());
        const std::string name = f.filename().string();
        // An error is required only for the files with a wrong length and for those with broken
        // hex; the others may decode either way, as long as the call returns.
        if (name.rfind("invalid_length", 0) == 0 || !ok) {
            EXPECT_FALSE(r.errors.empty()) << name;
        }
        // Also turns the reading into JSON, so that the output code meets the odd readings too.
        EXPECT_EQ(velmordecode::to_json(r).front(), '{');
    }
}

// --- the comparison with the expected outputs ---

struct RefRecord {
    // Element name to its text, both as strings. Numbers are read only when compared, so that
    // dates and hex data can use the same map.
    std::map<std::string, std::string> fields;
};

// slave holds the header fields. The records keep the order of the XML, which matters because they
// are later matched to ours by position.
struct Reference {
    std::map<std::string, std::string> slave;
    std::vector<RefRecord> records;
};

std::string xml_unescape(std::string s) {
    for (auto [from, to] :
         {std::pair<const char*, const char*>{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}}) {
        for (std::size_t p; (p = s.find(from)) != std::string::npos;)
            s.replace(p, std::strlen(from), to);
    }
    return s;
}

// Reads the XML with regular expressions, which is enough for its flat layout: header elements
// first, then DataRecord elements whose children hold plain text.
Reference parse_reference(const fs::path& p) {
    const std::string xml = read_file(p);
    Reference ref;
    // Matches elements that contain only text and whose closing tag has the same name, so
    // <Id>1</Id> gives Id = 1. An element with children contains a "<" and is passed over while
    // its children are found.
    const std::regex field(R"(<(\w+)>([^<]*)</\1>)");
    const auto slave_end = xml.find("</SlaveInformation>");
    // Cut off at the end of the header, so that fields of the records cannot overwrite header
    // fields of the same name. It needs a name of its own because the regex iterator keeps
    // pointing into the string.
    const std::string slave = xml.substr(0, slave_end);
    for (std::sregex_iterator it(slave.begin(), slave.end(), field), end; it != end; ++it)
        ref.slave[(*it)[1]] = xml_unescape((*it)[2]);
    // [\s\S] is used because a dot does not match line breaks here. The *? stops at the first
    // closing tag; a greedy match would run to the last one and merge the records.
    const std::regex record(R"(<DataRecord id="\d+">([\s\S]*?)</DataRecord>)");
    for (std::sregex_iterator it(xml.begin(), xml.end(), record), end; it != end; ++it) {
        RefRecord r;
        // Copied into a named string because the inner iterator refers to it throughout the loop.
        const std::string body = (*it)[1];
        for (std::sregex_iterator f(body.begin(), body.end(), field); f != end; ++f)
            r.fields[(*f)[1]] = xml_unescape((*f)[2]);
        ref.records.push_back(r);
    }
    return ref;
}

// Units both sides may use, brought to one base unit each.
std::pair<std::string, double> to_base(const std::string& unit) {
    // Each unit maps to a base unit and the factor to get there: 37351 kWh and 37351000 Wh both
    // become 37351000 Wh. Wh and J keep separate bases, so a mix-up of the two shows as a unit
    // disagreement.
    static const std::map<std::string, std::pair<std::string, double>> kUnits = {
        {"Wh", {"Wh", 1}},      {"kWh", {"Wh", 1e3}},
        {"MWh", {"Wh", 1e6}},   {"J", {"J", 1}},
        {"kJ", {"J", 1e3}},     {"MJ", {"J", 1e6}},
        {"GJ", {"J", 1e9}},     {"m^3", {"m³", 1}},
        {"m³", {"m³", 1}},      {"l", {"m³", 1e-3}},
        {"s", {"s", 1}},        {"min", {"s", 60}},
        {"h", {"s", 3600}},     {"d", {"s", 86400}},
        {"m^3/h", {"m³/h", 1}}, {"W", {"W", 1}},
        {"kW", {"W", 1e3}},     {"MW", {"W", 1e6}},
        {"-", {"", 1}},         {"Units for H.C.A.", {"HCA", 1}},
    };
    auto it = kUnits.find(unit);
    // An unknown unit is kept as it is with factor 1, so it can still agree with the same spelling
    // on the other side.
    return it == kUnits.end() ? std::pair<std::string, double>{unit, 1} : it->second;
}

// The whole string must be a plain decimal number. Dates, hex data and an empty string give no
// number and are compared as text instead; stod alone would accept "2011-01-05" as 2011.
std::optional<double> number(const std::string& s) {
    static const std::regex kNumber(R"(-?\d+(\.\d+)?)");
    if (!std::regex_match(s, kNumber)) return std::nullopt;
    return std::stod(s);
}

// Nine significant digits hide rounding noise from the scaling. The text ends up in the README
// table, so a change of the format would make listed rows stop matching.
std::string format_number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Dates: theirs "2011-01-05T15:26:00Z", ours "2011-01-05T15:26" (type F has no seconds).
std::string normalized_date(std::string s) {
    // Only seconds of :00 are cut: 2011-01-05T15:26:00Z becomes 2011-01-05T15:26, while
    // 2011-01-05T15:26:05Z loses just its Z and still tests the seconds.
    if (!s.empty() && s.back() == 'Z') s.pop_back();
    if (s.size() == 19 && s[10] == 'T' && s.substr(16) == ":00") s.resize(16);
    return s;
}

// Puts their names into our wording. A name not in the table comes back unchanged and so turns up
// as a disagreement instead of being hidden.
std::string function_of(const std::string& theirs) {
    static const std::map<std::string, std::string> kFunctions = {
        {"Instantaneous value", "instantaneous"},
        {"Maximum value", "maximum"},
        {"Minimum value", "minimum"},
        {"Value during error state", "value during error state"},
        {"Actual value", "instantaneous"},
    };
    auto it = kFunctions.find(theirs);
    return it == kFunctions.end() ? theirs : it->second;
}

// The same for the medium, and again an unknown name passes through unchanged. The entries must
// match both spellings to the letter, as with the space before °C.
std::string medium_of(const std::string& theirs) {
    static const std::map<std::string, std::string> kMedia = {
        {"Breaker: Electricity", "breaker (electricity)"},
        {"Bus/System", "bus / system component"},
        {"Cold water", "cold water"},
        {"Electricity", "electricity"},
        {"Gas", "gas"},
        {"Heat / Cooling load meter", "heat / cooling load meter"},
        {"Heat: Inlet", "heat (inlet)"},
        {"Heat: Outlet", "heat (outlet)"},
        {"Oil", "oil"},
        {"Other", "other"},
        {"Warm water (30-90°C)", "warm water (30-90 °C)"},
        {"Water", "water"},
    };
    auto it = kMedia.find(theirs);
    return it == kMedia.end() ? theirs : it->second;
}

using Disagreement = std::array<std::string, 5>;  // frame, record, field, theirs, ours

// Appends one entry to out for each field that differs. ours is null when our decoder gave fewer
// records; then a single "record" entry stands for the whole record.
void compare_record(const std::string& frame, std::size_t index, const RefRecord& theirs,
                    const velmordecode::MbusRecord* ours, std::vector<Disagreement>& out) {
    const std::string rec = std::to_string(index);
    auto differ = [&](const std::string& field, const std::string& t, const std::string& o) {
        if (t != o) out.push_back({frame, rec, field, t, o});
    };
    auto get = [&](const char* name) -> std::string {
        auto it = theirs.fields.find(name);
        return it == theirs.fields.end() ? std::string() : it->second;
    };
    if (!ours) {
        differ("record", get("Quantity") + " " + get("Value"), "(none)");
        return;
    }
    differ("function", function_of(get("Function")), std::string(ours->function));
    // Storage, tariff and sub-unit are compared only where their output has the element, since a
    // left-out element says nothing about the number. Function, unit and value are compared in
    // each record.
    if (theirs.fields.count("StorageNumber"))
        differ("storage", get("StorageNumber"), std::to_string(ours->storage));
    if (theirs.fields.count("Tariff"))
        differ("tariff", get("Tariff"), std::to_string(ours->tariff));
    if (theirs.fields.count("Device"))
        differ("subunit", get("Device"), std::to_string(ours->subunit));

    // Both sides are brought to the base unit before anything is compared, so kWh against Wh is no
    // disagreement as long as the scaled numbers agree.
    const auto [their_unit, their_factor] = to_base(get("Unit"));
    const auto [our_unit, our_factor] = to_base(ours->unit);
    differ("unit", their_unit, our_unit);
    const std::string their_value = get("Value");
    const auto their_number = number(their_value);
    if (their_number && ours->value) {
        // The tolerance that follows is half of their sixth decimal, scaled like the value, plus a
        // relative part for rounding. For 37351 kWh that is 0.0005 + 0.037 Wh.
        const double t = *their_number * their_factor;
        const double o = *ours->value * our_factor;
        // Theirs is printed with six decimals.
        if (std::fabs(t - o) > 5e-7 * their_factor + 1e-9 * std::fabs(t))
            differ("value", format_number(t), format_number(o));
    } else {
        // Reached when at least one side has no number. Ours is then put into text form, so a
        // number against an empty value is still reported.
        std::string o = ours->value ? format_number(*ours->value * our_factor) : ours->text;
        // Binary values: theirs spaces the bytes.
        std::string t = normalized_date(their_value);
        // Our binary text has no spaces between its bytes, so theirs are removed; other types keep
        // theirs, where a space may be part of the text.
        if (ours->type == velmordecode::ValueType::binary)
            t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
        differ("value", t, o);
    }
}

// Compares the header, then the manufacturer data, then the records by position. One dropped or
// extra record therefore shifts those after it and gives a whole series of entries.
std::vector<Disagreement> compare_frame(const std::string& frame, const Reference& ref,
                                        const MbusReading& r) {
    std::vector<Disagreement> out;
    auto differ = [&](const std::string& field, const std::string& t, const std::string& o) {
        if (t != o) out.push_back({frame, "header", field, t, o});
    };
    auto slave = [&](const char* name) -> std::string {
        auto it = ref.slave.find(name);
        return it == ref.slave.end() ? std::string("(none)") : it->second;
    };
    if (!r.header) {
        // The records are compared even without a header, so a frame can have both kinds of
        // entries.
        differ("header", "present", "(none)");
    } else {
        const auto& h = *r.header;
        std::string id = h.id;
        // Their id has no leading zeros: 06855817 becomes 6855817. Keeping the last character
        // makes 00000000 into 0 instead of nothing. With an empty id, size() - 1 wraps round to
        // the largest value and erase simply finds nothing to remove.
        id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
        // The empty id of a short header is matched with "(none)", which is also what slave()
        // returns for an element they leave out.
        differ("id", slave("Id"), h.id.empty() ? "(none)" : id);
        if (ref.slave.count("Manufacturer"))
            differ("manufacturer", slave("Manufacturer"), h.manufacturer);
        if (ref.slave.count("Version"))
            differ("version", slave("Version"), std::to_string(h.version));
        differ("medium", medium_of(slave("Medium")), std::string(h.medium_name));
        differ("access_number", slave("AccessNumber"), std::to_string(h.access_number));
        // Status and signature are compared as hex text, with two and four digits, because that is
        // how theirs are written.
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", h.status);
        differ("status", slave("Status"), hex);
        if (ref.slave.count("Signature")) {
            std::snprintf(hex, sizeof hex, "%04X", h.signature);
            differ("signature", slave("Signature"), hex);
        }
    }
    // Theirs lists the manufacturer data after DIF 0F/1F as a last record; ours keeps it apart.
    std::vector<const RefRecord*> theirs;
    for (const RefRecord& rec : ref.records) {
        auto f = rec.fields.find("Function");
        const std::string function = f == rec.fields.end() ? "" : f->second;
        // These entries are taken out of their list here; left in, they would count as one record
        // more than ours has.
        if (function == "Manufacturer specific" || function == "More records follow") {
            std::string data = rec.fields.count("Value") ? rec.fields.at("Value") : "";
            data.erase(std::remove(data.begin(), data.end(), ' '), data.end());
            std::string ours = r.manufacturer_data ? *r.manufacturer_data : "(none)";
            differ("manufacturer_data", data, ours);
            differ("more_records_follow", function == "More records follow" ? "true" : "false",
                   r.more_records_follow ? "true" : "false");
            continue;
        }
        // Pointers into ref.records, valid because ref outlives this function and is not changed
        // by it.
        theirs.push_back(&rec);
    }
    for (std::size_t i = 0; i < theirs.size(); ++i)
        compare_record(frame, i, *theirs[i], i < r.records.size() ? &r.records[i] : nullptr, out);
    // Records that only our decoder found, listed under our position with "(none)" on their side.
    for (std::size_t i = theirs.size(); i < r.records.size(); ++i)
        out.push_back(
            {frame, std::to_string(i), "record", "(none)", std::string(r.records[i].quantity)});
    return out;
}

// Removes spaces and backticks at both ends, so a cell may be set as code in the table without
// changing its value. A cell with nothing else in it becomes empty.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" `");
    const auto e = s.find_last_not_of(" `");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The table between the markers in README.md: | frame | record | field | theirs | ours | reason |
std::multiset<Disagreement> listed_disagreements() {
    std::multiset<Disagreement> listed;
    std::istringstream in(read_file(fs::path(DECODE_TEST_DIR) / "README.md"));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Only rows between the two markers count, so the README can have other tables. A row has
        // to start with a bar and a space; a separator row written as |--- is passed over, and so
        // is the heading row.
        if (line.find("<!-- disagreements: begin -->") != std::string::npos) inside = true;
        if (line.find("<!-- disagreements: end -->") != std::string::npos) inside = false;
        if (!inside || line.rfind("| ", 0) != 0 || line.rfind("| frame", 0) == 0) continue;
        std::vector<std::string> cells;
        std::size_t start = 1;
        // A cell ends at a space and a bar, and the search goes on behind that bar. In "| a | b |"
        // this gives a and then b. The last cell needs its closing bar, or it is lost.
        for (std::size_t bar; (bar = line.find(" |", start)) != std::string::npos; start = bar + 2)
            cells.push_back(trim(line.substr(start, bar - start)));
        // Six cells are required, but the reason is then left out of the comparison, so it can be
        // reworded freely.
        if (cells.size() < 6) continue;
        listed.insert({cells[0], cells[1], cells[2], cells[3], cells[4]});
    }
    return listed;
}

TEST(MbusTestdata, AgreesWithTheExpectedOutputsExceptWhereListed) {
    DECODE_REQUIRE_TESTDATA();
    const auto refs = files_in(testdata_dir() / "mbus" / "expected" / "frames", ".xml");
    ASSERT_EQ(refs.size(), 55u);
    std::multiset<Disagreement> found;
    for (const auto& ref_path : refs) {
        std::string frame = ref_path.filename().string();
        // Turns the name x.norm.xml into x.hex, which finds the captured frame and is also the
        // frame name used in the README table.
        frame = frame.substr(0, frame.size() - std::string(".norm.xml").size()) + ".hex";
        const MbusReading r = decode_file(testdata_dir() / "mbus" / "frames" / frame);
        for (const auto& d : compare_frame(frame, parse_reference(ref_path), r)) found.insert(d);
    }
    const auto listed = listed_disagreements();
    // Gathered over all frames before anything is expected, so one run shows the full extent of a
    // change in the decoder.
    std::string unlisted, vanished;
    // Written as finished table rows with an empty reason. Such a row can be copied between the
    // README markers and is read back as six cells.
    for (const auto& d : found)
        if (!listed.count(d))
            unlisted +=
                "| " + d[0] + " | " + d[1] + " | " + d[2] + " | " + d[3] + " | " + d[4] + " | |\n";
    // The opposite direction: a row that no longer applies has to be removed, otherwise it would
    // hide the same disagreement if it came back later.
    for (const auto& d : listed)
        if (!found.count(d)) vanished += d[0] + " " + d[1] + " " + d[2] + "\n";
    EXPECT_TRUE(unlisted.empty()) << "disagreements not in README.md:\n" << unlisted;
    EXPECT_TRUE(vanished.empty()) << "listed in README.md but no longer found:\n" << vanished;
}

}  // namespace
