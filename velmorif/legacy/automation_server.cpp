// The automation server of libVelmorIF.so (the legacy edition): the class Interface bound to its
// type library, member by member in slot order, and the library's server entry points.

#include <string>

#include "VelmorAuto.h"
#include "automation/registration.hpp"
#include "automation/server.hpp"
#include "velmorif/legacy/Interface.hpp"
#include "velmorif/legacy/members.hpp"

namespace {

using velmorif::Long;
using velmorif::legacy::Interface;
using Server = automation::Server<Interface, velmorif::legacy::kTypeLib>;

// The accessors and members that share a name.
constexpr void (Interface::*kPortSettingPut)(const std::string&) = &Interface::PortSetting;
constexpr std::string (Interface::*kPortSettingGet)() const = &Interface::PortSetting;
constexpr Long (Interface::*kCommPortNrGet)() const = &Interface::CommPortNr;
constexpr void (Interface::*kCommPortNrPut)(Long) = &Interface::CommPortNr;
constexpr std::string (Interface::*kLastOutputGet)() const = &Interface::lastOutput;
constexpr std::string (Interface::*kLastInputGet)() const = &Interface::lastInput;
constexpr Long (Interface::*kSendCmd)(const std::string&, std::string&) = &Interface::SendCmd;
constexpr Long (Interface::*kSendSimpleCmd)(const std::string&, std::string&,
                                            const Long&) = &Interface::SendSimpleCmd;

constexpr VmSlotFn kSlots[] = {
    Server::Bind<1, kPortSettingPut>,
    Server::Bind<2, kPortSettingGet>,
    Server::Bind<3, kCommPortNrGet>,
    Server::Bind<4, kCommPortNrPut>,
    Server::Bind<5, &Interface::DebugWindowsIsVisible>,
    Server::Bind<6, &Interface::OpenClosePort>,
    Server::Bind<7, kLastOutputGet>,
    Server::Bind<8, kLastInputGet>,
    Server::Bind<9, &Interface::TimeOfLastCommand>,
    Server::Bind<10, &Interface::PortInit>,
    Server::Bind<11, &Interface::SendeRaw>,
    Server::Bind<12, &Interface::GetVersion>,
    Server::Bind<13, &Interface::WarteAufCR>,
    Server::Bind<14, kSendCmd>,
    Server::Bind<15, kSendSimpleCmd>,
    Server::Bind<16, &Interface::GetFactoryID>,
    Server::Bind<17, &Interface::Do_NOWA_Start>,
    Server::Bind<18, &Interface::Do_NOWA_Stop>,
    Server::Bind<19, &Interface::Do_Nowa_Read_Volume_Time>,
    Server::Bind<20, &Interface::GetMeterID>,
    Server::Bind<21, &Interface::SetMeterID>,
    Server::Bind<22, &Interface::SetFactoryID>,
    Server::Bind<23, &Interface::SetIndexUnit>,
    Server::Bind<24, &Interface::GetIndexUnit>,
    Server::Bind<25, &Interface::SetText>,
    Server::Bind<26, &Interface::GetText>,
    Server::Bind<27, &Interface::GetDateTime>,
    Server::Bind<28, &Interface::SetDateTime>,
    Server::Bind<29, &Interface::GetMetersizeVPRin>,
    Server::Bind<30, &Interface::SetMetersizeVPRin>,
    Server::Bind<31, &Interface::SetFactoryCorrection>,
    Server::Bind<32, &Interface::GetFactoryCorrection>,
    Server::Bind<33, &Interface::GetSealStatus>,
    Server::Bind<34, &Interface::Do_SealClose>,
    Server::Bind<35, &Interface::Do_SealOpen>,
    Server::Bind<36, &Interface::GetMode>,
    Server::Bind<37, &Interface::GetDisplayMode>,
    Server::Bind<38, &Interface::SetDisplayMode>,
    Server::Bind<39, &Interface::GetAMRdigits>,
    Server::Bind<40, &Interface::SetAMRdigits>,
    Server::Bind<41, &Interface::GetPulseOutput>,
    Server::Bind<42, &Interface::SetPulseOutput>,
    Server::Bind<43, &Interface::GetFieldcorrection>,
    Server::Bind<44, &Interface::SetFieldcorrection>,
    Server::Bind<45, &Interface::GetErrorMessage>,
};
static_assert(std::size(kSlots) == velmorif::legacy::kMembers.size());

// The table is complete before any host can ask for the class.
const bool kInstalled = [] {
    Server::Install(kSlots, {&velmorif::legacy::DoEvents, &velmorif::legacy::WaitEvents,
                             &velmorif::legacy::PostEvent});
    return true;
}();

}  // namespace

extern "C" {

int32_t VmServer_GetClassObject(const char* clsid, VmClass** cls, VmError* error) {
    return Server::GetClassObject(clsid, cls, error);
}

int32_t VmServer_CanUnloadNow(void) {
    return automation::LiveObjects() == 0 ? 1 : 0;
}

int32_t VmServer_Register(const char* registration, const char* library, VmError* error) {
    return automation::RegisterClass(registration, library, velmorif::legacy::kTypeLib.progid,
                                     velmorif::legacy::kTypeLib.clsid, error);
}

int32_t VmServer_Unregister(const char* registration, VmError* error) {
    return automation::UnregisterClass(registration, velmorif::legacy::kTypeLib.progid, error);
}

}  // extern "C"
