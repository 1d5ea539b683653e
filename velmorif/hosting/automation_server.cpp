// The automation server of libVelmorIF2.so: the class Interface bound to its type library,
// member by member in slot order, and the library's server entry points.

#include <string>

#include "VelmorAuto.h"
#include "automation/registration.hpp"
#include "automation/server.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/members.hpp"

namespace {

using velmorif::Interface;
using velmorif::Long;
using Server = automation::Server<Interface, velmorif::kTypeLib>;

// The accessors and members that share a name.
constexpr void (Interface::*kPortSettingPut)(const std::string&) = &Interface::PortSetting;
constexpr std::string (Interface::*kPortSettingGet)() const = &Interface::PortSetting;
constexpr Long (Interface::*kCommPortNrGet)() const = &Interface::CommPortNr;
constexpr void (Interface::*kCommPortNrPut)(Long) = &Interface::CommPortNr;
constexpr std::string (Interface::*kLastOutputGet)() const = &Interface::lastOutput;
constexpr void (Interface::*kLastOutputPut)(const std::string&) = &Interface::lastOutput;
constexpr std::string (Interface::*kLastInputGet)() const = &Interface::lastInput;
constexpr void (Interface::*kLastInputPut)(const std::string&) = &Interface::lastInput;
constexpr Long (Interface::*kSendCmd)(const std::string&, std::string&) = &Interface::SendCmd;
constexpr Long (Interface::*kSendSimpleCmd)(const std::string&, std::string&,
                                            const Long&) = &Interface::SendSimpleCmd;
constexpr Long (Interface::*kGetAngle)(Long&, const Long&) = &Interface::GetAngle;

constexpr VmSlotFn kSlots[] = {
    Server::Bind<1, kPortSettingPut>,
    Server::Bind<2, kPortSettingGet>,
    Server::Bind<3, kCommPortNrGet>,
    Server::Bind<4, kCommPortNrPut>,
    Server::Bind<5, &Interface::DebugWindowsIsVisible>,
    Server::Bind<6, &Interface::GetLastErrorDesc>,
    Server::Bind<7, &Interface::OpenClosePort>,
    Server::Bind<8, kLastOutputGet>,
    Server::Bind<9, kLastInputPut>,
    Server::Bind<10, kLastOutputPut>,
    Server::Bind<11, kLastInputGet>,
    Server::Bind<12, &Interface::TimeOfLastCommand>,
    Server::Bind<13, &Interface::PortInit>,
    Server::Bind<14, &Interface::SendeRaw>,
    Server::Bind<15, &Interface::GetVersion>,
    Server::Bind<16, &Interface::WarteAufCR>,
    Server::Bind<17, kSendCmd>,
    Server::Bind<18, kSendSimpleCmd>,
    Server::Bind<19, &Interface::GetFactoryID>,
    Server::Bind<20, &Interface::Do_NOWA_Start>,
    Server::Bind<21, &Interface::Do_NOWA_Stop>,
    Server::Bind<22, &Interface::Do_Nowa_Read_Volume_Time>,
    Server::Bind<23, &Interface::GetMeterID>,
    Server::Bind<24, &Interface::SetMeterID>,
    Server::Bind<25, &Interface::SetFactoryID>,
    Server::Bind<26, &Interface::SetIndexUnit>,
    Server::Bind<27, &Interface::GetIndexUnit>,
    Server::Bind<28, &Interface::SetText>,
    Server::Bind<29, &Interface::GetText>,
    Server::Bind<30, &Interface::GetDateTime>,
    Server::Bind<31, &Interface::SetDateTime>,
    Server::Bind<32, &Interface::GetMetersizeVPRin>,
    Server::Bind<33, &Interface::SetMetersizeVPRin>,
    Server::Bind<34, &Interface::SetFactoryCorrection>,
    Server::Bind<35, &Interface::GetFactoryCorrection>,
    Server::Bind<36, &Interface::GetSealStatus>,
    Server::Bind<37, &Interface::Do_SealClose>,
    Server::Bind<38, &Interface::Do_SealOpen>,
    Server::Bind<39, &Interface::GetMode>,
    Server::Bind<40, &Interface::GetDisplayMode>,
    Server::Bind<41, &Interface::SetDisplayMode>,
    Server::Bind<42, &Interface::GetAMRdigits>,
    Server::Bind<43, &Interface::SetAMRdigits>,
    Server::Bind<44, &Interface::GetPulseOutput>,
    Server::Bind<45, &Interface::SetPulseOutput>,
    Server::Bind<46, &Interface::GetFieldcorrection>,
    Server::Bind<47, kGetAngle>,
    Server::Bind<48, &Interface::SetFieldcorrection>,
    Server::Bind<49, &Interface::GetErrorMessage>,
};
static_assert(std::size(kSlots) == velmorif::kMembers.size());

// The table is complete before any host can ask for the class.
const bool kInstalled = [] {
    Server::Install(kSlots, {&velmorif::DoEvents, &velmorif::WaitEvents, &velmorif::PostEvent});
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
    return automation::RegisterClass(registration, library, velmorif::kTypeLib.progid,
                                     velmorif::kTypeLib.clsid, error);
}

int32_t VmServer_Unregister(const char* registration, VmError* error) {
    return automation::UnregisterClass(registration, velmorif::kTypeLib.progid, error);
}

}  // extern "C"
