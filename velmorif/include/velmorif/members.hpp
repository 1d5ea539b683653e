#pragma once

// The type information of the class: its library, identities, every member of the dispatch
// interface in slot order with its parameters, and the enumeration. The automation layer binds
// to it; hosts read it through that layer.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmorif {

enum class MemberKind : std::uint8_t { PropertyGet, PropertyPut, Method };

/// Automation types of parameters and results. Einheit is VELMORIF_EINHEIT (a 4-byte integer);
/// Variant is GetMode's result; None marks a property put's or a member's missing result.
enum class ParamType : std::uint8_t {
    None,
    Long,
    Byte,
    Double,
    Date,
    String,
    Bool,
    Variant,
    Einheit
};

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

/// A type library: names, version, our own identities and the interface in slot order.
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

namespace typeinfo {

using enum ParamType;
using enum MemberKind;
constexpr ParamInfo In(const char* n, ParamType t, bool ref) {
    return {n, t, ref};
}
constexpr ParamInfo Out(const char* n, ParamType t) {
    return {n, t, true, ParamDir::Out};
}
constexpr ParamInfo InOut(const char* n, ParamType t) {
    return {n, t, true, ParamDir::InOut};
}

// Parameter lists, shared by the members that take the same ones.
inline constexpr ParamInfo kPutString[] = {In("RHS", String, true)};
inline constexpr ParamInfo kPutLong[] = {In("RHS", Long, true)};
inline constexpr ParamInfo kPutBool[] = {In("RHS", Bool, true)};
inline constexpr ParamInfo kStrMsg[] = {In("strMsg", String, true)};
inline constexpr ParamInfo kStrVersion[] = {Out("strVersion", String)};
inline constexpr ParamInfo kLngTimeout[] = {In("lngTimeout", Long, true)};
inline constexpr ParamInfo kSendCmd[] = {In("strInput", String, true),
                                         {"strOutput", String, true, ParamDir::Out, true}};
inline constexpr ParamInfo kSendSimpleCmd[] = {
    In("strInput", String, false),
    Out("strOutput", String),
    {"Timeout", Long, true, ParamDir::In, true, true, 1000}};
inline constexpr ParamInfo kStrDataOut[] = {Out("strData", String)};
inline constexpr ParamInfo kStrDataIn[] = {In("strData", String, true)};
inline constexpr ParamInfo kNowaRead[] = {Out("dblVolumen", Double), Out("byteEinheit", Einheit),
                                          Out("dblTime_ms", Double)};
inline constexpr ParamInfo kEinheitIn[] = {In("byteEinheit", Einheit, true)};
inline constexpr ParamInfo kEinheitOut[] = {Out("byteEinheit", Einheit)};
inline constexpr ParamInfo kDateOut[] = {Out("DateTime", Date)};
inline constexpr ParamInfo kDateIn[] = {In("DateTime", Date, true)};
inline constexpr ParamInfo kVprOut[] = {Out("VPR_in", Double), Out("Metersize", Byte)};
inline constexpr ParamInfo kVprIn[] = {In("VPR_in", Double, false), In("Metersize", Byte, false)};
inline constexpr ParamInfo kValueIn[] = {In("Value", Double, false)};
// The correction reads send the incoming value and write the one read.
inline constexpr ParamInfo kValueInOut[] = {InOut("Value", Double)};
inline constexpr ParamInfo kSealOut[] = {Out("blnSeal", Bool)};
inline constexpr ParamInfo kAnswerOut[] = {Out("strAnswer", String)};
inline constexpr ParamInfo kModeOut[] = {Out("byteMode", Byte)};
inline constexpr ParamInfo kModeIn[] = {In("byteMode", Byte, false)};
inline constexpr ParamInfo kDigitsOut[] = {Out("str2Digits", String)};
inline constexpr ParamInfo kDigitsIn[] = {In("str2Digits", String, false)};
inline constexpr ParamInfo kByteDataOut[] = {Out("byteData", Byte)};
inline constexpr ParamInfo kByteDataIn[] = {In("byteData", Byte, false)};
inline constexpr ParamInfo kGetAngle[] = {
    Out("lngOutAngle", Long), {"lngMillisec", Long, true, ParamDir::In, true, true, 3000}};
inline constexpr ParamInfo kErrorcode[] = {In("lngErrorcode", Long, true)};

constexpr std::span<const ParamInfo> kNoParams{};

constexpr MemberInfo Get(int slot, std::uint32_t dispid, const char* name, ParamType t) {
    return {slot, dispid, name, PropertyGet, kNoParams, t};
}
constexpr MemberInfo Put(int slot, std::uint32_t dispid, const char* name,
                         std::span<const ParamInfo> value) {
    return {slot, dispid, name, PropertyPut, value, None};
}
constexpr MemberInfo Call(int slot, std::uint32_t dispid, const char* name,
                          std::span<const ParamInfo> params = kNoParams, ParamType returns = Long) {
    return {slot, dispid, name, Method, params, returns};
}

}  // namespace typeinfo

