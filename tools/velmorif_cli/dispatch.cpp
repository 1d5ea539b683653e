// Members by name through the automation layer, and the type information, for velmorif-cli.
#include "dispatch.hpp"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "VelmorAuto.h"
#include "text.hpp"
#include "tool_text/text.hpp"

namespace velmorif_cli {
namespace {

// The string serves both to create the object or fetch the class and as the "what" of the error
// when that fails.
const char* ProgId(bool legacy) {
    return legacy ? "VelmorIF.Interface" : "VelmorIF2.Interface";
}

// Texts of the automation layer are Windows-1252, as the interface's.
std::string JsonText(const std::string& bytes) {
    return tool_text::JsonString(bytes);
}

// For people to read, not to parse back: byte 0x0D shows as <0D>, and so does a text that really
// holds those four characters.
std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char buf[8];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "<%02X>", c);
            out += buf;
        }
    }
    return out;
}

// A value as text (json: as a JSON value).
std::string Show(const VmValue& v, bool json) {
    char buf[64];
    switch (v.vt) {
        case VM_LONG:
            return std::to_string(v.u.lVal);
        case VM_BYTE:
            return std::to_string(v.u.bVal);
        case VM_BOOL:
            return v.u.boolVal ? "true" : "false";
        case VM_DOUBLE:
            // JSON has no infinity or NaN; such a value is null there (text keeps inf/nan).
            if (json && !std::isfinite(v.u.dblVal)) return "null";
            // Fifteen significant digits keep typed decimals short: 0.1 prints as 0.1, where
            // seventeen would give 0.10000000000000001.
            std::snprintf(buf, sizeof buf, "%.15g", v.u.dblVal);
            return buf;
        case VM_DATE:
        case VM_BSTR: {
            // Dates show as automation writes them as text.
            VmValue text;
            VmValue_Init(&text);
            if (VmValue_ChangeType(&text, &v, VM_BSTR, nullptr) != 0) return json ? "null" : "?";
            // Built from pointer and length so that zero bytes inside the text survive, and copied
            // before the clear below releases the buffer.
            const std::string s(text.u.bstr.ptr, text.u.bstr.len);
            VmValue_Clear(&text);
            // In plain output only BSTR text gets quotes; a date stands bare. In JSON both are
            // strings.
            return json ? JsonText(s) : v.vt == VM_BSTR ? "\"" + Printable(s) + "\"" : s;
        }
        default:
            return json ? "null" : "(empty)";
    }
}

// Fills both the stderr line and the JSON object, because the output form is chosen only later, in
// Print. The text field stays empty, so a failed call puts nothing on standard output in plain
// mode.
MemberOutcome Fail(const char* what, const VmError& e) {
    MemberOutcome out;
    out.status = 3;
    out.error = std::string("velmorif-cli: ") + what + ": error " + std::to_string(e.number) +
                ": " + e.description + "\n";
    const std::string message =
        std::string(what) + ": error " + std::to_string(e.number) + ": " + e.description;
    out.json =
        "{\"tool\":\"velmorif-cli\",\"ok\":false,\"error\":{\"kind\":\"automation\","
        "\"message\":" +
        JsonText(message) + ",\"number\":" + std::to_string(e.number) +
        ",\"description\":" + JsonText(e.description) + ",\"during\":" + JsonText(what) + "}}";
    return out;
}

// For callers that have no outcome to hand on: prints at once and returns the status 3 set above.
int Fail(const char* what, const VmError& e, bool json) {
    return Print(Fail(what, e), json);
}

// The member entries of a name (method, or get and put).
std::vector<const VmMemberInfo*> Find(const VmTypeLib& lib, const std::string& name) {
    // A property that can be read and written has two entries under one name, so the result is a
    // list. The pointers lead into the library's own member array and are valid only as long as it
    // is.
    std::vector<const VmMemberInfo*> out;
    for (uint32_t i = 0; i < lib.memberCount; ++i) {
        if (strcasecmp(lib.members[i].name, name.c_str()) == 0) out.push_back(&lib.members[i]);
    }
    return out;
}

}  // namespace

std::vector<std::string> MemberArguments(const std::string& member,
                                         const std::vector<std::string>& words) {
    constexpr std::string_view kHex = "hex:";
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const std::string& w : words) {
        if (!w.starts_with(kHex)) {
            out.push_back(w);
            continue;
        }
        const std::string what = member + " argument " + std::to_string(out.size() + 1);
        out.push_back(ParseHexBytes(what, std::string_view(w).substr(kHex.size())));
    }
    return out;
}

