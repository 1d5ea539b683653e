#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/event_pump.hpp"
#include "platform/export.hpp"
#include "platform/serial_device.hpp"
#include "velmorif/types.hpp"

#define VELMORIF_API PLATFORM_VISIBLE

namespace velmorif {

class frmMain;
struct Edition;

/// Where an Interface object finds its serial devices, its tick counter and its event pump.
/// Null members mean the real ones: termios devices, the monotonic clock and the calling
/// thread's poll() pump. Tests inject a fake line, a virtual clock and a virtual pump.
struct Environment {
    platform::SerialDeviceFactory* devices = nullptr;
    platform::Clock* clock = nullptr;
    platform::EventPump* pump = nullptr;
};

/// The meter interface: one object per serial port. Every member runs on the thread that created
/// the object; waits let that thread's pending events run (so host handlers may re-enter).
/// Methods return a result code (1 success; see GetErrorMessage) and write values through their
/// by-reference parameters. Members without an error path raise velmorif::Error.
/// The members stand in the order of the automation interface's slots.
class VELMORIF_API Interface {
  public:
    /// Creates the object: hidden debug window, serial control at "2400,n,8,1", answer time-out
    /// 5000 ms, file logging on when the log file exists. Raises Error on failure.
    explicit Interface(const Environment& env = {});
    /// Creates an object of the given edition (used by the legacy library).
    Interface(const Environment& env, const Edition& edition);
    /// Closes an open port and unloads the debug window. Sends nothing.
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // -- properties -------------------------------------------------------------------------
    /// Sets the serial line settings text; the serial control raises 380 for a text it rejects.
    void PortSetting(const std::string& value);
    /// The serial control's settings text.
    std::string PortSetting() const;
    /// Port number for the next PortInit.
    Long CommPortNr() const;
    /// Stores the port number; nothing else happens until PortInit.
    void CommPortNr(Long value);
    /// Shows (True) or hides (False) the debug window.
    void DebugWindowsIsVisible(VARIANT_BOOL value);
    /// Description of the last runtime error caught by an error path.
    std::string GetLastErrorDesc() const;
    /// When True, every command opens the port before and closes it after.
    void OpenClosePort(VARIANT_BOOL value);
    /// Everything received and accepted since creation or the last assignment.
    std::string lastOutput() const;
    /// Replaces the send history.
    void lastInput(const std::string& value);
    /// Replaces the receive history.
    void lastOutput(const std::string& value);
    /// Everything handed to SendeRaw since creation or the last assignment.
    std::string lastInput() const;
    /// Milliseconds of the last reply wait.
    Long TimeOfLastCommand() const;

    // -- serial session ---------------------------------------------------------------------
    /// Opens port CommPortNr, or closes the port when that is 0 or less (result 96).
    Long PortInit();
    /// Sends the bytes unframed. 97 while a reply wait runs, 99 when the port is not open.
    Long SendeRaw(const std::string& strMsg);
    /// Asks the meter for its version text ("SW?vers"); the answer includes its CR.
    Long GetVersion(std::string& strVersion);
    /// Waits until a CR has been received, at most lngTimeout ms (98 on time-out).
    Long WarteAufCR(const Long& lngTimeout);

    // -- frame exchange ---------------------------------------------------------------------
    /// Framed command ("SW", length, payload, CR) and its "SR" reply, repeated on status 0.
    /// strOutput receives the reply payload. A payload over 251 bytes gives 5, nothing sent.
    Long SendCmd(const std::string& strInput, std::string& strOutput);
    /// SendCmd without the reply payload.
    Long SendCmd(const std::string& strInput);
    /// Text command (strInput and CR) and its answer up to CR, within Timeout ms (default 1000).
    Long SendSimpleCmd(const std::string& strInput, std::string& strOutput, const Long& Timeout);
    /// SendSimpleCmd with the default time-out of 1000 ms.
    Long SendSimpleCmd(const std::string& strInput, std::string& strOutput);

