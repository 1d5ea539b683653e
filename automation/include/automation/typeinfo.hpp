#pragma once

// The type model of an automation class: its library, identities, the members of its dispatch
// interface in slot order with their parameters, and its one enumeration. An edition writes its
// members once, each with the function that serves it (Entry); the slot numbers follow from the
// order, and the server builds its early-binding table from the same list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

namespace automation {

enum class MemberKind : std::uint8_t { PropertyGet, PropertyPut, Method };

/// Automation types of parameters and results. Enum is the library's enumeration (a 4-byte
/// integer); Variant a VARIANT result; None marks a property put's or a member's missing result.
enum class ParamType : std::uint8_t { None, Long, Byte, Double, Date, String, Bool, Variant, Enum };

/// What a member does with a parameter, as a hint for hosts: In is read, Out is written (the
/// member does not read it, and leaves it as it came when it has nothing to write), and InOut
/// is both. Every by-reference value travels in and out; by-value ones are not written back.
enum class ParamDir : std::uint8_t { In, Out, InOut };

/// One parameter of a member.
struct ParamInfo {
    const char* name;
    ParamType type;
    bool byRef;
    ParamDir dir = ParamDir::In;
    bool optional = false;
    bool hasDefault = false;
    std::int32_t defaultValue = 0;  ///< when hasDefault (the only defaults are Long values)
};

/// One entry of the dispatch interface: slot (from 1), dispatch identifier, name, kind,
/// parameters and result type.
struct MemberInfo {
    int slot;
    std::uint32_t dispid;
    const char* name;
    MemberKind kind;
    std::span<const ParamInfo> params;
    ParamType returns;
};

/// One named value of the enumeration.
struct EnumValueInfo {
    const char* name;
    std::int32_t value;
};

/// A type library: names, version, identities and the interface in slot order.
struct TypeLibInfo {
    const char* name;
    int major;
    int minor;
    const char* libid;
    const char* interfaceName;
    const char* iid;
    const char* className;
    const char* clsid;
    const char* progid;
    const char* enumName;
    const char* enumGuid;
    std::span<const EnumValueInfo> enumValues;
    std::span<const MemberInfo> members;
};

/// A member of the interface and the member function of the class that serves it.
template <class Fn>
struct Entry {
    MemberInfo info;
    Fn fn;
};

/// A member taken from another list by name and kind, under an identifier of its own.
struct Alias {
    std::uint32_t dispid;
    std::string_view name;
    MemberKind kind;
};

/// Builders for the member lists; the slot is filled in from the order (Members).
namespace typeinfo {

constexpr ParamInfo In(const char* n, ParamType t, bool ref) {
    return {n, t, ref};
}
constexpr ParamInfo Out(const char* n, ParamType t) {
    return {n, t, true, ParamDir::Out};
}
constexpr ParamInfo InOut(const char* n, ParamType t) {
    return {n, t, true, ParamDir::InOut};
}

inline constexpr std::span<const ParamInfo> kNoParams{};

constexpr MemberInfo Get(std::uint32_t dispid, const char* name, ParamType t) {
    return {0, dispid, name, MemberKind::PropertyGet, kNoParams, t};
}
constexpr MemberInfo Put(std::uint32_t dispid, const char* name, std::span<const ParamInfo> value) {
    return {0, dispid, name, MemberKind::PropertyPut, value, ParamType::None};
}
constexpr MemberInfo Call(std::uint32_t dispid, const char* name,
                          std::span<const ParamInfo> params = kNoParams,
                          ParamType returns = ParamType::Long) {
    return {0, dispid, name, MemberKind::Method, params, returns};
}

}  // namespace typeinfo

/// The members of a list of entries, numbered from slot 1 in their order.
template <class... Fns>
constexpr std::array<MemberInfo, sizeof...(Fns)> Members(const std::tuple<Entry<Fns>...>& entries) {
    return std::apply(
        [](const auto&... e) {
            int slot = 0;
            return std::array<MemberInfo, sizeof...(Fns)>{MemberInfo{
                ++slot, e.info.dispid, e.info.name, e.info.kind, e.info.params, e.info.returns}...};
        },
        entries);
}

namespace detail {

template <class Entries, std::size_t... I>
constexpr std::size_t FindEntry(const Entries& entries, const Alias& a, std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    ((std::get<I>(entries).info.name == a.name && std::get<I>(entries).info.kind == a.kind
          ? (found = I)
          : 0),
     ...);
    if (found == sizeof...(I)) throw "no such member";  // a compile-time error
    return found;
}

template <const auto& Entries>
constexpr std::size_t FindEntry(const Alias& a) {
    using Tuple = std::remove_cvref_t<decltype(Entries)>;
    return FindEntry(Entries, a, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

/// Entries made from those of another class (Entries) by name and kind, in the order and under
/// the dispatch identifiers of aliases: an edition that serves a subset of another's members
/// with that edition's parameters and functions.
template <const auto& Entries, const auto& Aliases>
constexpr auto Realias() {
    return []<std::size_t... K>(std::index_sequence<K...>) {
        return std::tuple{[] {
            constexpr const auto& source =
                std::get<detail::FindEntry<Entries>(Aliases[K])>(Entries);
            MemberInfo info = source.info;
            info.dispid = Aliases[K].dispid;
            return Entry{info, source.fn};
        }()...};
    }
    (std::make_index_sequence<std::size(Aliases)>{});
}

}  // namespace automation