// The error line goes to stderr in JSON mode too, next to the JSON object on standard output. The
// JSON has no line end of its own and gets one here; the plain text brings its own.
int Print(const MemberOutcome& outcome, bool json) {
    std::fputs(outcome.error.c_str(), stderr);
    if (json) {
        std::printf("%s\n", outcome.json.c_str());
    } else {
        std::fputs(outcome.text.c_str(), stdout);
    }
    std::fflush(stdout);
    return outcome.status;
}

// Creates and opens nothing yet; that waits for the first Call.
MemberSession::MemberSession(bool legacy, int port) : legacy_(legacy), port_(port) {}

MemberSession::~MemberSession() {
    Close();
}

// May be called repeatedly. Both fields are reset together: a later Call then creates a new object
// and opens the port on that one, instead of taking it for open.
void MemberSession::Close() {
    // Releasing the object closes its port, so a command after this step can open it.
    if (object_) VmObject_Release(object_);
    object_ = nullptr;
    opened_ = false;
}

// Opens the session's port on the object once; port 0 opens none.
bool MemberSession::OpenPort(VmError& e) {
    // Needs object_ to be set, which Call sees to.
    if (opened_ || port_ <= 0) return true;
    VmValue v, r;
    VmValue_Init(&r);
    VmValue_Init(&v);
    VmValue_SetLong(&v, port_);
    int32_t id = 0;
    // The port number must be set before PortInit runs. The chain stops at the first step that
    // returns nonzero, leaving that step's error in e.
    if (VmObject_GetDispID(object_, "CommPortNr", &id, &e) != 0 ||
        VmObject_Invoke(object_, id, VM_PROPERTYPUT, &v, 1, nullptr, &e) != 0 ||
        VmObject_GetDispID(object_, "PortInit", &id, &e) != 0 ||
        VmObject_Invoke(object_, id, VM_METHOD, nullptr, 0, &r, &e) != 0) {
        return false;
    }
    // The invoke can succeed while PortInit itself reports a failure through its result. Anything
    // but 1 is turned into an error carrying that result as its number, so Call ends with status
    // 3, not 1. opened_ stays false, and the next Call tries again.
    if (r.u.lVal != 1) {
        e.number = r.u.lVal;
        std::snprintf(e.description, sizeof e.description, "cannot open port %d (result %d)", port_,
                      r.u.lVal);
        return false;
    }
    opened_ = true;
    return true;
}

