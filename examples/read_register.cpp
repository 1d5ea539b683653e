// Reads a meter register's identity and clock through the meter interface library (C++).
//   read_register PORT
// PORT is a port number (the device in the variable COMn, else /dev/ttyS(n-1)), a device path
// such as /dev/ttyUSB0, or a serial device server's rfc2217://host:port.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <velmorif/Interface.hpp>

namespace {

bool IsNumber(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A DATE counts days from 30 December 1899; its fraction is the time of day.
std::string DateText(velmorif::DATE date) {
    const double seconds = std::round((date - 25569.0) * 86400.0);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = "?";
    if (gmtime_r(&t, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT (a number, a device path or rfc2217://host:port)\n",
                     argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    // The library names ports by number; a path or an address reaches it through COMn.
    velmorif::Long number = 1;
    if (IsNumber(port)) {
        number = std::atoi(port.c_str());
    } else {
        setenv("COM1", port.c_str(), 1);
    }

    velmorif::Interface meter;  // 2400,n,8,1
    meter.CommPortNr(number);
    if (meter.PortInit() != 1) {
        std::fprintf(stderr, "%s: %s\n", port.c_str(), meter.GetLastErrorDesc().c_str());
        return 1;
    }
    std::string id;
    velmorif::Long r = meter.GetMeterID(id);
    if (r != 1) {
        std::fprintf(stderr, "GetMeterID: %s\n", meter.GetErrorMessage(r).c_str());
        return 1;
    }
    velmorif::DATE clock = 0;
    r = meter.GetDateTime(clock);
    if (r != 1) {
        std::fprintf(stderr, "GetDateTime: %s\n", meter.GetErrorMessage(r).c_str());
        return 1;
    }
    std::printf("meter %s, clock %s\n", id.c_str(), DateText(clock).c_str());
    return 0;
}
