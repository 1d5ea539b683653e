// The serial session: opening and closing the port, unframed sends, the receive event and the
// waits everything else is built on.
#include <algorithm>
#include <limits>
#include <string>

#include "interface_state.hpp"
#include "modMain.hpp"
#include "velmorif/result_codes.hpp"

namespace velmorif {
namespace {

namespace comevent = platform::comevent;

std::int16_t ToInteger16(Long value) {
    if (value < std::numeric_limits<std::int16_t>::min() ||
        value > std::numeric_limits<std::int16_t>::max()) {
        throw Error(errnum::kOverflow,
                    "Overflow: port number " + std::to_string(value) + " exceeds 32767");
    }
    return static_cast<std::int16_t>(value);
}

// The error path's own line is best effort: the result already carries the error, and a log
// file that cannot be written must not turn the result into a raised error.
void LogErrorLine(Session& s, Long number, const char* member) {
    try {
        s.LogFile("Fehler " + std::to_string(number) + " in " + member + ": " + s.LastErrorDesc());
    } catch (const Error&) {
    }
}

const char* EventName(std::int16_t code) {
    switch (code) {
        case comevent::Send:
            return "comEvSend";
        case comevent::CTS:
            return "comEvCTS";
        case comevent::DSR:
            return "comEvDSR";
        case comevent::Ring:
            return "comEvRing";
        case comevent::EOF_:
            return "comEvEOF";
        case comevent::Break:
            return "<Anhaltesignal>";
        case comevent::Frame:
            return "<Framing Error>";
        case comevent::Overrun:
            return "<Datenverlust>";
        case comevent::RxOver:
            return "<\xDC"
                   "berlauf des Empfangs-puffers>";
        case comevent::RxParity:
            return "<Parit\xE4"
                   "tsfehler>";
        case comevent::TxFull:
            return "<Sendepuffer voll>";
        case comevent::DCB:
            return "<comDCB>";
        default:
            return nullptr;
    }
}

}  // namespace

void Session::Warte(Long ms) {
    const std::uint32_t start = Now();
    for (Long elapsed = Since(start); elapsed < ms; elapsed = Since(start)) {
        pump_.WaitEvents(static_cast<std::uint32_t>(ms - elapsed));
    }
}

void Session::LogFile(const std::string& text) {
    if (edition_.fileLog) LogToFile(text);
}

void Session::LogText(const std::string& text) {
    LogFile(text);
    form_->LogMsg(text + "\r\n");
}

void Session::OnComm() {
    const std::int16_t code = comm_->CommEvent();
    std::string line;
    bool dropsBegin = false;
    if (code == comevent::Receive) {
        const std::string bytes = comm_->Input();
        // The bytes reach the buffer before the trace is written: a log file that cannot be
        // written must not lose received data, and no error may escape into the event pump.
        // The oldest bytes are the ones kept: a reply is judged from the buffer's first byte.
        const std::size_t room =
            kReceiveBufferLimit - std::min(kReceiveBufferLimit, rxBuffer_.size());
        rxBuffer_.append(bytes, 0, std::min(room, bytes.size()));
        dropsBegin = bytes.size() > room && !rxDropped_;
        if (dropsBegin) rxDropped_ = true;
        line = "empfangen: " + HexDump(bytes, true);
    } else if (const char* name = EventName(code)) {
        line = name;
    } else {
        return;
    }
    const auto trace = [this](const std::string& text) {
        try {
            LogFile(text);
        } catch (const Error&) {
        }
        form_->LogMsg(text + "\r\n");
    };
    trace(line);
    if (dropsBegin) {
        trace("Empfangspuffer voll (" + std::to_string(kReceiveBufferLimit) +
              " Bytes): weitere Bytes bis zum n\xE4"
              "chsten Senden verworfen");
    }
}

Long CurrentSendeRaw(Session& s, const std::string& msg) {
    const std::string stale = s.Port().Input();
    if (!stale.empty()) {
        s.LogFile("Im Puffer noch drin:" + stale + " (" + std::to_string(stale.size()) + ")");
    }
    s.RecordSent(msg);
    if (s.PortIsOpen()) {
        s.ClearReceived();
        s.LogFile("Sende: " + HexDump(msg, true));
        s.Port().Output(msg);
        return results::kOk;
    }
    s.LogFile("Sende: Fehler 99: Port not open");
    return results::kPortNotOpen;
}

Long Interface::PortInit() {
    Session& s = *s_;
    try {
        Long result;
        if (s.CommPortNr() > 0) {
            s.LogWindow(
                "\xD6"
                "ffnen von Port " +
                std::to_string(s.CommPortNr()) + "\r\n");
            s.Port().SetRThreshold(1);
            s.Port().SetPortName({});  // a port opened by name before is not reused
            s.Port().SetCommPort(ToInteger16(s.CommPortNr()));
            s.Port().SetPortOpen(true);
            s.Window().Caption("COM " + std::to_string(s.CommPortNr()));
            result = results::kOk;
        } else {
            s.LogWindow("Schliessen des COM-Ports\r\n");
            s.Port().SetPortOpen(false);
            s.Port().SetCommPort(0);
            s.Port().SetPortName({});
            result = results::kPortClosedOnRequest;
        }
        s.LogFile("PortInit=" + std::to_string(result) +
                  " f\xFC"
                  "r Comport=" +
                  std::to_string(s.CommPortNr()));
        return result;
    } catch (...) {
        const Long number = s.TakeCaughtError();
        LogErrorLine(s, number, "PortInit");
        return number;
    }
}

Long Interface::OpenPort(const std::string& name) {
    Session& s = *s_;
    try {
        if (name.empty()) throw Error(errnum::kPortInvalid, "Invalid port name \"\"");
        s.LogWindow(
            "\xD6"
            "ffnen von Port " +
            name + "\r\n");
        s.Port().SetRThreshold(1);
        s.Port().SetPortName(name);
        s.Port().SetPortOpen(true);
        s.Window().Caption(name);
        s.LogFile("OpenPort=" + std::to_string(results::kOk) + " f\xFC" + "r Port=" + name);
        return results::kOk;
    } catch (...) {
        const Long number = s.TakeCaughtError();
        LogErrorLine(s, number, "OpenPort");
        return number;
    }
}

Long Interface::SendeRaw(const std::string& strMsg) {
    Session& s = *s_;
    // The flag stays with the wait that set it: refusing a nested send must not end that wait's
    // hold, or a second nested send would empty the buffer under it.
    if (s.Waiting()) return results::kStillWaiting;
    try {
        return s.edition().sendeRaw(s, strMsg);
    } catch (...) {
        const Long number = s.TakeCaughtError();
        LogErrorLine(s, number, "SendeRaw");
        return number;
    }
}

Long Interface::WarteAufCR(const Long& lngTimeout) {
    Session& s = *s_;
    const Long timeout = lngTimeout;
    WaitScope scope(s);
    const std::uint32_t start = s.Now();
    // A pass sleeps until something happens, so it sees fewer elapsed times than a loop that
    // spins: however the wait ends, leave the time such a loop would have left, the last one
    // below the time-out.
    const auto recordEnd = [&] {
        s.RecordWaitTime(std::min<Long>(static_cast<Long>(s.Since(start)), timeout - 1));
    };
    try {
        for (Long elapsed = s.Since(start); elapsed < timeout; elapsed = s.Since(start)) {
            s.RecordWaitTime(elapsed);
            // Checked before the first pass: a CR already in the buffer returns at once.
            if (s.Received().find('\r') != std::string::npos) {
                s.RecordAnswer();
                return results::kOk;
            }
            s.Pump().WaitEvents(static_cast<std::uint32_t>(timeout - elapsed));
        }
    } catch (...) {
        recordEnd();
        throw;
    }
    // Without time to wait (0 or less) the loop never ran and the time stays as it was.
    if (timeout > 0) recordEnd();
    s.LogFile("Timeout!");
    return results::kTimeout;
}

}  // namespace velmorif