MemberOutcome MemberSession::Call(const std::string& member, const std::vector<std::string>& args) {
    VmError e{};
    if (!object_ && VmAuto_CreateObject(ProgId(legacy_), &object_, &e) != 0) {
        object_ = nullptr;
        return Fail(ProgId(legacy_), e);
    }
    VmObject* const obj = object_;
    const VmTypeLib& lib = *VmObject_TypeInfo(obj);
    const auto entries = Find(lib, member);
    if (entries.empty()) {
        e.number = 438;
        std::snprintf(e.description, sizeof e.description, "%s has no member \"%s\"", lib.progid,
                      member.c_str());
        return Fail(member.c_str(), e);
    }
    const VmMemberInfo* m = entries.front();
    for (const VmMemberInfo* x : entries) {
        if (x->kind == VM_METHOD || (x->kind == VM_PROPERTYGET && args.empty()) ||
            (x->kind == VM_PROPERTYPUT && !args.empty())) {
            m = x;
        }
    }
    if (!OpenPort(e)) return Fail("PortInit", e);

    // The arguments fill the parameters the member reads; the ones it only writes start empty,
    // and so does one it reads and writes when no argument is left for it.
    std::vector<VmValue> values(m->paramCount);
    std::size_t next = 0;
    for (uint32_t i = 0; i < m->paramCount; ++i) {
        VmValue_Init(&values[i]);
        if (m->params[i].direction == VM_OUT) continue;
        if (next < args.size()) {
            const std::string& a = args[next++];
            VmValue_SetBytes(&values[i], a.data(), static_cast<uint32_t>(a.size()));
        } else if (m->params[i].direction != VM_INOUT || m->params[i].optional) {
            VmValue_SetMissing(&values[i]);
        }
    }
    // Trailing left-out optional parameters are simply not passed.
    std::size_t count = values.size();
    while (count > 0 && values[count - 1].vt == VM_ERROR) --count;
    if (next < args.size())
        count = values.size() + (args.size() - next);  // too many: the layer says 450
    std::vector<VmValue> passed(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i < values.size()) {
            passed[i] = values[i];
        } else {
            VmValue_Init(&passed[i]);
        }
    }
    VmValue result;
    VmValue_Init(&result);
    const int32_t r = VmObject_Invoke(obj, m->dispid, m->kind, passed.data(),
                                      static_cast<uint32_t>(count), &result, &e);
    MemberOutcome out;
    if (r != 0) {
        out = Fail(m->name, e);
    } else {
        // A method's Long (or GetMode's VARIANT) is a result code; GetErrorMessage returns text.
        const bool code = m->kind == VM_METHOD && result.vt == VM_LONG;
        std::string message;
        if (code && result.u.lVal != 1) {
            out.status = 1;
            int32_t id = 0;
            VmValue c, t;
            VmValue_Init(&t);
            VmValue_Init(&c);
            VmValue_SetLong(&c, result.u.lVal);
            if (VmObject_GetDispID(obj, "GetErrorMessage", &id, nullptr) == 0 &&
                VmObject_Invoke(obj, id, VM_METHOD, &c, 1, &t, nullptr) == 0) {
                message.assign(t.u.bstr.ptr, t.u.bstr.len);
            }
            VmValue_Clear(&t);
        }
        std::string outputs, lines;
        for (uint32_t i = 0; i < m->paramCount && i < count; ++i) {
            if (!m->params[i].byRef || m->params[i].direction == VM_IN) continue;
            outputs += std::string(outputs.empty() ? "" : ",") + JsonText(m->params[i].name) + ":" +
                       Show(passed[i], true);
            lines += std::string("  ") + m->params[i].name + " = " + Show(passed[i], false) + "\n";
        }
        out.json = std::string("{\"tool\":\"velmorif-cli\",\"ok\":") +
                   (out.status == 0 ? "true" : "false") + ",\"member\":" + JsonText(m->name) +
                   ",\"result\":" + Show(result, true) + ",\"outputs\":{" + outputs + "}";
        if (!message.empty()) out.json += ",\"message\":" + JsonText(message);
        out.json += "}";
        out.text = std::string(m->name) + " = " + Show(result, false) +
                   (message.empty() ? "" : "  (" + message + ")") + "\n" + lines;
    }
    for (auto& v : passed) VmValue_Clear(&v);
    VmValue_Clear(&result);
    return out;
}

int CallMember(bool legacy, int port, const std::string& member,
               const std::vector<std::string>& args, bool json) {
    // The session lives until the return, so the port is closed only after the outcome has been
    // printed.
    MemberSession session(legacy, port);
    return Print(session.Call(member, args), json);
}

