#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velmorif/environment.hpp"
#include "velmorif/export.hpp"
#include "velmorif/types.hpp"

#define VELMORIF_LEGACY_API VELMORIF_API

namespace velmorif {
class frmMain;
class Interface;
}  // namespace velmorif

namespace velmorif::legacy {

/// The legacy edition of the meter interface: the same operations with 45 members, an answer
/// time-out of 2000 ms, one attempt per command, no log file, and send and receive histories that
/// describe the last exchange only. No GetLastErrorDesc, no history put accessors, no GetAngle.
/// Objects of this edition share nothing with objects of the current edition.
class VELMORIF_LEGACY_API Interface {
  public:
    /// Creates the object: hidden debug window, serial control at "2400,n,8,1". Raises Error.
    explicit Interface(const Environment& env = {});
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    void PortSetting(const std::string& value);
    std::string PortSetting() const;
    Long CommPortNr() const;
    void CommPortNr(Long value);
    void DebugWindowsIsVisible(VARIANT_BOOL value);
    void OpenClosePort(VARIANT_BOOL value);
    /// The receive buffer of the last accepted reply; emptied by every send.
    std::string lastOutput() const;
    /// The last message handed to SendeRaw.
    std::string lastInput() const;
    Long TimeOfLastCommand() const;
    Long PortInit();
    /// velmorif::Interface::OpenPort: the device of that name opened as PortInit opens a port.
    Long OpenPort(const std::string& name);
    /// velmorif::Interface::NamePort, for the objects of this edition.
    static void NamePort(Long portNumber, const std::string& name);
    Long SendeRaw(const std::string& strMsg);
    Long GetVersion(std::string& strVersion);
    Long WarteAufCR(const Long& lngTimeout);
    Long SendCmd(const std::string& strInput, std::string& strOutput);
    Long SendCmd(const std::string& strInput);
    Long SendSimpleCmd(const std::string& strInput, std::string& strOutput, const Long& Timeout);
    Long SendSimpleCmd(const std::string& strInput, std::string& strOutput);
    Long GetFactoryID(std::string& strData);
    Long Do_NOWA_Start();
    Long Do_NOWA_Stop();
    Long Do_Nowa_Read_Volume_Time(double& dblVolumen, VELMORIF_EINHEIT& byteEinheit,
                                  double& dblTime_ms);
    Long GetMeterID(std::string& strData);
    Long SetMeterID(const std::string& strData);
    Long SetFactoryID(const std::string& strData);
    Long SetIndexUnit(const VELMORIF_EINHEIT& byteEinheit);
    Long GetIndexUnit(VELMORIF_EINHEIT& byteEinheit);
    Long SetText(const std::string& strData);
    Long GetText(std::string& strData);
    Long GetDateTime(DATE& DateTime);
    Long SetDateTime(const DATE& DateTime);
    Long GetMetersizeVPRin(double& VPR_in, Byte& Metersize);
    Long SetMetersizeVPRin(double VPR_in, Byte Metersize);
    Long SetFactoryCorrection(double Value);
    Long GetFactoryCorrection(double& Value);
    Long GetSealStatus(VARIANT_BOOL& blnSeal);
    Long Do_SealClose();
    Long Do_SealOpen(std::string& strAnswer);
    Variant GetMode(std::string& strAnswer);
    Long GetDisplayMode(Byte& byteMode);
    Long SetDisplayMode(Byte byteMode);
    Long GetAMRdigits(std::string& str2Digits);
    Long SetAMRdigits(std::string str2Digits);
    Long GetPulseOutput(Byte& byteData);
    Long SetPulseOutput(Byte byteData);
    Long GetFieldcorrection(double& Value);
    Long SetFieldcorrection(double Value);
    std::string GetErrorMessage(const Long& lngErrorcode);

    /// The object's debug window.
    const frmMain& DebugWindow() const;

  private:
    // The shared implementation, created with the legacy edition's policy.
    std::unique_ptr<velmorif::Interface> impl_;
};

/// Lets the calling thread's pending events run once (this library's objects, posted events).
VELMORIF_LEGACY_API void DoEvents();
/// Blocks up to max_ms for an event of the calling thread, then lets pending events run.
VELMORIF_LEGACY_API void WaitEvents(Long max_ms);
/// Queues a host event to run on the calling thread's next pass of events.
VELMORIF_LEGACY_API void PostEvent(std::function<void()> event);

}  // namespace velmorif::legacy
