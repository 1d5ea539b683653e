// The legacy edition's class: every member forwards to the shared implementation, which runs
// with the legacy policy (legacy_edition.cpp).

#include "velmorif/legacy/Interface.hpp"

#include <utility>

#include "interface_state.hpp"
#include "legacy_edition.hpp"
#include "platform/event_pump.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/frmMain.hpp"

namespace velmorif::legacy {

Interface::Interface(const Environment& env)
    : impl_(InterfaceFactory::Make(env, LegacyEdition())) {}

Interface::~Interface() = default;

void Interface::PortSetting(const std::string& value) {
    impl_->PortSetting(value);
}
std::string Interface::PortSetting() const {
    return impl_->PortSetting();
}
Long Interface::CommPortNr() const {
    return impl_->CommPortNr();
}
void Interface::CommPortNr(Long value) {
    impl_->CommPortNr(value);
}
void Interface::DebugWindowsIsVisible(VARIANT_BOOL value) {
    impl_->DebugWindowsIsVisible(value);
}
void Interface::OpenClosePort(VARIANT_BOOL value) {
    impl_->OpenClosePort(value);
}
std::string Interface::lastOutput() const {
    return impl_->lastOutput();
}
/// The last message handed to SendeRaw.
std::string Interface::lastInput() const {
    return impl_->lastInput();
}
Long Interface::TimeOfLastCommand() const {
    return impl_->TimeOfLastCommand();
}
Long Interface::PortInit() {
    return impl_->PortInit();
}
Long Interface::OpenPort(const std::string& name) {
    return impl_->OpenPort(name);
}
void Interface::NamePort(Long portNumber, const std::string& name) {
    velmorif::Interface::NamePort(portNumber, name);
}
Long Interface::SendeRaw(const std::string& strMsg) {
    return impl_->SendeRaw(strMsg);
}
Long Interface::GetVersion(std::string& strVersion) {
    return impl_->GetVersion(strVersion);
}
Long Interface::WarteAufCR(const Long& lngTimeout) {
    return impl_->WarteAufCR(lngTimeout);
}
Long Interface::SendCmd(const std::string& strInput, std::string& strOutput) {
    return impl_->SendCmd(strInput, strOutput);
}
Long Interface::SendCmd(const std::string& strInput) {
    return impl_->SendCmd(strInput);
}
Long Interface::SendSimpleCmd(const std::string& strInput, std::string& strOutput,
                              const Long& Timeout) {
    return impl_->SendSimpleCmd(strInput, strOutput, Timeout);
}
Long Interface::SendSimpleCmd(const std::string& strInput, std::string& strOutput) {
    return impl_->SendSimpleCmd(strInput, strOutput);
}
Long Interface::GetFactoryID(std::string& strData) {
    return impl_->GetFactoryID(strData);
}
Long Interface::Do_NOWA_Start() {
    return impl_->Do_NOWA_Start();
}
Long Interface::Do_NOWA_Stop() {
    return impl_->Do_NOWA_Stop();
}
Long Interface::Do_Nowa_Read_Volume_Time(double& dblVolumen, VELMORIF_EINHEIT& byteEinheit,
                                         double& dblTime_ms) {
    return impl_->Do_Nowa_Read_Volume_Time(dblVolumen, byteEinheit, dblTime_ms);
}
Long Interface::GetMeterID(std::string& strData) {
    return impl_->GetMeterID(strData);
}
Long Interface::SetMeterID(const std::string& strData) {
    return impl_->SetMeterID(strData);
}
Long Interface::SetFactoryID(const std::string& strData) {
    return impl_->SetFactoryID(strData);
}
Long Interface::SetIndexUnit(const VELMORIF_EINHEIT& byteEinheit) {
    return impl_->SetIndexUnit(byteEinheit);
}
Long Interface::GetIndexUnit(VELMORIF_EINHEIT& byteEinheit) {
    return impl_->GetIndexUnit(byteEinheit);
}
Long Interface::SetText(const std::string& strData) {
    return impl_->SetText(strData);
}
Long Interface::GetText(std::string& strData) {
    return impl_->GetText(strData);
}
Long Interface::GetDateTime(DATE& DateTime) {
    return impl_->GetDateTime(DateTime);
}
Long Interface::SetDateTime(const DATE& DateTime) {
    return impl_->SetDateTime(DateTime);
}
Long Interface::GetMetersizeVPRin(double& VPR_in, Byte& Metersize) {
    return impl_->GetMetersizeVPRin(VPR_in, Metersize);
}
Long Interface::SetMetersizeVPRin(double VPR_in, Byte Metersize) {
    return impl_->SetMetersizeVPRin(VPR_in, Metersize);
}
Long Interface::SetFactoryCorrection(double Value) {
    return impl_->SetFactoryCorrection(Value);
}
Long Interface::GetFactoryCorrection(double& Value) {
    return impl_->GetFactoryCorrection(Value);
}
Long Interface::GetSealStatus(VARIANT_BOOL& blnSeal) {
    return impl_->GetSealStatus(blnSeal);
}
Long Interface::Do_SealClose() {
    return impl_->Do_SealClose();
}
Long Interface::Do_SealOpen(std::string& strAnswer) {
    return impl_->Do_SealOpen(strAnswer);
}
Variant Interface::GetMode(std::string& strAnswer) {
    return impl_->GetMode(strAnswer);
}
Long Interface::GetDisplayMode(Byte& byteMode) {
    return impl_->GetDisplayMode(byteMode);
}
Long Interface::SetDisplayMode(Byte byteMode) {
    return impl_->SetDisplayMode(byteMode);
}
Long Interface::GetAMRdigits(std::string& str2Digits) {
    return impl_->GetAMRdigits(str2Digits);
}
Long Interface::SetAMRdigits(std::string str2Digits) {
    return impl_->SetAMRdigits(std::move(str2Digits));
}
Long Interface::GetPulseOutput(Byte& byteData) {
    return impl_->GetPulseOutput(byteData);
}
Long Interface::SetPulseOutput(Byte byteData) {
    return impl_->SetPulseOutput(byteData);
}
Long Interface::GetFieldcorrection(double& Value) {
    return impl_->GetFieldcorrection(Value);
}
Long Interface::SetFieldcorrection(double Value) {
    return impl_->SetFieldcorrection(Value);
}
std::string Interface::GetErrorMessage(const Long& lngErrorcode) {
    return impl_->GetErrorMessage(lngErrorcode);
}

const frmMain& Interface::DebugWindow() const {
    return impl_->DebugWindow();
}

void DoEvents() {
    platform::ThreadPump().DoEvents();
}

void WaitEvents(Long max_ms) {
    platform::ThreadPump().WaitEvents(max_ms > 0 ? static_cast<std::uint32_t>(max_ms) : 0u);
}

void PostEvent(std::function<void()> event) {
    platform::ThreadPump().Post(std::move(event));
}

}  // namespace velmorif::legacy
