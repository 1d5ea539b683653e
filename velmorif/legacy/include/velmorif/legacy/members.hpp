#pragma once

#include "velmorif/members.hpp"

namespace velmorif::legacy {

/// The legacy edition's automation interface in slot order, with its own dispatch identifiers.
inline constexpr std::array<MemberInfo, 45> kMembers{{
    MemberInfo{1, 0x68030006u, "PortSetting", MemberKind::PropertyPut},
    MemberInfo{2, 0x68030006u, "PortSetting", MemberKind::PropertyGet},
    MemberInfo{3, 0x68030005u, "CommPortNr", MemberKind::PropertyGet},
    MemberInfo{4, 0x68030005u, "CommPortNr", MemberKind::PropertyPut},
    MemberInfo{5, 0x68030004u, "DebugWindowsIsVisible", MemberKind::PropertyPut},
    MemberInfo{6, 0x68030003u, "OpenClosePort", MemberKind::PropertyPut},
    MemberInfo{7, 0x68030002u, "lastOutput", MemberKind::PropertyGet},
    MemberInfo{8, 0x68030001u, "lastInput", MemberKind::PropertyGet},
    MemberInfo{9, 0x68030000u, "TimeOfLastCommand", MemberKind::PropertyGet},
    MemberInfo{10, 0x60030007u, "PortInit", MemberKind::Method},
    MemberInfo{11, 0x6003000Cu, "SendeRaw", MemberKind::Method},
    MemberInfo{12, 0x6003000Du, "GetVersion", MemberKind::Method},
    MemberInfo{13, 0x6003000Eu, "WarteAufCR", MemberKind::Method},
    MemberInfo{14, 0x60030011u, "SendCmd", MemberKind::Method},
    MemberInfo{15, 0x60030012u, "SendSimpleCmd", MemberKind::Method},
    MemberInfo{16, 0x60030013u, "GetFactoryID", MemberKind::Method},
    MemberInfo{17, 0x60030014u, "Do_NOWA_Start", MemberKind::Method},
    MemberInfo{18, 0x60030015u, "Do_NOWA_Stop", MemberKind::Method},
    MemberInfo{19, 0x60030016u, "Do_Nowa_Read_Volume_Time", MemberKind::Method},
    MemberInfo{20, 0x60030017u, "GetMeterID", MemberKind::Method},
    MemberInfo{21, 0x60030018u, "SetMeterID", MemberKind::Method},
    MemberInfo{22, 0x60030019u, "SetFactoryID", MemberKind::Method},
    MemberInfo{23, 0x6003001Au, "SetIndexUnit", MemberKind::Method},
    MemberInfo{24, 0x6003001Bu, "GetIndexUnit", MemberKind::Method},
    MemberInfo{25, 0x6003001Cu, "SetText", MemberKind::Method},
    MemberInfo{26, 0x6003001Du, "GetText", MemberKind::Method},
    MemberInfo{27, 0x6003001Eu, "GetDateTime", MemberKind::Method},
    MemberInfo{28, 0x6003001Fu, "SetDateTime", MemberKind::Method},
    MemberInfo{29, 0x60030020u, "GetMetersizeVPRin", MemberKind::Method},
    MemberInfo{30, 0x60030021u, "SetMetersizeVPRin", MemberKind::Method},
    MemberInfo{31, 0x60030022u, "SetFactoryCorrection", MemberKind::Method},
    MemberInfo{32, 0x60030023u, "GetFactoryCorrection", MemberKind::Method},
    MemberInfo{33, 0x60030024u, "GetSealStatus", MemberKind::Method},
    MemberInfo{34, 0x60030025u, "Do_SealClose", MemberKind::Method},
    MemberInfo{35, 0x60030026u, "Do_SealOpen", MemberKind::Method},
    MemberInfo{36, 0x60030027u, "GetMode", MemberKind::Method},
    MemberInfo{37, 0x60030028u, "GetDisplayMode", MemberKind::Method},
    MemberInfo{38, 0x60030029u, "SetDisplayMode", MemberKind::Method},
    MemberInfo{39, 0x6003002Au, "GetAMRdigits", MemberKind::Method},
    MemberInfo{40, 0x6003002Bu, "SetAMRdigits", MemberKind::Method},
    MemberInfo{41, 0x6003002Cu, "GetPulseOutput", MemberKind::Method},
    MemberInfo{42, 0x6003002Du, "SetPulseOutput", MemberKind::Method},
    MemberInfo{43, 0x6003002Eu, "GetFieldcorrection", MemberKind::Method},
    MemberInfo{44, 0x6003002Fu, "SetFieldcorrection", MemberKind::Method},
    MemberInfo{45, 0x60030030u, "GetErrorMessage", MemberKind::Method},
}};

}  // namespace velmorif::legacy
