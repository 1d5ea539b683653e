#pragma once

// The machine's serial ports as sysfs describes them, without opening any device.

#include <filesystem>
#include <string>
#include <vector>

namespace velmorif_cli {

struct SerialPortInfo {
    std::string name;    ///< ttyUSB0
    std::string device;  ///< /dev/ttyUSB0
    std::string driver;  ///< ftdi_sio, cdc_acm, serial8250, ...; empty when none is bound
    std::string bus;     ///< usb-serial, usb, pnp, platform, pci, ...
    bool usb = false;    ///< the fields below are set
    std::string vendorId, productId, serialNumber, manufacturer, product;
    std::vector<std::string> byId;  ///< stable names in /dev/serial/by-id
};

/// Ports under root/sys/class/tty that have a device behind them, sorted by name; UARTs that
/// the kernel found no hardware for (type 0) are left out. By-id names come from
/// root/dev/serial/by-id. root is "/" on a real machine.
std::vector<SerialPortInfo> ListSerialPorts(const std::filesystem::path& root);

}  // namespace velmorif_cli
