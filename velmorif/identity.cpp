// Identity, free text and AMR digits: one plain command each (command byte first).
#include <algorithm>
#include <string>

#include "interface_state.hpp"

namespace velmorif {
namespace {

constexpr char kGetFactoryID = 0x01;
constexpr char kSetFactoryID = 0x02;
constexpr char kGetMeterID = 0x03;
constexpr char kSetMeterID = 0x04;
constexpr char kGetText = 0x07;
constexpr char kSetText = 0x08;
constexpr char kGetAMRdigits = 0x09;
constexpr char kSetAMRdigits = 0x0A;

// Identifiers and the free text travel with a closing 00 byte; the AMR digits do not.
std::string TextCommand(char command, const std::string& text, bool closingZero) {
    std::string payload(1, command);
    payload += text;
    if (closingZero) payload += '\0';
    return payload;
}

}  // namespace

Long Interface::GetFactoryID(std::string& strData) {
    const Edition& edition = s_->edition;
    Long result = 0;
    for (int call = 1;; ++call) {
        result = SendCmd(std::string(1, kGetFactoryID), strData);
        if (result == 0 && edition.factoryIdPauseMs > 0) Warte(edition.factoryIdPauseMs);
        if (result != 0 || call >= edition.factoryIdCalls) break;
    }
    if (result == 1)
        strData.erase(std::remove(strData.begin(), strData.end(), '\0'), strData.end());
    return result;
}

Long Interface::SetFactoryID(const std::string& strData) {
    return SendCmd(TextCommand(kSetFactoryID, strData, true));
}

Long Interface::GetMeterID(std::string& strData) {
    return SendCmd(std::string(1, kGetMeterID), strData);
}

Long Interface::SetMeterID(const std::string& strData) {
    return SendCmd(TextCommand(kSetMeterID, strData, true));
}

Long Interface::GetText(std::string& strData) {
    // Always overwritten: the empty text when no reply frame was accepted.
    std::string reply;
    const Long result = SendCmd(std::string(1, kGetText), reply);
    strData = reply;
    return result;
}

Long Interface::SetText(const std::string& strData) {
    return SendCmd(TextCommand(kSetText, strData, true));
}

Long Interface::GetAMRdigits(std::string& str2Digits) {
    return SendCmd(std::string(1, kGetAMRdigits), str2Digits);
}

Long Interface::SetAMRdigits(std::string str2Digits) {
    return SendCmd(TextCommand(kSetAMRdigits, str2Digits, false));
}

}  // namespace velmorif
