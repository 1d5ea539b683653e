/*
 * Describes the host-visible members of Interface as constexpr data and ties them to C++ member
 * functions, so a generic automation layer can serve calls from tables. The data builds up in
 * steps: parameter lists and typed member pointers feed kEntries, kEntries yields kMembers, and
 * kTypeLib gathers those with the class and enum identities. The server in automation_server.cpp
 * is then instantiated from kTypeLib, and its slots from kEntries. Two specialisations ahead of
 * the tables adapt the library's own types: one turns a velmorif::Variant into a host value, the
 * other turns a caught exception into an automation error.
 */
#pragma once

// The type library of the class Interface: its identities, and every member of its dispatch
// interface in slot order with its parameters and the member function that serves it. The
// automation server builds the early-binding table from the same list; the legacy edition takes
// its members from it by name.

#include <array>
#include <string>
#include <tuple>

#include "VelmorAuto.h"
#include "automation/errors.hpp"
#include "automation/server.hpp"
#include "automation/typeinfo.hpp"
#include "caught_error.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/types.hpp"

namespace automation {

/// GetMode's result: a VARIANT of subtype Long, or empty.
template <>
struct ValueType<velmorif::Variant> {
    // Agrees with the Variant result type that GetMode's entry in kEntries declares; the two have
    // to change together.
    static constexpr ParamType type = ParamType::Variant;
    // Copies a result into the host's value. Long is the one subtype carried over, so a Variant of
    // any other subtype arrives as an empty value, not as an error. A GetMode that ends with
    // result code 1 gives the host a Long 1.
    static void Store(VmValue& v, const velmorif::Variant& x) {
        // Clearing comes first so that the branch not taken below still leaves a defined, empty
        // value instead of whatever v held before.
        VmValue_Clear(&v);
        if (x.vt == velmorif::Variant::Type::Long) VmValue_SetLong(&v, x.lVal);
    }
};

/// The meter interface's errors reach the host with their own number and description.
template <>
struct MemberErrors<velmorif::Interface> {
    // Takes no argument, so it has to run while the exception is still being handled: CaughtError
    // has nothing else to work from. It never returns normally; control leaves through the new
    // throw. SetIndexUnit called with 300, for example, raises 5, and the host sees error 5 with
    // the same description.
    [[noreturn]] static void Rethrow() {
        const velmorif::Error e = velmorif::CaughtError();
        // AutoError replaces the library's own exception type here, so code further out needs to
        // know only the automation error.
        throw AutoError(e.Number(), e.Description());
    }
};

}  // namespace automation