namespace typeinfo {

// Written inside typeinfo, where its names (Long, Variant, ...) are found before velmorif's own
// types of the same spelling, whatever a file included before this header.
inline constexpr std::array<MemberInfo, 49> kMemberTable{{
    Put(1, 0x68030007u, "PortSetting", kPutString),
    Get(2, 0x68030007u, "PortSetting", String),
    Get(3, 0x68030006u, "CommPortNr", Long),
    Put(4, 0x68030006u, "CommPortNr", kPutLong),
    Put(5, 0x68030005u, "DebugWindowsIsVisible", kPutBool),
    Get(6, 0x68030004u, "GetLastErrorDesc", String),
    Put(7, 0x68030003u, "OpenClosePort", kPutBool),
    Get(8, 0x68030002u, "lastOutput", String),
    Put(9, 0x68030001u, "lastInput", kPutString),
    Put(10, 0x68030002u, "lastOutput", kPutString),
    Get(11, 0x68030001u, "lastInput", String),
    Get(12, 0x68030000u, "TimeOfLastCommand", Long),
    Call(13, 0x60030008u, "PortInit"),
    Call(14, 0x6003000Du, "SendeRaw", kStrMsg),
    Call(15, 0x6003000Eu, "GetVersion", kStrVersion),
    Call(16, 0x6003000Fu, "WarteAufCR", kLngTimeout),
    Call(17, 0x60030012u, "SendCmd", kSendCmd),
    Call(18, 0x60030013u, "SendSimpleCmd", kSendSimpleCmd),
    Call(19, 0x60030014u, "GetFactoryID", kStrDataOut),
    Call(20, 0x60030015u, "Do_NOWA_Start"),
    Call(21, 0x60030016u, "Do_NOWA_Stop"),
    Call(22, 0x60030017u, "Do_Nowa_Read_Volume_Time", kNowaRead),
    Call(23, 0x60030018u, "GetMeterID", kStrDataOut),
    Call(24, 0x60030019u, "SetMeterID", kStrDataIn),
    Call(25, 0x6003001Au, "SetFactoryID", kStrDataIn),
    Call(26, 0x6003001Bu, "SetIndexUnit", kEinheitIn),
    Call(27, 0x6003001Cu, "GetIndexUnit", kEinheitOut),
    Call(28, 0x6003001Du, "SetText", kStrDataIn),
    Call(29, 0x6003001Eu, "GetText", kStrDataOut),
    Call(30, 0x6003001Fu, "GetDateTime", kDateOut),
    Call(31, 0x60030020u, "SetDateTime", kDateIn),
    Call(32, 0x60030021u, "GetMetersizeVPRin", kVprOut),
    Call(33, 0x60030022u, "SetMetersizeVPRin", kVprIn),
    Call(34, 0x60030023u, "SetFactoryCorrection", kValueIn),
    Call(35, 0x60030024u, "GetFactoryCorrection", kValueInOut),
    Call(36, 0x60030025u, "GetSealStatus", kSealOut),
    Call(37, 0x60030026u, "Do_SealClose"),
    Call(38, 0x60030027u, "Do_SealOpen", kAnswerOut),
    Call(39, 0x60030028u, "GetMode", kAnswerOut, Variant),
    Call(40, 0x60030029u, "GetDisplayMode", kModeOut),
    Call(41, 0x6003002Au, "SetDisplayMode", kModeIn),
    Call(42, 0x6003002Bu, "GetAMRdigits", kDigitsOut),
    Call(43, 0x6003002Cu, "SetAMRdigits", kDigitsIn),
    Call(44, 0x6003002Du, "GetPulseOutput", kByteDataOut),
    Call(45, 0x6003002Eu, "SetPulseOutput", kByteDataIn),
    Call(46, 0x6003002Fu, "GetFieldcorrection", kValueInOut),
    Call(47, 0x60030030u, "GetAngle", kGetAngle),
    Call(48, 0x60030031u, "SetFieldcorrection", kValueIn),
    Call(49, 0x60030032u, "GetErrorMessage", kErrorcode, String),
}};

}  // namespace typeinfo

/// The class's automation interface in slot order, with the fixed dispatch identifiers an
/// automation layer binds to. Property accessors keep their historic order (PortSetting's put
/// before its get, the lastOutput/lastInput accessors interleaved).
inline constexpr const std::array<MemberInfo, 49>& kMembers = typeinfo::kMemberTable;

/// VELMORIF_EINHEIT's named values (2 and 3 have no name).
inline constexpr std::array<EnumValueInfo, 4> kEinheitValues{
    {{"M3", 0}, {"CF", 1}, {"GAL", 4}, {"IGAL", 5}}};

/// The type library of this edition.
inline constexpr TypeLibInfo kTypeLib{
    "VelmorIF2",
    1,
    0,
    "E38B4A43-D28B-4801-9715-2D56B36D3779",
    "_Interface",
    "EADAAB70-CC79-4EA2-B87B-B60CF2A93C3A",
    "Interface",
    "62AE9414-C57C-44F7-A535-3B50B1A3900D",
    "VelmorIF2.Interface",
    "VELMORIF_EINHEIT",
    "FFF30E91-98E2-4490-A548-1815F781108B",
    kEinheitValues,
    kMembers,
};

/// The entry of `members` with this name and kind, for editions that reuse a member's
/// parameters under their own slot and dispatch identifier.
constexpr MemberInfo Renumbered(std::span<const MemberInfo> members, int slot, std::uint32_t dispid,
                                std::string_view name, MemberKind kind) {
    for (const MemberInfo& m : members) {
        if (m.name == name && m.kind == kind)
            return {slot, dispid, m.name, kind, m.params, m.returns};
    }
    throw "no such member";  // a compile-time error in a constant expression
}

}  // namespace velmorif
