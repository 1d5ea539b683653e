// The front factory: a port's name says which kind of device opens it.

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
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

// Port numbers named in this process (NamePort), looked at before the environment.
struct NamedPorts {
    std::mutex mutex;
    std::map<int, std::string> names;
};

NamedPorts& Named() {
    static NamedPorts named;
    return named;
}

}  // namespace

void NamePort(int portNumber, std::string_view name) {
    NamedPorts& n = Named();
    const std::lock_guard lock(n.mutex);
    if (name.empty())
        n.names.erase(portNumber);
    else
        n.names[portNumber] = std::string(name);
}

std::string DevicePathForPort(int portNumber) {
    if (portNumber <= 0) return {};
    {
        NamedPorts& n = Named();
        const std::lock_guard lock(n.mutex);
        if (const auto it = n.names.find(portNumber); it != n.names.end()) return it->second;
    }
    const std::string name = "COM" + std::to_string(portNumber);
    if (const char* set = std::getenv(name.c_str()); set && *set) return set;
    return "/dev/ttyS" + std::to_string(portNumber - 1);
}

SerialDeviceFactory& SystemDevices() {
    static SystemFactory factory;
    return factory;
}

}  // namespace platform