namespace velmorif::hosting {

using automation::Entry;
using enum automation::ParamType;
using namespace automation::typeinfo;

// Parameter lists, shared by the members that take the same ones.
inline constexpr automation::ParamInfo kPutString[] = {In("RHS", String, true)};
// Long, Bool, String and the like are ParamType enumerators in this namespace, brought in by the
// using enum above, and not the C++ types of the same name.
inline constexpr automation::ParamInfo kPutLong[] = {In("RHS", Long, true)};
inline constexpr automation::ParamInfo kPutBool[] = {In("RHS", Bool, true)};
inline constexpr automation::ParamInfo kStrMsg[] = {In("strMsg", String, true)};
inline constexpr automation::ParamInfo kStrVersion[] = {Out("strVersion", String)};
inline constexpr automation::ParamInfo kLngTimeout[] = {In("lngTimeout", Long, true)};
// strOutput is spelled out field by field because it carries a flag beyond what the Out entries
// elsewhere state. The entry is bound to the two-argument SendCmd, so the member function is
// always given a string to write the reply payload to.
inline constexpr automation::ParamInfo kSendCmd[] = {
    In("strInput", String, true), {"strOutput", String, true, automation::ParamDir::Out, true}};
// The closing 1000 is the default time-out in milliseconds. It is a separate copy of the default
// that the two-argument SendSimpleCmd documents, so a change to one needs the same change to the
// other.
inline constexpr automation::ParamInfo kSendSimpleCmd[] = {
    In("strInput", String, false),
    Out("strOutput", String),
    {"Timeout", Long, true, automation::ParamDir::In, true, true, 1000}};
inline constexpr automation::ParamInfo kStrDataOut[] = {Out("strData", String)};
// Shared by SetMeterID, SetFactoryID and SetText. No length limit is expressed here; the members
// apply it: command byte, 249 bytes of text and the closing 00 make the 251 bytes a payload may
// have.
inline constexpr automation::ParamInfo kStrDataIn[] = {In("strData", String, true)};
// The order must follow the parameters of Do_Nowa_Read_Volume_Time: volume, unit, time. Both outer
// values are Double, so swapping them would still look plausible while giving the host the wrong
// names.
inline constexpr automation::ParamInfo kNowaRead[] = {
    Out("dblVolumen", Double), Out("byteEinheit", Enum), Out("dblTime_ms", Double)};
inline constexpr automation::ParamInfo kEinheitIn[] = {In("byteEinheit", Enum, true)};
inline constexpr automation::ParamInfo kEinheitOut[] = {Out("byteEinheit", Enum)};
inline constexpr automation::ParamInfo kDateOut[] = {Out("DateTime", Date)};
inline constexpr automation::ParamInfo kDateIn[] = {In("DateTime", Date, true)};
inline constexpr automation::ParamInfo kVprOut[] = {Out("VPR_in", Double), Out("Metersize", Byte)};
inline constexpr automation::ParamInfo kVprIn[] = {In("VPR_in", Double, false),
                                                   In("Metersize", Byte, false)};
// Serves both correction setters. The limit of 12.7 either way is not part of the description; the
// member answers 96 for a value beyond it.
inline constexpr automation::ParamInfo kValueIn[] = {In("Value", Double, false)};
// The correction reads send the incoming value and write the one read.
inline constexpr automation::ParamInfo kValueInOut[] = {InOut("Value", Double)};
inline constexpr automation::ParamInfo kSealOut[] = {Out("blnSeal", Bool)};
// Shared by Do_SealOpen and GetMode, although their results differ: GetMode's entry adds Variant
// as its result type.
inline constexpr automation::ParamInfo kAnswerOut[] = {Out("strAnswer", String)};
inline constexpr automation::ParamInfo kModeOut[] = {Out("byteMode", Byte)};
inline constexpr automation::ParamInfo kModeIn[] = {In("byteMode", Byte, false)};
inline constexpr automation::ParamInfo kDigitsOut[] = {Out("str2Digits", String)};
// Despite the name, no length of two is enforced here. SetAMRdigits sends no closing 00, so up to
// 250 bytes fit beside the command byte.
inline constexpr automation::ParamInfo kDigitsIn[] = {In("str2Digits", String, false)};
inline constexpr automation::ParamInfo kByteDataOut[] = {Out("byteData", Byte)};
inline constexpr automation::ParamInfo kByteDataIn[] = {In("byteData", Byte, false)};
// The default wait of 3000 ms repeats the one documented for the one-argument GetAngle; keep both
// equal.
inline constexpr automation::ParamInfo kGetAngle[] = {
    Out("lngOutAngle", Long),
    {"lngMillisec", Long, true, automation::ParamDir::In, true, true, 3000}};
inline constexpr automation::ParamInfo kErrorcode[] = {In("lngErrorcode", Long, true)};

// The accessors and members that share a name.
inline constexpr void (Interface::*kPortSettingPut)(const std::string&) = &Interface::PortSetting;
// The name alone would be ambiguous, so the declared pointer type picks the overload: the const
// form returning a string is the getter, the form taking a string is the setter.
inline constexpr std::string (Interface::*kPortSettingGet)() const = &Interface::PortSetting;
// velmorif::Long has to be qualified, since plain Long names the ParamType enumerator in this
// namespace.
inline constexpr velmorif::Long (Interface::*kCommPortNrGet)() const = &Interface::CommPortNr;
inline constexpr void (Interface::*kCommPortNrPut)(velmorif::Long) = &Interface::CommPortNr;
inline constexpr std::string (Interface::*kLastOutputGet)() const = &Interface::lastOutput;
inline constexpr void (Interface::*kLastOutputPut)(const std::string&) = &Interface::lastOutput;
inline constexpr std::string (Interface::*kLastInputGet)() const = &Interface::lastInput;
inline constexpr void (Interface::*kLastInputPut)(const std::string&) = &Interface::lastInput;
// Selects the overload that returns the reply payload; the one without it has no entry of its own
// in kEntries.
inline constexpr velmorif::Long (Interface::*kSendCmd2)(const std::string&,
                                                        std::string&) = &Interface::SendCmd;
inline constexpr velmorif::Long (Interface::*kSendSimpleCmd3)(
    const std::string&, std::string&, const velmorif::Long&) = &Interface::SendSimpleCmd;
inline constexpr velmorif::Long (Interface::*kGetAngle2)(velmorif::Long&, const velmorif::Long&) =
    &Interface::GetAngle;

/// The dispatch interface in slot order, with the fixed dispatch identifiers hosts bind to.
/// Property accessors keep their historic order (PortSetting's put before its get, the
/// lastOutput/lastInput accessors interleaved).
inline constexpr std::tuple kEntries{
    Entry{Put(0x68030007u, "PortSetting", kPutString), kPortSettingPut},
    Entry{Get(0x68030007u, "PortSetting", String), kPortSettingGet},
    Entry{Get(0x68030006u, "CommPortNr", Long), kCommPortNrGet},
    Entry{Put(0x68030006u, "CommPortNr", kPutLong), kCommPortNrPut},
    Entry{Put(0x68030005u, "DebugWindowsIsVisible", kPutBool), &Interface::DebugWindowsIsVisible},
    Entry{Get(0x68030004u, "GetLastErrorDesc", String), &Interface::GetLastErrorDesc},
    Entry{Put(0x68030003u, "OpenClosePort", kPutBool), &Interface::OpenClosePort},
    Entry{Get(0x68030002u, "lastOutput", String), kLastOutputGet},
    Entry{Put(0x68030001u, "lastInput", kPutString), kLastInputPut},
    Entry{Put(0x68030002u, "lastOutput", kPutString), kLastOutputPut},
    Entry{Get(0x68030001u, "lastInput", String), kLastInputGet},
    Entry{Get(0x68030000u, "TimeOfLastCommand", Long), &Interface::TimeOfLastCommand},
    Entry{Call(0x60030008u, "PortInit"), &Interface::PortInit},
    Entry{Call(0x6003000Du, "SendeRaw", kStrMsg), &Interface::SendeRaw},
    Entry{Call(0x6003000Eu, "GetVersion", kStrVersion), &Interface::GetVersion},
    Entry{Call(0x6003000Fu, "WarteAufCR", kLngTimeout), &Interface::WarteAufCR},
    Entry{Call(0x60030012u, "SendCmd", kSendCmd), kSendCmd2},
    Entry{Call(0x60030013u, "SendSimpleCmd", kSendSimpleCmd), kSendSimpleCmd3},
    Entry{Call(0x60030014u, "GetFactoryID", kStrDataOut), &Interface::GetFactoryID},
    Entry{Call(0x60030015u, "Do_NOWA_Start"), &Interface::Do_NOWA_Start},
    Entry{Call(0x60030016u, "Do_NOWA_Stop"), &Interface::Do_NOWA_Stop},
    Entry{Call(0x60030017u, "Do_Nowa_Read_Volume_Time", kNowaRead),
          &Interface::Do_Nowa_Read_Volume_Time},
    Entry{Call(0x60030018u, "GetMeterID", kStrDataOut), &Interface::GetMeterID},
    Entry{Call(0x60030019u, "SetMeterID", kStrDataIn), &Interface::SetMeterID},
    Entry{Call(0x6003001Au, "SetFactoryID", kStrDataIn), &Interface::SetFactoryID},
    Entry{Call(0x6003001Bu, "SetIndexUnit", kEinheitIn), &Interface::SetIndexUnit},
    Entry{Call(0x6003001Cu, "GetIndexUnit", kEinheitOut), &Interface::GetIndexUnit},
    Entry{Call(0x6003001Du, "SetText", kStrDataIn), &Interface::SetText},
    Entry{Call(0x6003001Eu, "GetText", kStrDataOut), &Interface::GetText},
    Entry{Call(0x6003001Fu, "GetDateTime", kDateOut), &Interface::GetDateTime},
    Entry{Call(0x60030020u, "SetDateTime", kDateIn), &Interface::SetDateTime},
    Entry{Call(0x60030021u, "GetMetersizeVPRin", kVprOut), &Interface::GetMetersizeVPRin},
    Entry{Call(0x60030022u, "SetMetersizeVPRin", kVprIn), &Interface::SetMetersizeVPRin},
    Entry{Call(0x60030023u, "SetFactoryCorrection", kValueIn), &Interface::SetFactoryCorrection},
    Entry{Call(0x60030024u, "GetFactoryCorrection", kValueInOut), &Interface::GetFactoryCorrection},
    Entry{Call(0x60030025u, "GetSealStatus", kSealOut), &Interface::GetSealStatus},
    Entry{Call(0x60030026u, "Do_SealClose"), &Interface::Do_SealClose},
    Entry{Call(0x60030027u, "Do_SealOpen", kAnswerOut), &Interface::Do_SealOpen},
    Entry{Call(0x60030028u, "GetMode", kAnswerOut, Variant), &Interface::GetMode},
    Entry{Call(0x60030029u, "GetDisplayMode", kModeOut), &Interface::GetDisplayMode},
    Entry{Call(0x6003002Au, "SetDisplayMode", kModeIn), &Interface::SetDisplayMode},
    Entry{Call(0x6003002Bu, "GetAMRdigits", kDigitsOut), &Interface::GetAMRdigits},
    Entry{Call(0x6003002Cu, "SetAMRdigits", kDigitsIn), &Interface::SetAMRdigits},
    Entry{Call(0x6003002Du, "GetPulseOutput", kByteDataOut), &Interface::GetPulseOutput},
    Entry{Call(0x6003002Eu, "SetPulseOutput", kByteDataIn), &Interface::SetPulseOutput},
    Entry{Call(0x6003002Fu, "GetFieldcorrection", kValueInOut), &Interface::GetFieldcorrection},
    Entry{Call(0x60030030u, "GetAngle", kGetAngle), kGetAngle2},
    Entry{Call(0x60030031u, "SetFieldcorrection", kValueIn), &Interface::SetFieldcorrection},
    Entry{Call(0x60030032u, "GetErrorMessage", kErrorcode, String), &Interface::GetErrorMessage},
};

// Derived from kEntries so that the published member list and the slots built from the same tuple
// cannot disagree. Position in that tuple is the slot, so inserting or reordering entries moves
// later members for hosts bound early, even when their dispatch identifiers stay the same. A
// property's get and put share one identifier, as PortSetting does with 0x68030007, yet take two
// slots.
inline constexpr auto kMembers = automation::Members(kEntries);

/// VELMORIF_EINHEIT's named values (2 and 3 have no name).
inline constexpr std::array<automation::EnumValueInfo, 4> kEinheitValues{
    {{"M3", M3}, {"CF", CF}, {"GAL", GAL}, {"IGAL", IGAL}}};

/// The type library of this edition.
inline constexpr automation::TypeLibInfo kTypeLib{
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

}  // namespace velmorif::hosting
