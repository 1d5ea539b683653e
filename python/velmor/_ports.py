"""Ports as users name them, and the machine's serial ports.

The link library opens a device path or a serial device server's address by its name
(velmor.kolvex.Link.open). The meter interface's automation objects name ports by number:
port n is the device in the environment variable COMn when that is set, else /dev/ttyS(n-1);
port_number gives a name a number of its own for them, which CreateObject names in the
library for this process alone (the environment stays untouched).
"""
import os
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple, Union

PortName = Union[int, str]
"""A port number, its digits, a device path ("/dev/ttyUSB0") or an address
("rfc2217://host:port", "tcp://host:port", or socket://host:port for tcp://)."""

# The serial control takes port numbers as 16-bit values.
MAX_PORT = 32767


def names_device(text: str) -> bool:
    """Whether text is a device path or a serial device server's address."""
    return text.startswith(("/", "rfc2217://", "tcp://", "socket://"))


# Device names given a number in this process, so that naming one again reuses it.
_numbered: Dict[str, int] = {}


def port_number(port: PortName, highest: int = MAX_PORT) -> int:
    """The port number for port, for the meter interface's automation objects (the link
    library opens names itself: velmor.kolvex.Link.open). A number (or its digits) stays as it
    is; a device path or address gets the first n whose variable COMn is unset and that no other
    name got (naming the same device again gives the same n, and a COMn that already names it
    is taken as it is). No variable is set: velmor.CreateObject names the number in the library
    itself. A number must lie from 1 to highest (the meter interface takes 16-bit port
    numbers; the link library any positive one). Raises ValueError for anything else."""
    if isinstance(port, bool) or not isinstance(port, (int, str)):
        raise TypeError(f"a port is a number or a device path, not {type(port).__name__}")
    if isinstance(port, str) and names_device(port):
        if port in _numbered:
            return _numbered[port]
        taken = set(_numbered.values())
        for n in range(1, MAX_PORT + 1):
            current = os.environ.get(f"COM{n}")
            if n not in taken and (current is None or current == port):
                _numbered[port] = n
                return n
        raise ValueError("every COMn variable is taken")
    try:
        n = int(port, 10) if isinstance(port, str) else port
    except ValueError:
        n = 0
    if not 1 <= n <= highest:
        raise ValueError(f"expected a port number from 1 to {highest} or a device path such as "
                         f"/dev/ttyUSB0 or rfc2217://host:port, got {port!r}")
    return n


@dataclass
class UsbDevice:
    """The USB device behind a port: vendor and product (hex), serial number, and the
    manufacturer's and product's names ("" when the device reports none)."""
    vendor_id: str
    product_id: str
    serial: str
    manufacturer: str
    product: str


@dataclass
class SerialPort:
    """One serial port as `velmorif-cli list-ports` shows it: the device, its driver and bus
    ("" when none), the USB device behind it, and its stable names in /dev/serial/by-id."""
    device: str
    driver: str
    bus: str
    usb: Optional[UsbDevice] = None
    by_id: List[str] = field(default_factory=list)


def _attribute(path: str) -> str:
    """The first line of a sysfs attribute, "" when it is missing or unreadable."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.readline().rstrip("\n ")
    except OSError:
        return ""


def _link_name(path: str) -> str:
    """The last part of a symbolic link's target (a driver's or bus's name), "" for none."""
    try:
        return os.path.basename(os.readlink(path))
    except OSError:
        return ""


def _natural_key(name: str) -> List[Tuple[int, Union[int, str]]]:
    """Numbers in names sort by value: ttyS2 before ttyS10."""
    return [(0, int(part)) if part.isdigit() else (1, part)
            for part in re.split(r"(\d+)", name) if part]


def _usb_device(device: str, sys_root: str) -> Optional[UsbDevice]:
    """The USB device above a port: the first folder upwards that has idVendor."""
    folder = device
    for _ in range(8):
        if folder in ("/", "") or folder == sys_root:
            break
        if os.path.exists(os.path.join(folder, "idVendor")):
            return UsbDevice(*(_attribute(os.path.join(folder, a)) for a in
                               ("idVendor", "idProduct", "serial", "manufacturer", "product")))
        folder = os.path.dirname(folder)
    return None


def list_ports(root: Optional[str] = None) -> List[SerialPort]:
    """The machine's serial ports, read from sysfs without opening any, as
    `velmorif-cli list-ports` lists them: ports with a device behind them, sorted by name; UARTs
    the kernel found no hardware for (type 0) are left out. root looks up /sys and /dev below
    another folder (for tests)."""
    base = root or "/"
    sys_root = os.path.realpath(os.path.join(base, "sys"))
    class_dir = os.path.join(base, "sys", "class", "tty")
    try:
        names = os.listdir(class_dir)
    except OSError:
        names = []
    ports = []
    for name in names:
        node = os.path.join(class_dir, name)
        # Virtual terminals, the console and pseudo-terminals have no device behind them.
        if not os.path.islink(os.path.join(node, "device")):
            continue
        if os.path.exists(os.path.join(node, "type")) and \
                _attribute(os.path.join(node, "type")) == "0":
            continue
        device = os.path.realpath(os.path.join(node, "device"))
        if not os.path.exists(device):
            continue
        # Newer kernels put the serial core's own devices between the tty and the hardware.
        for _ in range(4):
            if _link_name(os.path.join(device, "subsystem")) != "serial-base":
                break
            device = os.path.dirname(device)
        ports.append(SerialPort(device="/dev/" + name,
                                driver=_link_name(os.path.join(device, "driver")),
                                bus=_link_name(os.path.join(device, "subsystem")),
                                usb=_usb_device(device, sys_root)))
    by_id_dir = os.path.join(base, "dev", "serial", "by-id")
    try:
        links = os.listdir(by_id_dir)
    except OSError:
        links = []
    for link in links:
        target = _link_name(os.path.join(by_id_dir, link))
        for port in ports:
            if port.device == "/dev/" + target:
                port.by_id.append("/dev/serial/by-id/" + link)
    for port in ports:
        port.by_id.sort()
    ports.sort(key=lambda p: _natural_key(p.device[len("/dev/"):]))
    return ports
