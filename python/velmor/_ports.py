"""Ports as users name them, and the machine's serial ports.

The libraries name ports by number: port n is the device in the environment variable COMn
when that is set, else /dev/ttyS(n-1). A device path or a serial device server's address
reaches them through COMn of a free number, as the command-line tools do it.
"""
import json
import os
import shutil
import subprocess
from dataclasses import dataclass, field
from typing import Any, List, Optional, Union

from . import _libraries

PortName = Union[int, str]
"""A port number, its digits, a device path ("/dev/ttyUSB0") or an address
("rfc2217://host:port", "tcp://host:port")."""

# The serial control takes port numbers as 16-bit values.
MAX_PORT = 32767


def names_device(text: str) -> bool:
    """Whether text is a device path or a serial device server's address."""
    return text.startswith(("/", "rfc2217://", "tcp://"))


def port_number(port: PortName, highest: int = MAX_PORT) -> int:
    """The port number for port. A number (or its digits) stays as it is; a device path or
    address is put into COMn of the first n whose variable is unset (or already names that
    same device, so that naming a port again reuses its number), and n is returned. The
    variable is set in this process's environment, where the libraries read it when the
    port opens. A number must lie from 1 to highest (the meter interface takes 16-bit port
    numbers; the link library any positive one). Raises ValueError for anything else."""
    if isinstance(port, bool) or not isinstance(port, (int, str)):
        raise TypeError(f"a port is a number or a device path, not {type(port).__name__}")
    if isinstance(port, str) and names_device(port):
        for n in range(1, MAX_PORT + 1):
            current = os.environ.get(f"COM{n}")
            if current is None or current == port:
                os.environ[f"COM{n}"] = port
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


def _cli() -> str:
    """velmorif-cli: VELMORIF_CLI, else beside the installation's libraries, else on PATH."""
    named = os.environ.get("VELMORIF_CLI")
    if named:
        return named
    candidates = []
    if _libraries.RECORDED_BINDIR:
        candidates.append(os.path.join(_libraries.RECORDED_BINDIR, "velmorif-cli"))
    found = shutil.which("velmorif-cli")
    if found:
        candidates.append(found)
    candidates.append("/usr/bin/velmorif-cli")
    for path in candidates:
        if os.access(path, os.X_OK):
            return path
    raise FileNotFoundError("velmorif-cli not found (looked at VELMORIF_CLI, " +
                            ", ".join(candidates) + ")")


def list_ports(root: Optional[str] = None) -> List[SerialPort]:
    """The machine's serial ports, read from sysfs without opening any: what
    `velmorif-cli list-ports` shows, taken from the tool's --json document so that both list
    the same. root looks up /sys and /dev below another folder (for tests)."""
    command = [_cli(), "--json"] + (["--root", root] if root else []) + ["list-ports"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, check=False)
    try:
        doc: Any = json.loads(done.stdout)
    except ValueError:
        raise OSError(f"{command[0]} list-ports failed: {done.stderr.strip()}") from None
    if not doc.get("ok"):
        raise OSError(f"{command[0]} list-ports failed: {doc.get('error')}")
    ports = []
    for p in doc["results"][0]["value"]:
        usb = UsbDevice(**p["usb"]) if p.get("usb") else None
        ports.append(SerialPort(device=p["device"], driver=p["driver"], bus=p["bus"], usb=usb,
                                by_id=list(p["by_id"])))
    return ports
