#include "serial_ports.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace velmorif_cli {

namespace fs = std::filesystem;

namespace {

// First line of a sysfs attribute; empty when it is missing or unreadable.
std::string Attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// The last part of a symbolic link's target, e.g. the driver's name.
std::string LinkName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

// Numbers in names sort by value: ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// The USB device above an interface or a USB serial port: the first folder with idVendor.
void FindUsbDevice(fs::path dir, const fs::path& sysRoot, SerialPortInfo& port) {
    for (int depth = 0; depth < 8 && dir.has_relative_path() && dir != sysRoot; ++depth) {
        std::error_code ec;
        if (fs::exists(dir / "idVendor", ec)) {
            port.usb = true;
            port.vendorId = Attribute(dir / "idVendor");
            port.productId = Attribute(dir / "idProduct");
            port.serialNumber = Attribute(dir / "serial");
            port.manufacturer = Attribute(dir / "manufacturer");
            port.product = Attribute(dir / "product");
            return;
        }
        dir = dir.parent_path();
    }
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const fs::path& root) {
    std::vector<SerialPortInfo> ports;
    const fs::path sysRoot = root / "sys";
    const fs::path classDir = sysRoot / "class" / "tty";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(classDir, ec)) {
        const fs::path node = entry.path();
        std::error_code linkEc;
        // Virtual terminals, the console and pseudo-terminals have no device behind them.
        if (!fs::is_symlink(node / "device", linkEc)) continue;
        // A UART the kernel reserved a name for but found no hardware behind.
        if (fs::exists(node / "type", linkEc) && Attribute(node / "type") == "0") continue;
        fs::path device = fs::canonical(node / "device", linkEc);
        if (linkEc) continue;
        // Newer kernels put the serial core's own port and controller devices between the tty
        // and the hardware; the hardware's driver and bus are what identify the port.
        for (int depth = 0; depth < 4 && LinkName(device / "subsystem") == "serial-base"; ++depth) {
            device = device.parent_path();
        }

        SerialPortInfo port;
        port.name = node.filename().string();
        port.device = "/dev/" + port.name;
        port.driver = LinkName(device / "driver");
        port.bus = LinkName(device / "subsystem");
        FindUsbDevice(device, fs::canonical(sysRoot, linkEc), port);
        ports.push_back(std::move(port));
    }

    std::error_code byIdEc;
    for (const auto& link : fs::directory_iterator(root / "dev" / "serial" / "by-id", byIdEc)) {
        const std::string target = LinkName(link.path());
        for (SerialPortInfo& port : ports) {
            if (port.name == target) {
                port.byId.push_back("/dev/serial/by-id/" + link.path().filename().string());
            }
        }
    }
    for (SerialPortInfo& port : ports) std::sort(port.byId.begin(), port.byId.end());
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
        return NaturalLess(a.name, b.name);
    });
    return ports;
}

}  // namespace velmorif_cli