    // -- meter operations -------------------------------------------------------------------
    /// Reads the factory identifier (command 01); on status 0 asks again, up to 5 calls with
    /// 500 ms pauses. On success the 00 bytes are removed.
    Long GetFactoryID(std::string& strData);
    /// Starts the NOWA test mode.
    Long Do_NOWA_Start();
    /// Stops the NOWA test mode.
    Long Do_NOWA_Stop();
    /// Reads the test volume, its unit and the test time.
    Long Do_Nowa_Read_Volume_Time(double& dblVolumen, VELMORIF_EINHEIT& byteEinheit,
                                  double& dblTime_ms);
    /// Reads the meter identifier (command 03); written on any accepted reply frame.
    Long GetMeterID(std::string& strData);
    /// Writes the meter identifier (command 04, text, 00); at most 249 bytes.
    Long SetMeterID(const std::string& strData);
    /// Writes the factory identifier (command 02, text, 00); at most 249 bytes.
    Long SetFactoryID(const std::string& strData);
    /// Writes the index unit.
    Long SetIndexUnit(const VELMORIF_EINHEIT& byteEinheit);
    /// Reads the index unit.
    Long GetIndexUnit(VELMORIF_EINHEIT& byteEinheit);
    /// Writes the free text (command 08, text, 00); at most 249 bytes.
    Long SetText(const std::string& strData);
    /// Reads the free text (command 07); strData is the empty text when no frame came.
    Long GetText(std::string& strData);
    /// Reads the meter clock.
    Long GetDateTime(DATE& DateTime);
    /// Sets the meter clock.
    Long SetDateTime(const DATE& DateTime);
    /// Reads the VPR value and the meter size.
    Long GetMetersizeVPRin(double& VPR_in, Byte& Metersize);
    /// Writes the VPR value and the meter size.
    Long SetMetersizeVPRin(double VPR_in, Byte Metersize);
    /// Writes the factory correction.
    Long SetFactoryCorrection(double Value);
    /// Reads the factory correction.
    Long GetFactoryCorrection(double& Value);
    /// Reads the seal state.
    Long GetSealStatus(VARIANT_BOOL& blnSeal);
    /// Closes the seal.
    Long Do_SealClose();
    /// Opens the seal (text command); strAnswer receives the answer.
    Long Do_SealOpen(std::string& strAnswer);
    /// Operating-mode query ("SW?imod"); the result code comes back as a Variant of type Long.
    Variant GetMode(std::string& strAnswer);
    /// Reads the display mode.
    Long GetDisplayMode(Byte& byteMode);
    /// Sets the display mode.
    Long SetDisplayMode(Byte byteMode);
    /// Reads the AMR digits (command 09); written on any accepted reply frame.
    Long GetAMRdigits(std::string& str2Digits);
    /// Writes the AMR digits (command 0A, no closing 00); at most 250 bytes.
    Long SetAMRdigits(std::string str2Digits);
    /// Reads the pulse-output setting.
    Long GetPulseOutput(Byte& byteData);
    /// Writes the pulse-output setting.
    Long SetPulseOutput(Byte byteData);
    /// Reads the field correction.
    Long GetFieldcorrection(double& Value);
    /// Angle measurement: display mode 6, wait lngMillisec (default 3000), read, then always
    /// display mode 1 and the end of the test mode.
    Long GetAngle(Long& lngOutAngle, const Long& lngMillisec);
    /// GetAngle with the default wait of 3000 ms.
    Long GetAngle(Long& lngOutAngle);
    /// Writes the field correction.
    Long SetFieldcorrection(double Value);
    /// Text for a result code.
    std::string GetErrorMessage(const Long& lngErrorcode);

    /// The object's debug window, for hosts that show or read the trace themselves.
    const frmMain& DebugWindow() const;

  private:
    struct State;
    std::unique_ptr<State> s_;

    // Private procedures of the object.
    void Warte(Long milliseconds);
    void LogText(const std::string& text);
    Long WarteAufGueltigeAntwort(std::string& strOutput);
    void OnComm();
};

/// Lets the calling thread's pending events run once (serial events of its objects, posted
/// host events) and returns. Hosts call it while idle so that bytes arriving between commands
/// are collected and logged.
VELMORIF_API void DoEvents();
/// Blocks up to max_ms for an event of the calling thread, then lets pending events run.
VELMORIF_API void WaitEvents(Long max_ms);
/// Queues a host event to run on the calling thread's next pass of events (also from inside a
/// wait of an object, where it may call that object again).
VELMORIF_API void PostEvent(std::function<void()> event);

}  // namespace velmorif
