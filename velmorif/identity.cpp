// Identity, free text and AMR digits: one plain command each (command byte first).
#include <algorithm>
#include <string>

#include "interface_state.hpp"
#include "velmorif/register_commands.hpp"
#include "velmorif/result_codes.hpp"

namespace velmorif {
namespace {

std::string Command(Byte code) {
    return std::string(1, static_cast<char>(code));
}

// Identifiers and the free text travel with a closing 00 byte; the AMR digits do not.
std::string TextCommand(Byte code, const std::string& text, bool closingZero) {
    std::string payload(1, static_cast<char>(code));
    payload += text;
    if (closingZero) payload += '\0';
    return payload;
}

}  // namespace

Long Interface::GetFactoryID(std::string& strData) {
    const Edition& edition = s_->edition();
    Long result = 0;
    for (int call = 1;; ++call) {
        result = SendCmd(Command(command::kGetFactoryID), strData);
        if (result == results::kNoAnswer && edition.factoryIdPauseMs > 0)
            s_->Warte(edition.factoryIdPauseMs);
        if (result != results::kNoAnswer || call >= edition.factoryIdCalls) break;
    }
    if (result == results::kOk)
        strData.erase(std::remove(strData.begin(), strData.end(), '\0'), strData.end());
    return result;
}

Long Interface::SetFactoryID(const std::string& strData) {
    return SendCmd(TextCommand(command::kSetFactoryID, strData, true));
}

Long Interface::GetMeterID(std::string& strData) {
    return SendCmd(Command(command::kGetMeterID), strData);
}

Long Interface::SetMeterID(const std::string& strData) {
    return SendCmd(TextCommand(command::kSetMeterID, strData, true));
}

Long Interface::GetText(std::string& strData) {
    // Always overwritten: the empty text when no reply frame was accepted.
    std::string reply;
    const Long result = SendCmd(Command(command::kGetText), reply);
    strData = reply;
    return result;
}

Long Interface::SetText(const std::string& strData) {
    return SendCmd(TextCommand(command::kSetText, strData, true));
}

Long Interface::GetAMRdigits(std::string& str2Digits) {
    return SendCmd(Command(command::kGetAMRdigits), str2Digits);
}

Long Interface::SetAMRdigits(std::string str2Digits) {
    return SendCmd(TextCommand(command::kSetAMRdigits, str2Digits, false));
}

}  // namespace velmorif
