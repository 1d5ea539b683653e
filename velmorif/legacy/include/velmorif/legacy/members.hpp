#pragma once

#include "velmorif/members.hpp"

namespace velmorif::legacy {

/// The legacy edition's automation interface in slot order, with its own dispatch identifiers;
/// each member takes the parameters and result of the current edition's member of that name.
inline constexpr std::array<MemberInfo, 45> kMembers = [] {
    using enum MemberKind;
    const auto m = [](int slot, std::uint32_t dispid, const char* name, MemberKind kind) {
        return Renumbered(velmorif::kMembers, slot, dispid, name, kind);
    };
    return std::array<MemberInfo, 45>{{
        m(1, 0x68030006u, "PortSetting", PropertyPut),
        m(2, 0x68030006u, "PortSetting", PropertyGet),
        m(3, 0x68030005u, "CommPortNr", PropertyGet),
        m(4, 0x68030005u, "CommPortNr", PropertyPut),
        m(5, 0x68030004u, "DebugWindowsIsVisible", PropertyPut),
        m(6, 0x68030003u, "OpenClosePort", PropertyPut),
        m(7, 0x68030002u, "lastOutput", PropertyGet),
        m(8, 0x68030001u, "lastInput", PropertyGet),
        m(9, 0x68030000u, "TimeOfLastCommand", PropertyGet),
        m(10, 0x60030007u, "PortInit", Method),
        m(11, 0x6003000Cu, "SendeRaw", Method),
        m(12, 0x6003000Du, "GetVersion", Method),
        m(13, 0x6003000Eu, "WarteAufCR", Method),
        m(14, 0x60030011u, "SendCmd", Method),
        m(15, 0x60030012u, "SendSimpleCmd", Method),
        m(16, 0x60030013u, "GetFactoryID", Method),
        m(17, 0x60030014u, "Do_NOWA_Start", Method),
        m(18, 0x60030015u, "Do_NOWA_Stop", Method),
        m(19, 0x60030016u, "Do_Nowa_Read_Volume_Time", Method),
        m(20, 0x60030017u, "GetMeterID", Method),
        m(21, 0x60030018u, "SetMeterID", Method),
        m(22, 0x60030019u, "SetFactoryID", Method),
        m(23, 0x6003001Au, "SetIndexUnit", Method),
        m(24, 0x6003001Bu, "GetIndexUnit", Method),
        m(25, 0x6003001Cu, "SetText", Method),
        m(26, 0x6003001Du, "GetText", Method),
        m(27, 0x6003001Eu, "GetDateTime", Method),
        m(28, 0x6003001Fu, "SetDateTime", Method),
        m(29, 0x60030020u, "GetMetersizeVPRin", Method),
        m(30, 0x60030021u, "SetMetersizeVPRin", Method),
        m(31, 0x60030022u, "SetFactoryCorrection", Method),
        m(32, 0x60030023u, "GetFactoryCorrection", Method),
        m(33, 0x60030024u, "GetSealStatus", Method),
        m(34, 0x60030025u, "Do_SealClose", Method),
        m(35, 0x60030026u, "Do_SealOpen", Method),
        m(36, 0x60030027u, "GetMode", Method),
        m(37, 0x60030028u, "GetDisplayMode", Method),
        m(38, 0x60030029u, "SetDisplayMode", Method),
        m(39, 0x6003002Au, "GetAMRdigits", Method),
        m(40, 0x6003002Bu, "SetAMRdigits", Method),
        m(41, 0x6003002Cu, "GetPulseOutput", Method),
        m(42, 0x6003002Du, "SetPulseOutput", Method),
        m(43, 0x6003002Eu, "GetFieldcorrection", Method),
        m(44, 0x6003002Fu, "SetFieldcorrection", Method),
        m(45, 0x60030030u, "GetErrorMessage", Method),
    }};
}();

/// The legacy type library: its own identities, the same enumeration.
inline constexpr TypeLibInfo kTypeLib{
    "VelmorIF",
    1,
    0,
    "2E0FC9A6-2BC2-4E51-A906-41D93CB2FC5A",
    "_Interface",
    "AF5B97F9-A63C-44F4-BE8B-B050409A09D6",
    "Interface",
    "0AD426BB-7123-4370-8396-A435FE6BA8D3",
    "VelmorIF.Interface",
    "VELMORIF_EINHEIT",
    "48022517-D78C-4919-86F2-19F0FCC84520",
    velmorif::kEinheitValues,
    kMembers,
};

}  // namespace velmorif::legacy
