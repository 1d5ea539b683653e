// The front factory: a port's name says which kind of device opens it.

#include <cerrno>
#include <cstdlib>
#include <string>

#include "network_device.hpp"
#include "platform/serial_device.hpp"
#include "termios_device.hpp"

namespace platform {

namespace {

class SystemFactory final : public SerialDeviceFactory {
  public:
    std::unique_ptr<SerialDevice> Open(std::string_view name, DeviceError& err) override {
        if (name.empty()) {
            err.errnum = ENOENT;
            err.message = "no port named";
            return nullptr;
        }
        const std::string path(name);
        if (network::IsUrl(path)) return network::Open(path, err);
        return detail::OpenTermios(path, err);
    }
};

}  // namespace

std::string DevicePathForPort(int portNumber) {
    if (portNumber <= 0) return {};
    const std::string name = "COM" + std::to_string(portNumber);
    if (const char* set = std::getenv(name.c_str()); set && *set) return set;
    return "/dev/ttyS" + std::to_string(portNumber - 1);
}

SerialDeviceFactory& SystemDevices() {
    static SystemFactory factory;
    return factory;
}

}  // namespace platform
