#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velmorif/environment.hpp"
#include "velmorif/export.hpp"
#include "velmorif/types.hpp"

namespace velmorif {

class frmMain;

/// The meter interface: one object per serial port. Every member runs on the thread that created
/// the object; waits let that thread's pending events run (so host handlers may re-enter).
/// The members stand in the order of the automation interface's slots.
///
/// Results. Methods return a result code and write values through their by-reference
/// parameters: 1 success; 0, 2 to 4 and 252 to 255 the meter's status byte (0: no valid answer);
/// 96 to 99 the library's own (velmorif/result_codes.hpp; GetErrorMessage gives the texts).
///
/// Errors. PortInit, SendeRaw, SendCmd and SendSimpleCmd, and so every meter operation, have an
/// error path: an error inside them becomes their result code, its description the last error
/// description (GetLastErrorDesc). Every other failure is raised as velmorif::Error with its
/// number and description; each member below names what it raises. The numbers (named in
/// velmorif/error.hpp):
///   5      invalid argument: a command payload over 251 bytes; a reply too short for the value
///          asked for; a DATE outside the years 100 to 9999
///   6      overflow: a port number above 32767; a value that does not fit the command
///   7, 51  out of memory, internal error
///   13     type mismatch: a clock reply that is not decimal digits
///   61, 70, 75  the log file cannot be written: disk full, permission denied, path/file access
///   380    a settings text the serial control rejects
///   8002   no such port (or port number 0 or less); 8005 port already open; 8006 the device is
///          no serial port; 8010 port busy, locked or access denied; 8015 the device refuses the
///          line settings; 8021 write failed
class VELMORIF_API Interface {
  public:
    /// Creates the object: hidden debug window, serial control at "2400,n,8,1", answer time-out
    /// 5000 ms, file logging on when the log file exists. Raises 7 when out of memory.
    explicit Interface(const Environment& env = {});
    /// Closes an open port and unloads the debug window. Sends nothing; raises nothing.
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // -- properties: none has an error path ----------------------------------------------------
    /// Sets the serial line settings text ("2400,n,8,1"). Raises 380 for a text the serial
    /// control rejects, 8015 when the open device refuses the settings (the old ones stay).
    void PortSetting(const std::string& value);
    /// The serial control's settings text.
    std::string PortSetting() const;
    /// Port number for the next PortInit.
    Long CommPortNr() const;
    /// Stores the port number; nothing else happens until PortInit.
    void CommPortNr(Long value);
    /// Shows (True) or hides (False) the debug window.
    void DebugWindowsIsVisible(VARIANT_BOOL value);
    /// Description of the last runtime error caught by an error path; a success keeps it.
    std::string GetLastErrorDesc() const;
    /// When True (any non-zero value), every command opens the port before and closes it after.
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
    /// Opens port CommPortNr (1), or closes the port when that is 0 or less (96). Error path:
    /// 6 for a port number above 32767, 8002, 8005, 8006, 8010, 8015 from opening, and the
    /// log-file errors.
    Long PortInit();
    /// An addition of this library: opens the device of that name (a path, rfc2217://host:port
    /// or tcp://host:port) as PortInit opens port CommPortNr, with no environment variable read
    /// or set: 1, or the error path (8002 for an empty name, and PortInit's others). CommPortNr
    /// stays as it is; the next PortInit opens or closes by number again.
    Long OpenPort(const std::string& name);
    /// An addition of this library: port number n names that device (a path or an address)
    /// for every object of this process, before COMn is looked at, so that a host that reaches
    /// objects only by port number (the automation members) can name a device without setting
    /// the environment. An empty name removes it. Thread-safe.
    static void NamePort(Long portNumber, const std::string& name);
    /// Sends the bytes unframed: 1, 97 while a reply wait runs, 99 when the port is not open.
    /// Error path: 8021 when the write fails, and the log-file errors.
    Long SendeRaw(const std::string& strMsg);
    /// Asks the meter for its version text ("SW?vers"); the answer includes its CR. Results
    /// and errors as SendSimpleCmd.
    Long GetVersion(std::string& strVersion);
    /// Waits until a CR has been received, at most lngTimeout ms: 1, or 98 on time-out.
    /// Raises the log-file errors (its "Timeout!" line); the waiting flag is cleared anyway.
    Long WarteAufCR(const Long& lngTimeout);

    // -- frame exchange ---------------------------------------------------------------------
    /// Framed command ("SW", length, payload, CR) and its "SR" reply, repeated on 0 (at most 6
    /// sends). strOutput receives the reply payload. Results: the meter's status, 0 when no
    /// usable frame came, 97, 98, 99. Error path: 5 for a payload over 251 bytes (nothing is
    /// sent), the errors of SendeRaw and of opening the port in OpenClosePort mode.
    Long SendCmd(const std::string& strInput, std::string& strOutput);
    /// SendCmd without the reply payload.
    Long SendCmd(const std::string& strInput);
    /// Text command (strInput and CR) and its answer up to CR, within Timeout ms (default
    /// 1000): 1, 97, 98, 99. Error path: as SendCmd, and the log-file errors of the wait.
    Long SendSimpleCmd(const std::string& strInput, std::string& strOutput, const Long& Timeout);
    /// SendSimpleCmd with the default time-out of 1000 ms.
    Long SendSimpleCmd(const std::string& strInput, std::string& strOutput);

