#pragma once

#include <array>
#include <cstdint>

namespace velmorif {

enum class MemberKind : std::uint8_t { PropertyGet, PropertyPut, Method };

/// One entry of the dispatch interface: slot (from 1), dispatch identifier, name and kind.
struct MemberInfo {
    int slot;
    std::uint32_t dispid;
    const char* name;
    MemberKind kind;
};

/// The class's automation interface in slot order, with the fixed dispatch identifiers an
/// automation layer binds to. Property accessors keep their historic order (PortSetting's put
/// before its get, the lastOutput/lastInput accessors interleaved).
inline constexpr std::array<MemberInfo, 49> kMembers{{
    MemberInfo{1, 0x68030007u, "PortSetting", MemberKind::PropertyPut},
    MemberInfo{2, 0x68030007u, "PortSetting", MemberKind::PropertyGet},
    MemberInfo{3, 0x68030006u, "CommPortNr", MemberKind::PropertyGet},
    MemberInfo{4, 0x68030006u, "CommPortNr", MemberKind::PropertyPut},
    MemberInfo{5, 0x68030005u, "DebugWindowsIsVisible", MemberKind::PropertyPut},
    MemberInfo{6, 0x68030004u, "GetLastErrorDesc", MemberKind::PropertyGet},
    MemberInfo{7, 0x68030003u, "OpenClosePort", MemberKind::PropertyPut},
    MemberInfo{8, 0x68030002u, "lastOutput", MemberKind::PropertyGet},
    MemberInfo{9, 0x68030001u, "lastInput", MemberKind::PropertyPut},
    MemberInfo{10, 0x68030002u, "lastOutput", MemberKind::PropertyPut},
    MemberInfo{11, 0x68030001u, "lastInput", MemberKind::PropertyGet},
    MemberInfo{12, 0x68030000u, "TimeOfLastCommand", MemberKind::PropertyGet},
    MemberInfo{13, 0x60030008u, "PortInit", MemberKind::Method},
    MemberInfo{14, 0x6003000Du, "SendeRaw", MemberKind::Method},
    MemberInfo{15, 0x6003000Eu, "GetVersion", MemberKind::Method},
    MemberInfo{16, 0x6003000Fu, "WarteAufCR", MemberKind::Method},
    MemberInfo{17, 0x60030012u, "SendCmd", MemberKind::Method},
    MemberInfo{18, 0x60030013u, "SendSimpleCmd", MemberKind::Method},
    MemberInfo{19, 0x60030014u, "GetFactoryID", MemberKind::Method},
    MemberInfo{20, 0x60030015u, "Do_NOWA_Start", MemberKind::Method},
    MemberInfo{21, 0x60030016u, "Do_NOWA_Stop", MemberKind::Method},
    MemberInfo{22, 0x60030017u, "Do_Nowa_Read_Volume_Time", MemberKind::Method},
    MemberInfo{23, 0x60030018u, "GetMeterID", MemberKind::Method},
    MemberInfo{24, 0x60030019u, "SetMeterID", MemberKind::Method},
    MemberInfo{25, 0x6003001Au, "SetFactoryID", MemberKind::Method},
    MemberInfo{26, 0x6003001Bu, "SetIndexUnit", MemberKind::Method},
    MemberInfo{27, 0x6003001Cu, "GetIndexUnit", MemberKind::Method},
    MemberInfo{28, 0x6003001Du, "SetText", MemberKind::Method},
    MemberInfo{29, 0x6003001Eu, "GetText", MemberKind::Method},
    MemberInfo{30, 0x6003001Fu, "GetDateTime", MemberKind::Method},
    MemberInfo{31, 0x60030020u, "SetDateTime", MemberKind::Method},
    MemberInfo{32, 0x60030021u, "GetMetersizeVPRin", MemberKind::Method},
    MemberInfo{33, 0x60030022u, "SetMetersizeVPRin", MemberKind::Method},
    MemberInfo{34, 0x60030023u, "SetFactoryCorrection", MemberKind::Method},
    MemberInfo{35, 0x60030024u, "GetFactoryCorrection", MemberKind::Method},
    MemberInfo{36, 0x60030025u, "GetSealStatus", MemberKind::Method},
    MemberInfo{37, 0x60030026u, "Do_SealClose", MemberKind::Method},
    MemberInfo{38, 0x60030027u, "Do_SealOpen", MemberKind::Method},
    MemberInfo{39, 0x60030028u, "GetMode", MemberKind::Method},
    MemberInfo{40, 0x60030029u, "GetDisplayMode", MemberKind::Method},
    MemberInfo{41, 0x6003002Au, "SetDisplayMode", MemberKind::Method},
    MemberInfo{42, 0x6003002Bu, "GetAMRdigits", MemberKind::Method},
    MemberInfo{43, 0x6003002Cu, "SetAMRdigits", MemberKind::Method},
    MemberInfo{44, 0x6003002Du, "GetPulseOutput", MemberKind::Method},
    MemberInfo{45, 0x6003002Eu, "SetPulseOutput", MemberKind::Method},
    MemberInfo{46, 0x6003002Fu, "GetFieldcorrection", MemberKind::Method},
    MemberInfo{47, 0x60030030u, "GetAngle", MemberKind::Method},
    MemberInfo{48, 0x60030031u, "SetFieldcorrection", MemberKind::Method},
    MemberInfo{49, 0x60030032u, "GetErrorMessage", MemberKind::Method},
}};

}  // namespace velmorif
