#include "commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "serial_ports.hpp"
#include "text.hpp"

namespace velmorif_cli {

namespace {

using velmorif::Byte;
using velmorif::Long;
using json = nlohmann::json;

// Index units by code, with the names users type.
const std::map<int, std::string>& UnitNames() {
    static const std::map<int, std::string> names{{0, "m3"}, {1, "cf"}, {4, "gal"}, {5, "igal"}};
    return names;
}

std::string UnitText(int code) {
    const auto it = UnitNames().find(code);
    return std::to_string(code) + (it != UnitNames().end() ? " (" + it->second + ")" : "");
}

json UnitJson(int code) {
    const auto it = UnitNames().find(code);
    return {{"code", code}, {"name", it != UnitNames().end() ? json(it->second) : json(nullptr)}};
}

std::string Number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Reports one member's result, with the interface's text for a failure.
template <class Meter>
void Emit(Meter& meter, Report& report, std::string_view command, std::string_view label,
          Long result, const std::string& text, json value) {
    std::string error;
    if (result != 1) {
        const Long code = result;
        error = meter.GetErrorMessage(code);
    }
    report.Result(command, label, result, error, text, std::move(value));
}

// A command for both editions; f is a generic lambda (auto& meter, const Args&, Report&).
template <class F>
Command Both(std::string name, std::vector<ArgSpec> args, std::string help, F f) {
    Command c{std::move(name), std::move(args), std::move(help), {}, {}, {}};
    c.current = f;
    c.legacy = f;
    return c;
}

// A command whose member only the current edition has.
template <class F>
Command CurrentOnly(std::string name, std::vector<ArgSpec> args, std::string help, F f) {
    Command c{std::move(name), std::move(args), std::move(help), {}, {}, {}};
    c.current = f;
    return c;
}

const std::string& Str(const Args& a, std::size_t i) {
    return std::get<std::string>(a.at(i));
}
std::int64_t Int(const Args& a, std::size_t i) {
    return std::get<std::int64_t>(a.at(i));
}
double Real(const Args& a, std::size_t i) {
    return std::get<double>(a.at(i));
}

// Members that read one text, by edition.
#define VELMORIF_CLI_TEXT_MEMBER(fn)                                                     \
    [](auto& m, const Args&, Report& r, std::string_view name, std::string_view label) { \
        std::string v;                                                                   \
        const Long result = m.fn(v);                                                     \
        Emit(m, r, name, label, result, Display(v), Cp1252ToUtf8(v));                    \
    }

template <class Read>
Command Text(std::string name, std::string label, std::string help, Read read) {
    return Both(name, {}, std::move(help), [name, label, read](auto& m, const Args& a, Report& r) {
        read(m, a, r, name, label);
    });
}

// The machine's serial ports from sysfs; opens nothing, so it needs no port.
Command ListPorts() {
    Command c{"list-ports", {}, "list the machine's serial ports (read from sysfs, none opened)",
              {},           {}, {}};
    c.slow = false;
    c.standalone = [](const Args&, Report& r, const Options& o) {
        json list = json::array();
        std::string text;
        for (const SerialPortInfo& p : ListSerialPorts(o.root)) {
            json usb = nullptr;
            text += p.device + "  " + (p.driver.empty() ? "(no driver)" : p.driver);
            if (!p.bus.empty()) text += " on " + p.bus;
            if (p.usb) {
                usb = {{"vendor_id", p.vendorId},
                       {"product_id", p.productId},
                       {"serial", p.serialNumber},
                       {"manufacturer", p.manufacturer},
                       {"product", p.product}};
                text += "  USB " + p.vendorId + ":" + p.productId;
                if (!p.manufacturer.empty() || !p.product.empty()) {
                    text += " " + p.manufacturer + (p.manufacturer.empty() ? "" : " ") + p.product;
                }
                if (!p.serialNumber.empty()) text += ", serial " + p.serialNumber;
            }
            text += "\n";
            for (const std::string& name : p.byId) text += "    " + name + "\n";
            list.push_back({{"device", p.device},
                            {"driver", p.driver},
                            {"bus", p.bus},
                            {"usb", usb},
                            {"by_id", p.byId}});
        }
        if (list.empty()) text = "no serial ports found\n";
        r.Block("list-ports", text, std::move(list));
    };
    return c;
}

std::vector<Command> BuildTable() {
    std::vector<Command> t;
    t.push_back(Both(
        "info", {}, "read everything the register reports", [](auto& m, const Args&, Report& r) {
            static const char* const kReads[] = {"version",
                                                 "factory-id",
                                                 "meter-id",
                                                 "text",
                                                 "amr",
                                                 "unit",
                                                 "clock",
                                                 "vpr",
                                                 "factory-correction",
                                                 "field-correction",
                                                 "seal",
                                                 "display",
                                                 "pulse"};
            for (const char* name : kReads) {
                const auto& c = *std::find_if(Commands().begin(), Commands().end(),
                                              [&](const Command& k) { return k.name == name; });
                ActionFor<std::remove_reference_t<decltype(m)>>(c)(m, {}, r);
            }
        }));
    t.push_back(Text("version", "version", "the register's version text (SW?vers)",
                     VELMORIF_CLI_TEXT_MEMBER(GetVersion)));
    t.push_back(Text("factory-id", "factory id", "read the factory identifier",
                     VELMORIF_CLI_TEXT_MEMBER(GetFactoryID)));
    t.push_back(Text("meter-id", "meter id", "read the meter identifier",
                     VELMORIF_CLI_TEXT_MEMBER(GetMeterID)));
    t.push_back(Text("text", "text", "read the free text", VELMORIF_CLI_TEXT_MEMBER(GetText)));
    t.push_back(
        Text("amr", "AMR digits", "read the AMR digits", VELMORIF_CLI_TEXT_MEMBER(GetAMRdigits)));
    t.push_back(Both("unit", {}, "read the index unit", [](auto& m, const Args&, Report& r) {
        velmorif::VELMORIF_EINHEIT u{};
        const Long result = m.GetIndexUnit(u);
        Emit(m, r, "unit", "index unit", result, UnitText(u), UnitJson(u));
    }));
    t.push_back(Both("clock", {}, "read the meter clock", [](auto& m, const Args&, Report& r) {
        double d = 0;
        const Long result = m.GetDateTime(d);
        Emit(m, r, "clock", "clock", result, DateText(d), DateText(d));
    }));
    t.push_back(Both(
        "vpr", {}, "read the VPR value and the meter size", [](auto& m, const Args&, Report& r) {
            double v = 0;
            Byte size = 0;
            const Long result = m.GetMetersizeVPRin(v, size);
            Emit(m, r, "vpr", "VPR / meter size", result, Number(v) + " / " + std::to_string(size),
                 json{{"vpr", v}, {"meter_size", size}});
        }));
    t.push_back(Both("factory-correction", {}, "read the factory correction",
                     [](auto& m, const Args&, Report& r) {
                         double v = 0;
                         const Long result = m.GetFactoryCorrection(v);
                         Emit(m, r, "factory-correction", "factory correction", result, Number(v),
                              v);
                     }));
    t.push_back(Both("field-correction", {}, "read the field correction",
                     [](auto& m, const Args&, Report& r) {
                         double v = 0;
                         const Long result = m.GetFieldcorrection(v);
                         Emit(m, r, "field-correction", "field correction", result, Number(v), v);
                     }));
    t.push_back(Both("seal", {}, "read the seal state", [](auto& m, const Args&, Report& r) {
        velmorif::VARIANT_BOOL b = 0;
        const Long result = m.GetSealStatus(b);
        Emit(m, r, "seal", "sealed", result, b ? "yes" : "no", b != 0);
    }));
    t.push_back(
        Both("mode", {}, "the operating mode (SW?imod)", [](auto& m, const Args&, Report& r) {
            std::string v;
            const Long result = m.GetMode(v).lVal;
            Emit(m, r, "mode", "operating mode", result, Display(v), Cp1252ToUtf8(v));
        }));
    t.push_back(Both("display", {}, "read the display mode", [](auto& m, const Args&, Report& r) {
        Byte b = 0;
        const Long result = m.GetDisplayMode(b);
        Emit(m, r, "display", "display mode", result, std::to_string(b), b);
    }));
    t.push_back(
        Both("pulse", {}, "read the pulse-output setting", [](auto& m, const Args&, Report& r) {
            Byte b = 0;
            const Long result = m.GetPulseOutput(b);
            Emit(m, r, "pulse", "pulse output", result, std::to_string(b), b);
        }));
    t.push_back(Both("nowa-read", {}, "read the test volume, its unit and the test time",
                     [](auto& m, const Args&, Report& r) {
                         double volume = 0, ms = 0;
                         velmorif::VELMORIF_EINHEIT u{};
                         const Long result = m.Do_Nowa_Read_Volume_Time(volume, u, ms);
                         Emit(m, r, "nowa-read", "test volume", result,
                              Number(volume) + " " + UnitText(u) + " in " + Number(ms) + " ms",
                              json{{"volume", volume}, {"unit", UnitJson(u)}, {"time_ms", ms}});
                     }));
    t.push_back(CurrentOnly("angle", {}, "angle measurement (display mode 6, 3 s, read)",
                            [](auto& m, const Args&, Report& r) {
                                Long a = 0;
                                const Long result = m.GetAngle(a);
                                Emit(m, r, "angle", "angle", result, std::to_string(a), a);
                            }));
    t.push_back(CurrentOnly("angle-wait", {{"MS", ArgKind::Long}},
                            "angle measurement with MS milliseconds in display mode 6",
                            [](auto& m, const Args& a, Report& r) {
                                Long angle = 0;
                                const Long wait = static_cast<Long>(Int(a, 0));
                                const Long result = m.GetAngle(angle, wait);
                                Emit(m, r, "angle", "angle", result, std::to_string(angle), angle);
                            }));
    t.push_back(Both("set-meter-id", {{"TEXT", ArgKind::Text}}, "write the meter identifier",
                     [](auto& m, const Args& a, Report& r) {
                         Emit(m, r, "set-meter-id", "set meter id", m.SetMeterID(Str(a, 0)), "done",
                              nullptr);
                     }));
    t.push_back(Both("set-factory-id", {{"TEXT", ArgKind::Text}}, "write the factory identifier",
                     [](auto& m, const Args& a, Report& r) {
                         Emit(m, r, "set-factory-id", "set factory id", m.SetFactoryID(Str(a, 0)),
                              "done", nullptr);
                     }));
    t.push_back(Both("set-text", {{"TEXT", ArgKind::Text}}, "write the free text",
                     [](auto& m, const Args& a, Report& r) {
                         Emit(m, r, "set-text", "set text", m.SetText(Str(a, 0)), "done", nullptr);
                     }));
    t.push_back(Both("set-amr", {{"DIGITS", ArgKind::Text}}, "write the AMR digits",
                     [](auto& m, const Args& a, Report& r) {
                         Emit(m, r, "set-amr", "set AMR digits", m.SetAMRdigits(Str(a, 0)), "done",
                              nullptr);
                     }));
    t.push_back(Both("set-unit", {{"UNIT", ArgKind::Unit}}, "write the index unit: m3|cf|gal|igal",
                     [](auto& m, const Args& a, Report& r) {
                         const auto u = static_cast<velmorif::VELMORIF_EINHEIT>(Int(a, 0));
                         Emit(m, r, "set-unit", "set index unit", m.SetIndexUnit(u), UnitText(u),
                              UnitJson(u));
                     }));
    t.push_back(Both("set-clock", {{"WHEN", ArgKind::When}},
                     "set the meter clock: now, YYYYMMDDhhmmss or YYYY-MM-DDThh:mm:ss",
                     [](auto& m, const Args& a, Report& r) {
                         const double d = Real(a, 0);
                         Emit(m, r, "set-clock", "set clock", m.SetDateTime(d), DateText(d),
                              DateText(d));
                     }));
    t.push_back(Both(
        "set-vpr", {{"X", ArgKind::Real}, {"SIZE", ArgKind::Byte}},
        "write the VPR value and the meter size (0 to 255)", [](auto& m, const Args& a, Report& r) {
            const double v = Real(a, 0);
            const auto size = static_cast<Byte>(Int(a, 1));
            Emit(m, r, "set-vpr", "set VPR / size", m.SetMetersizeVPRin(v, size), "done", nullptr);
        }));
    t.push_back(Both("set-factory-correction", {{"X", ArgKind::Real}},
                     "write the factory correction", [](auto& m, const Args& a, Report& r) {
                         Emit(m, r, "set-factory-correction", "set factory corr.",
                              m.SetFactoryCorrection(Real(a, 0)), "done", nullptr);
                     }));
    t.push_back(Both("set-field-correction", {{"X", ArgKind::Real}}, "write the field correction",
                     [](auto& m, const Args& a, Report& r) {
                         Emit(m, r, "set-field-correction", "set field corr.",
                              m.SetFieldcorrection(Real(a, 0)), "done", nullptr);
                     }));
    t.push_back(Both("set-display", {{"N", ArgKind::Byte}}, "set the display mode (0 to 255)",
                     [](auto& m, const Args& a, Report& r) {
                         Emit(m, r, "set-display", "set display mode",
                              m.SetDisplayMode(static_cast<Byte>(Int(a, 0))), "done", nullptr);
                     }));
    t.push_back(Both("set-pulse", {{"N", ArgKind::Byte}}, "write the pulse output (0 to 255)",
                     [](auto& m, const Args& a, Report& r) {
                         Emit(m, r, "set-pulse", "set pulse output",
                              m.SetPulseOutput(static_cast<Byte>(Int(a, 0))), "done", nullptr);
                     }));
    t.push_back(
        Both("nowa-start", {}, "start the NOWA test mode", [](auto& m, const Args&, Report& r) {
            Emit(m, r, "nowa-start", "test mode start", m.Do_NOWA_Start(), "done", nullptr);
        }));
    t.push_back(
        Both("nowa-stop", {}, "stop the NOWA test mode", [](auto& m, const Args&, Report& r) {
            Emit(m, r, "nowa-stop", "test mode stop", m.Do_NOWA_Stop(), "done", nullptr);
        }));
    t.push_back(Both("seal-close", {}, "close the seal", [](auto& m, const Args&, Report& r) {
        Emit(m, r, "seal-close", "seal close", m.Do_SealClose(), "done", nullptr);
    }));
    t.push_back(
        Both("seal-open", {}, "open the seal (SW!seal)", [](auto& m, const Args&, Report& r) {
            std::string v;
            const Long result = m.Do_SealOpen(v);
            Emit(m, r, "seal-open", "seal open", result, Display(v), Cp1252ToUtf8(v));
        }));
    t.push_back(Both("send", {{"HEX", ArgKind::Hex}},
                     "framed command with a raw payload; prints the reply payload in hex",
                     [](auto& m, const Args& a, Report& r) {
                         std::string reply;
                         const Long result = m.SendCmd(Str(a, 0), reply);
                         Emit(m, r, "send", "reply payload", result, Hex(reply), Hex(reply));
                     }));
    t.push_back(Both("simple", {{"TEXT", ArgKind::Text}},
                     "text command (CR added); prints the answer up to its CR",
                     [](auto& m, const Args& a, Report& r) {
                         std::string answer;
                         const Long result = m.SendSimpleCmd(Str(a, 0), answer);
                         Emit(m, r, "simple", "answer", result, Display(answer),
                              Cp1252ToUtf8(answer));
                     }));
    for (Command& c : t) c.slow = true;
    t.push_back(ListPorts());
    return t;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

ArgValue ParseArg(const Command& c, const ArgSpec& param, const std::string& word) {
    const std::string what = c.name + " " + param.name;
    switch (param.kind) {
        case ArgKind::Text: {
            auto bytes = Utf8ToCp1252(word);
            if (!bytes) {
                throw UsageError(what + ": the text holds a character outside Windows-1252");
            }
            return *bytes;
        }
        case ArgKind::Hex:
            return ParseHexBytes(what, word);
        case ArgKind::Byte:
            return ParseInteger(what, word, 0, 255);
        case ArgKind::Long:
            return ParseInteger(what, word, 0, std::numeric_limits<Long>::max());
        case ArgKind::Real:
            return ParseReal(what, word);
        case ArgKind::Unit: {
            for (const auto& [code, name] : UnitNames()) {
                if (Lower(word) == name || word == std::to_string(code)) {
                    return std::int64_t{code};
                }
            }
            throw UsageError(what + ": expected m3, cf, gal, igal (or 0, 1, 4, 5), got \"" + word +
                             "\"");
        }
        case ArgKind::When:
            return ParseWhen(what, word);
        case ArgKind::Rest:
            break;
    }
    throw UsageError(what + ": internal error: unknown argument kind");
}

}  // namespace

const std::vector<Command>& Commands() {
    static const std::vector<Command> table = BuildTable();
    return table;
}

Step ParseStep(const std::vector<std::string>& words, std::size_t& i, bool legacy) {
    const auto it = std::find_if(Commands().begin(), Commands().end(),
                                 [&](const Command& c) { return c.name == words[i]; });
    if (it == Commands().end()) {
        throw UsageError("unknown command \"" + words[i] + "\"");
    }
    if (legacy && !it->standalone && !it->legacy) {
        throw UsageError(it->name + " is not a member of the legacy edition");
    }
    Step step{&*it, {}};
    for (const ArgSpec& param : it->args) {
        if (param.kind == ArgKind::Rest) {
            step.args.emplace_back(
                std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end()));
            i = words.size() - 1;
            break;
        }
        if (i + 1 >= words.size()) {
            throw UsageError(it->name + " needs " + param.name);
        }
        step.args.push_back(ParseArg(*it, param, words[++i]));
    }
    return step;
}

std::vector<Step> ParseSteps(const std::vector<std::string>& words, bool legacy) {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < words.size(); ++i) steps.push_back(ParseStep(words, i, legacy));
    return steps;
}

std::string CommandHelp() {
    std::string out = "Commands (run in order; the exit status is 0 when every one succeeded):\n";
    for (const Command& c : Commands()) {
        std::string head = "  " + c.name;
        for (const ArgSpec& a : c.args) head += std::string(" ") + a.name;
        if (head.size() < 34)
            head.resize(34, ' ');
        else
            head += "\n" + std::string(34, ' ');
        out += head + c.help + (c.current && !c.legacy && !c.standalone ? " (not --legacy)" : "") +
               "\n";
    }
    return out;
}

}  // namespace velmorif_cli