// Reads the type information from the class, so no object is created and no port is touched.
int PrintTypeInfo(bool legacy, bool json) {
    VmError e{};
    VmClass* cls = nullptr;
    if (VmAuto_GetClass(ProgId(legacy), &cls, &e) != 0) return Fail(ProgId(legacy), e, json);
    const VmTypeLib& lib = *cls->vtbl->TypeInfo(cls);
    // Indexed by a member's kind: 1 is method, 2 get, 4 put. The blanks hold the positions between
    // them.
    const char* kinds[] = {"", "method", "get", "", "put"};
    if (json) {
        std::printf(
            "{\"library\":%s,\"version\":\"%u.%u\",\"libid\":%s,\"interface\":%s,\"iid\":%s,"
            "\"class\":%s,\"clsid\":%s,\"progid\":%s,\"enum\":{\"name\":%s,\"guid\":%s,\"values\":"
            "{",
            JsonText(lib.name).c_str(), lib.majorVersion, lib.minorVersion,
            JsonText(lib.libid).c_str(), JsonText(lib.interfaceName).c_str(),
            JsonText(lib.iid).c_str(), JsonText(lib.className).c_str(), JsonText(lib.clsid).c_str(),
            JsonText(lib.progid).c_str(), JsonText(lib.enumName).c_str(),
            JsonText(lib.enumGuid).c_str());
        for (uint32_t i = 0; i < lib.enumCount; ++i) {
            std::printf("%s%s:%d", i ? "," : "", JsonText(lib.enumValues[i].name).c_str(),
                        static_cast<int>(lib.enumValues[i].value));
        }
        std::printf("}},\"members\":[");
        for (uint32_t i = 0; i < lib.memberCount; ++i) {
            const VmMemberInfo& m = lib.members[i];
            // The dispatch identifier is printed as unsigned hex, so -4 would read 0xFFFFFFFC. It
            // is a quoted string because JSON has no hex numbers. An empty return type becomes
            // null.
            std::printf(
                "%s{\"slot\":%u,\"dispid\":\"0x%08X\",\"name\":%s,\"kind\":\"%s\",\"returns\":%s,"
                "\"params\":[",
                i ? "," : "", m.slot, static_cast<unsigned>(m.dispid), JsonText(m.name).c_str(),
                kinds[m.kind], m.returnTypeName[0] ? JsonText(m.returnTypeName).c_str() : "null");
            for (uint32_t k = 0; k < m.paramCount; ++k) {
                const VmParamInfo& p = m.params[k];
                std::printf("%s{\"name\":%s,\"type\":%s,\"byRef\":%s,\"optional\":%s", k ? "," : "",
                            JsonText(p.name).c_str(), JsonText(p.typeName).c_str(),
                            p.byRef ? "true" : "false", p.optional ? "true" : "false");
                // The key is left out when there is no default, which keeps that apart from a
                // default of 0.
                if (p.hasDefault) std::printf(",\"default\":%d", static_cast<int>(p.defaultValue));
                std::printf("}");
            }
            std::printf("]}");
        }
        std::printf("]}\n");
        return 0;
    }
    std::printf("library %s %u.%u {%s}\ninterface %s {%s}\nclass %s {%s} \"%s\"\nenum %s {%s}:",
                lib.name, lib.majorVersion, lib.minorVersion, lib.libid, lib.interfaceName, lib.iid,
                lib.className, lib.clsid, lib.progid, lib.enumName, lib.enumGuid);
    for (uint32_t i = 0; i < lib.enumCount; ++i) {
        std::printf(" %s = %d", lib.enumValues[i].name, static_cast<int>(lib.enumValues[i].value));
    }
    std::printf("\n\n slot  dispid      kind    member\n");
    for (uint32_t i = 0; i < lib.memberCount; ++i) {
        const VmMemberInfo& m = lib.members[i];
        std::string params;
        // Builds a Basic-style signature, such as "ByVal a As Long, Optional ByRef b As Long = 0".
        for (uint32_t k = 0; k < m.paramCount; ++k) {
            const VmParamInfo& p = m.params[k];
            params += std::string(k ? ", " : "") + (p.optional ? "Optional " : "") +
                      (p.byRef ? "ByRef " : "ByVal ") + p.name + " As " + p.typeName;
            if (p.hasDefault) params += " = " + std::to_string(p.defaultValue);
        }
        std::printf(" %4u  0x%08X  %-6s  %s(%s)%s%s\n", m.slot, static_cast<unsigned>(m.dispid),
                    kinds[m.kind], m.name, params.c_str(), m.returnTypeName[0] ? " As " : "",
                    m.returnTypeName);
    }
    return 0;
}

// A class that cannot be fetched counts as having no such member; the error is dropped here.
bool IsMember(bool legacy, const std::string& word) {
    VmClass* cls = nullptr;
    if (VmAuto_GetClass(ProgId(legacy), &cls, nullptr) != 0) return false;
    return !Find(*cls->vtbl->TypeInfo(cls), word).empty();
}

int RunDispatchCommand(bool legacy, int port, bool json, const std::vector<std::string>& args) {
    if (args.empty()) return -1;
    if (args[0] == "typeinfo") return PrintTypeInfo(legacy, json);
    if (args[0] == "call") {
        if (args.size() < 2) {
            std::fprintf(stderr, "velmorif-cli: call needs a member name\n");
            return 2;
        }
        return CallMember(legacy, port, args[1],
                          MemberArguments(args[1], {args.begin() + 2, args.end()}), json);
    }
    if (!IsMember(legacy, args[0])) return -1;
    return CallMember(legacy, port, args[0],
                      MemberArguments(args[0], {args.begin() + 1, args.end()}), json);
}

}  // namespace velmorif_cli