    // -- meter operations: the results of SendCmd or SendSimpleCmd -----------------------------
    /// Reads the factory identifier (command 01); on status 0 asks again, up to 5 calls with
    /// 500 ms pauses. On success the 00 bytes are removed. Raises nothing.
    Long GetFactoryID(std::string& strData);
    /// Starts the NOWA test mode. Raises nothing.
    Long Do_NOWA_Start();
    /// Stops the NOWA test mode. Raises nothing.
    Long Do_NOWA_Stop();
    /// Reads the test volume, its unit and the test time, written whatever the result from the
    /// bytes present. Raises nothing.
    Long Do_Nowa_Read_Volume_Time(double& dblVolumen, VELMORIF_EINHEIT& byteEinheit,
                                  double& dblTime_ms);
    /// Reads the meter identifier (command 03); written on any accepted reply frame.
    Long GetMeterID(std::string& strData);
    /// Writes the meter identifier (command 04, text, 00); over 249 bytes gives 5, unsent.
    Long SetMeterID(const std::string& strData);
    /// Writes the factory identifier (command 02, text, 00); over 249 bytes gives 5, unsent.
    Long SetFactoryID(const std::string& strData);
    /// Writes the index unit. Raises 5 for a value outside 0 to 255.
    Long SetIndexUnit(const VELMORIF_EINHEIT& byteEinheit);
    /// Reads the index unit; written whatever the result (M3 without a reply). Raises nothing.
    Long GetIndexUnit(VELMORIF_EINHEIT& byteEinheit);
    /// Writes the free text (command 08, text, 00); over 249 bytes gives 5, unsent.
    Long SetText(const std::string& strData);
    /// Reads the free text (command 07); strData is the empty text when no frame came.
    Long GetText(std::string& strData);
    /// Reads the meter clock, written on success only. Raises 13 when the reply's digits are
    /// missing or not decimal, 5 when they give a date outside the years 100 to 9999.
    Long GetDateTime(DATE& DateTime);
    /// Sets the meter clock. Raises 5 for a DATE that is not finite or lies outside the years
    /// 100 to 9999 (nothing is sent).
    Long SetDateTime(const DATE& DateTime);
    /// Reads the VPR value and the meter size, on success only. Raises 5 when the reply has
    /// fewer than 5 bytes (VPR_in is written from what came).
    Long GetMetersizeVPRin(double& VPR_in, Byte& Metersize);
    /// Writes the VPR value and the meter size. Raises 6 when VPR_in times 65536 does not fit a
    /// 32-bit integer (NaN and infinities included); nothing is sent.
    Long SetMetersizeVPRin(double VPR_in, Byte Metersize);
    /// Writes the factory correction: 96 beyond +-12.7, unsent. Raises 6 for NaN.
    Long SetFactoryCorrection(double Value);
    /// Reads the factory correction, on success only. Raises 5 when the reply is empty.
    Long GetFactoryCorrection(double& Value);
    /// Reads the seal state (True: sealed), on success only. Raises 5 when the reply is empty.
    Long GetSealStatus(VARIANT_BOOL& blnSeal);
    /// Closes the seal. Raises nothing.
    Long Do_SealClose();
    /// Opens the seal (text command "SW!seal"); strAnswer receives the answer. Raises nothing.
    Long Do_SealOpen(std::string& strAnswer);
    /// Operating-mode query ("SW?imod"); the result code comes back as a Variant of type Long.
    /// Raises nothing.
    Variant GetMode(std::string& strAnswer);
    /// Reads the display mode, on success only. Raises 5 when the reply is empty.
    Long GetDisplayMode(Byte& byteMode);
    /// Sets the display mode. Raises nothing.
    Long SetDisplayMode(Byte byteMode);
    /// Reads the AMR digits (command 09); written on any accepted reply frame.
    Long GetAMRdigits(std::string& str2Digits);
    /// Writes the AMR digits (command 0A, no closing 00); over 250 bytes gives 5, unsent.
    Long SetAMRdigits(std::string str2Digits);
    /// Reads the pulse-output setting, on success with a reply byte only. Raises nothing.
    Long GetPulseOutput(Byte& byteData);
    /// Writes the pulse-output setting. Raises nothing.
    Long SetPulseOutput(Byte byteData);
    /// Reads the field correction, on success only. Raises 5 when the reply is empty.
    Long GetFieldcorrection(double& Value);
    /// Angle measurement: display mode 6, wait lngMillisec (default 3000), read, then always
    /// display mode 1 and the end of the test mode. 0 when the reply names another display.
    /// Raises, after those two commands, 5 when the angle reply is short and 6 when its high
    /// byte is 0x80 or more.
    Long GetAngle(Long& lngOutAngle, const Long& lngMillisec);
    /// GetAngle with the default wait of 3000 ms.
    Long GetAngle(Long& lngOutAngle);
    /// Writes the field correction: 96 beyond +-12.7, unsent. Raises 6 for NaN.
    Long SetFieldcorrection(double Value);
    /// Text for a result code; for 0 with the receive buffer in hex, for unknown codes with the
    /// last error description. Raises nothing.
    std::string GetErrorMessage(const Long& lngErrorcode);

    /// The object's debug window, for hosts that show or read the trace themselves.
    const frmMain& DebugWindow() const;

  private:
    struct State;
    // Objects of the other editions come from inside the libraries (interface_state.hpp).
    friend struct InterfaceFactory;
    explicit Interface(std::unique_ptr<State> state);

    std::unique_ptr<State> s_;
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
