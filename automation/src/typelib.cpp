// The C view of the type information and the look-ups of late binding.
#include "automation/typelib.hpp"

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/errors.hpp"
#include "automation/values.hpp"

namespace automation {

std::uint16_t VarTypeOf(ParamType t) {
    switch (t) {
        case ParamType::None:
            return VM_EMPTY;
        case ParamType::Long:
        case ParamType::Enum:
            return VM_LONG;
        case ParamType::Byte:
            return VM_BYTE;
        case ParamType::Double:
            return VM_DOUBLE;
        case ParamType::Date:
            return VM_DATE;
        case ParamType::String:
            return VM_BSTR;
        case ParamType::Bool:
            return VM_BOOL;
        case ParamType::Variant:
            return VM_VARIANT;
    }
    return VM_EMPTY;
}

const char* TypeNameOf(ParamType t, const TypeLibInfo& lib) {
    switch (t) {
        case ParamType::None:
            return "";
        case ParamType::Long:
            return "Long";
        case ParamType::Enum:
            return lib.enumName;
        case ParamType::Byte:
            return "Byte";
        case ParamType::Double:
            return "Double";
        case ParamType::Date:
            return "DATE";
        case ParamType::String:
            return "BSTR";
        case ParamType::Bool:
            return "VARIANT_BOOL";
        case ParamType::Variant:
            return "VARIANT";
    }
    return "";
}

std::uint16_t KindFlag(MemberKind k) {
    switch (k) {
        case MemberKind::Method:
            return VM_METHOD;
        case MemberKind::PropertyGet:
            return VM_PROPERTYGET;
        case MemberKind::PropertyPut:
            return VM_PROPERTYPUT;
    }
    return 0;
}

namespace {

struct Described {
    VmTypeLib lib{};
    std::vector<VmMemberInfo> members;
    std::vector<std::vector<VmParamInfo>> params;
    std::vector<VmEnumValue> enums;
};

std::unique_ptr<Described> Build(const TypeLibInfo& in) {
    auto d = std::make_unique<Described>();
    for (const auto& e : in.enumValues) d->enums.push_back({e.name, e.value});
    d->params.reserve(in.members.size());
    for (const MemberInfo& m : in.members) {
        auto& ps = d->params.emplace_back();
        for (const auto& p : m.params) {
            const std::uint8_t dir = p.dir == ParamDir::In    ? VM_IN
                                     : p.dir == ParamDir::Out ? VM_OUT
                                                              : VM_INOUT;
            ps.push_back({p.name, VarTypeOf(p.type), TypeNameOf(p.type, in), p.byRef, dir,
                          p.optional, p.hasDefault, p.defaultValue});
        }
        d->members.push_back({static_cast<std::uint32_t>(m.slot),
                              static_cast<std::int32_t>(m.dispid), m.name, KindFlag(m.kind),
                              VarTypeOf(m.returns), TypeNameOf(m.returns, in),
                              static_cast<std::uint32_t>(ps.size()), ps.data()});
    }
    VmTypeLib& l = d->lib;
    l.name = in.name;
    l.majorVersion = static_cast<std::uint16_t>(in.major);
    l.minorVersion = static_cast<std::uint16_t>(in.minor);
    l.libid = in.libid;
    l.interfaceName = in.interfaceName;
    l.iid = in.iid;
    l.className = in.className;
    l.clsid = in.clsid;
    l.progid = in.progid;
    l.enumName = in.enumName;
    l.enumGuid = in.enumGuid;
    l.enumCount = static_cast<std::uint32_t>(d->enums.size());
    l.enumValues = d->enums.data();
    l.memberCount = static_cast<std::uint32_t>(d->members.size());
    l.members = d->members.data();
    return d;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Hosts look up a member on every call, late-binding ones its name too: each thread keeps an
// index of each library, built on its first look-up, so a look-up takes no lock and no scan.
class LibIndex {
  public:
    /// A dispatch identifier's members: method, property get, property put.
    using Kinds = std::array<const MemberInfo*, 3>;

    explicit LibIndex(const TypeLibInfo& lib) {
        names_.reserve(lib.members.size());  // the views below point into these strings
        for (const MemberInfo& m : lib.members) {
            std::string& name = names_.emplace_back(m.name);
            for (char& c : name) c = Lower(c);
            const auto dispid = static_cast<std::int32_t>(m.dispid);
            ids_.emplace(name, dispid);  // the first one wins
            Kinds& kinds = members_[dispid];
            kinds[m.kind == MemberKind::Method        ? 0
                  : m.kind == MemberKind::PropertyGet ? 1
                                                      : 2] = &m;
        }
    }
    /// The member's dispatch identifier, or nothing; names compare without regard to case.
    std::optional<std::int32_t> Find(const char* name) const {
        char lowered[kLongest + 1];
        std::size_t n = 0;
        for (; name[n] != '\0'; ++n) {
            if (n == kLongest) return std::nullopt;
            lowered[n] = Lower(name[n]);
        }
        const auto it = ids_.find(std::string_view(lowered, n));
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    /// The members with this dispatch identifier, or null for none.
    const Kinds* Members(std::int32_t dispid) const {
        const auto it = members_.find(dispid);
        return it == members_.end() ? nullptr : &it->second;
    }

  private:
    static constexpr std::size_t kLongest = 255;  // longer than any member's name
    std::vector<std::string> names_;
    std::unordered_map<std::string_view, std::int32_t> ids_;
    std::unordered_map<std::int32_t, Kinds> members_;
};

const LibIndex& IndexOf(const TypeLibInfo& lib) {
    thread_local std::unordered_map<const TypeLibInfo*, LibIndex> indexes;
    return indexes.try_emplace(&lib, lib).first->second;
}

}  // namespace

const VmTypeLib& Describe(const TypeLibInfo& lib) {
    static std::mutex mutex;
    static std::map<const TypeLibInfo*, std::unique_ptr<Described>> built;
    std::lock_guard lock(mutex);
    auto& d = built[&lib];
    if (!d) d = Build(lib);
    return d->lib;
}

std::int32_t DispIdOf(const TypeLibInfo& lib, const char* name) {
    if (!name) Raise(errnum::InvalidArgument, "no member name");
    if (const auto id = IndexOf(lib).Find(name)) return *id;
    Raise(errnum::NoSuchMember, std::string(lib.progid) + " has no member \"" + name + "\"");
}

const MemberInfo& Resolve(const TypeLibInfo& lib, std::int32_t dispid, std::uint16_t kind) {
    if (kind == 0 || (kind & ~(VM_METHOD | VM_PROPERTYGET | VM_PROPERTYPUT)) != 0) {
        Raise(errnum::InvalidArgument, "unknown call kind " + std::to_string(kind));
    }
    const LibIndex::Kinds* found = IndexOf(lib).Members(dispid);
    const LibIndex::Kinds byKind = found ? *found : LibIndex::Kinds{};
    const bool known = found != nullptr;
    const bool property = byKind[1] != nullptr || byKind[2] != nullptr;
    // A host's "x = obj.Member" asks for a method or a get; the method wins, as automation does.
    if ((kind & VM_METHOD) && byKind[0]) return *byKind[0];
    if ((kind & VM_PROPERTYGET) && byKind[1]) return *byKind[1];
    if ((kind & VM_PROPERTYPUT) && byKind[2]) return *byKind[2];
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(dispid));
    if (!known)
        Raise(errnum::NoSuchMember, std::string("no member with dispatch identifier ") + id);
    if (property && (kind & (VM_PROPERTYPUT | VM_PROPERTYGET))) {
        Raise(errnum::WrongArguments,
              std::string("property ") + id +
                  ((kind & VM_PROPERTYPUT) ? " is read-only" : " is write-only"));
    }
    Raise(errnum::NoSuchMember, std::string("member ") + id + " cannot be called this way");
}

void CheckArguments(const MemberInfo& m, const VmValue* args, std::uint32_t count) {
    if (count > 0 && !args) Raise(errnum::InvalidArgument, "no argument array");
    if (count > m.params.size()) {
        Raise(errnum::WrongArguments, std::string(m.name) + " takes " +
                                          std::to_string(m.params.size()) + " arguments, not " +
                                          std::to_string(count));
    }
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        const bool present = i < count && !IsMissing(args[i]);
        if (!present && !m.params[i].optional) {
            Raise(errnum::ArgumentNotOptional, std::string(m.name) + ": " + m.params[i].name);
        }
        if (present && args[i].vt == VM_BSTR && !args[i].u.bstr.ptr && args[i].u.bstr.len) {
            Raise(errnum::InvalidArgument,
                  std::string(m.name) + ": " + m.params[i].name + " is a string without bytes");
        }
    }
}

}  // namespace automation
