#pragma once

// The legacy edition's type library: its own identities and dispatch identifiers over a subset
// of the current edition's members, each served by the same member function.

#include <array>

#include "automation/typeinfo.hpp"
#include "hosting/type_library.hpp"

namespace velmorif::legacy {

namespace detail {
using enum automation::MemberKind;
inline constexpr automation::Alias kAliases[] = {
    {0x68030006u, "PortSetting", PropertyPut},
    {0x68030006u, "PortSetting", PropertyGet},
    {0x68030005u, "CommPortNr", PropertyGet},
    {0x68030005u, "CommPortNr", PropertyPut},
    {0x68030004u, "DebugWindowsIsVisible", PropertyPut},
    {0x68030003u, "OpenClosePort", PropertyPut},
    {0x68030002u, "lastOutput", PropertyGet},
    {0x68030001u, "lastInput", PropertyGet},
    {0x68030000u, "TimeOfLastCommand", PropertyGet},
    {0x60030007u, "PortInit", Method},
    {0x6003000Cu, "SendeRaw", Method},
    {0x6003000Du, "GetVersion", Method},
    {0x6003000Eu, "WarteAufCR", Method},
    {0x60030011u, "SendCmd", Method},
    {0x60030012u, "SendSimpleCmd", Method},
    {0x60030013u, "GetFactoryID", Method},
    {0x60030014u, "Do_NOWA_Start", Method},
    {0x60030015u, "Do_NOWA_Stop", Method},
    {0x60030016u, "Do_Nowa_Read_Volume_Time", Method},
    {0x60030017u, "GetMeterID", Method},
    {0x60030018u, "SetMeterID", Method},
    {0x60030019u, "SetFactoryID", Method},
    {0x6003001Au, "SetIndexUnit", Method},
    {0x6003001Bu, "GetIndexUnit", Method},
    {0x6003001Cu, "SetText", Method},
    {0x6003001Du, "GetText", Method},
    {0x6003001Eu, "GetDateTime", Method},
    {0x6003001Fu, "SetDateTime", Method},
    {0x60030020u, "GetMetersizeVPRin", Method},
    {0x60030021u, "SetMetersizeVPRin", Method},
    {0x60030022u, "SetFactoryCorrection", Method},
    {0x60030023u, "GetFactoryCorrection", Method},
    {0x60030024u, "GetSealStatus", Method},
    {0x60030025u, "Do_SealClose", Method},
    {0x60030026u, "Do_SealOpen", Method},
    {0x60030027u, "GetMode", Method},
    {0x60030028u, "GetDisplayMode", Method},
    {0x60030029u, "SetDisplayMode", Method},
    {0x6003002Au, "GetAMRdigits", Method},
    {0x6003002Bu, "SetAMRdigits", Method},
    {0x6003002Cu, "GetPulseOutput", Method},
    {0x6003002Du, "SetPulseOutput", Method},
    {0x6003002Eu, "GetFieldcorrection", Method},
    {0x6003002Fu, "SetFieldcorrection", Method},
    {0x60030030u, "GetErrorMessage", Method},
};
}  // namespace detail

/// The legacy dispatch interface in slot order: the current edition's parameters, results and
/// member functions under the legacy dispatch identifiers.
inline constexpr auto kEntries = automation::Realias<hosting::kEntries, detail::kAliases>();

inline constexpr auto kMembers = automation::Members(kEntries);

/// The legacy type library: its own identities, the same enumeration.
inline constexpr automation::TypeLibInfo kTypeLib{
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
    hosting::kEinheitValues,
    kMembers,
};

}  // namespace velmorif::legacy
