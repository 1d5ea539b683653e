"""What the package adds around the libraries: where it finds them, the documentation it builds
from the type information, ports named as users name them, and the machine's port list."""
import ctypes
import inspect
import json
import os
import pydoc
import subprocess
import threading
from pathlib import Path
from typing import Dict, Iterator, Optional

import pytest

import velmor
from velmor import _libraries, kolvex

from conftest import MakeRegister


@pytest.fixture
def clean_environment(monkeypatch: pytest.MonkeyPatch) -> Iterator[Dict[str, str]]:
    """The real libraries' files, with every variable that would point at them unset."""
    files = {name: os.path.realpath(path) for name, path in velmor.library_paths().items()}
    for variable in ("VELMOR_LIBRARY_PATH", "VELMOR_AUTO_LIB", "KOLVEX_LIB",
                     "VELMOR_DECODE_LIB"):
        monkeypatch.delenv(variable, raising=False)
    yield files


def linked(folder: Path, target: str, name: str) -> str:
    folder.mkdir(exist_ok=True)
    (folder / name).symlink_to(target)
    return str(folder / name)


def test_libraries_are_looked_for_in_the_documented_order(
        clean_environment: Dict[str, str], tmp_path: Path,
        monkeypatch: pytest.MonkeyPatch) -> None:
    real = clean_environment["Kolvex"]
    first = linked(tmp_path / "first", real, "libKolvex.so.1")
    second = linked(tmp_path / "second", real, "libKolvex.so.1")
    named = linked(tmp_path / "named", real, "libKolvex-named.so")
    recorded = linked(tmp_path / "recorded", real, "libKolvex.so.1")

    def found() -> str:
        return _libraries._search("Kolvex")[1]

    monkeypatch.setattr(_libraries, "RECORDED_LIBDIR", str(tmp_path / "recorded"))
    assert found() == recorded
    monkeypatch.setenv("KOLVEX_LIB", named)
    assert found() == named
    # Folders without the library are passed over; the first that has it wins.
    monkeypatch.setenv("VELMOR_LIBRARY_PATH",
                       f"{tmp_path / 'empty'}:{tmp_path / 'second'}:{tmp_path / 'first'}")
    assert found() == second
    monkeypatch.setenv("VELMOR_LIBRARY_PATH", str(tmp_path / "first"))
    assert found() == first


def test_a_missing_library_names_every_place_looked_at(
        clean_environment: Dict[str, str], tmp_path: Path,
        monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(_libraries.LIBRARIES, "Nothing", ("VELMOR_NOTHING_LIB",
                                                         "libVelmorNothing.so.1"))
    monkeypatch.setitem(_libraries._PROBE, "Nothing", "nothing")
    monkeypatch.setattr(_libraries, "RECORDED_LIBDIR", "/opt/recorded/lib")
    monkeypatch.setenv("VELMOR_LIBRARY_PATH", str(tmp_path))
    monkeypatch.setenv("VELMOR_NOTHING_LIB", str(tmp_path / "gone.so"))
    with pytest.raises(velmor.LibraryNotFound) as raised:
        _libraries.load("Nothing")
    text = str(raised.value)
    assert isinstance(raised.value, OSError) and raised.value.library == "libVelmorNothing.so.1"
    for place in (f"VELMOR_LIBRARY_PATH: {tmp_path}", f"VELMOR_NOTHING_LIB: {tmp_path}/gone.so",
                  "installation's library folder: /opt/recorded/lib", "/usr/lib",
                  "dynamic linker"):
        assert place in text, text
    # A file that is there but no library says so, and why.
    (tmp_path / "libVelmorNothing.so.1").write_text("not a library")
    with pytest.raises(velmor.LibraryNotFound, match="could not be loaded"):
        _libraries.load("Nothing")


@pytest.mark.parametrize("progid", ["VelmorIF2.Interface", "VelmorIF.Interface"])
def test_members_carry_documentation_from_the_type_information(progid: str) -> None:
    meter = velmor.CreateObject(progid)
    info = meter.typeinfo
    for member in info.members:
        if member.kind != 1:
            continue
        method = getattr(meter, member.name)
        assert method.__name__ == member.name
        assert member.name in (method.__doc__ or "")
        for p in member.params:
            assert f"  {p.name}: " in (method.__doc__ or ""), (member.name, p.name)
        assert list(inspect.signature(method).parameters) == [p.name for p in member.positional()]

    doc = pydoc.plain(pydoc.render_doc(meter.GetMeterID))
    assert "GetMeterID(strData: Optional[bytes] = None) -> Tuple[int, bytes]" in doc
    assert "strData: bytes (As BSTR ByRef), out:" in doc
    assert "Returns: a tuple of the result, int (As Long), then strData: bytes." in doc
    sig = inspect.signature(meter.GetErrorMessage)
    assert sig.return_annotation is bytes and list(sig.parameters) == ["lngErrorcode"]
    assert "in: read by the member" in (meter.GetErrorMessage.__doc__ or "")
    assert "CommPortNr: property (read)" in meter.describe("commportnr")
    with pytest.raises(velmor.MemberNotFound):
        meter.describe("Nonsense")


def test_optional_parameters_show_their_defaults() -> None:
    angle = velmor.CreateObject("VelmorIF2.Interface").GetAngle
    sig = inspect.signature(angle)
    assert sig.parameters["lngMillisec"].default == 3000
    assert "optional (default 3000)" in (angle.__doc__ or "")


@pytest.mark.parametrize("port, expected", [
    (3, 3), ("12", 12), (32767, 32767),
    (0, ValueError), (32768, ValueError), ("three", ValueError), ("", ValueError),
    ("ttyUSB0", ValueError), (True, TypeError), (2.0, TypeError),
])
def test_port_numbers(port: object, expected: object) -> None:
    if isinstance(expected, type):
        with pytest.raises(expected):
            velmor.port_number(port)  # type: ignore[arg-type]
    else:
        assert velmor.port_number(port) == expected  # type: ignore[arg-type]


def test_device_names_go_through_a_free_com_variable(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(velmor._ports, "_numbered", {})
    for n in range(1, 6):
        monkeypatch.delenv(f"COM{n}", raising=False)
    monkeypatch.setenv("COM1", "/dev/ttyS7")
    monkeypatch.setenv("COM3", "/dev/ttyS9")
    assert velmor.port_number("/dev/ttyUSB0") == 2
    assert velmor.port_number("rfc2217://box:7000") == 4
    assert velmor.port_number("/dev/ttyUSB0") == 2          # named again: the same number
    assert velmor.port_number("/dev/ttyS9") == 3            # already mapped by the caller
    assert velmor.port_number("tcp://[::1]:7001") == 5
    assert not any(f"COM{n}" in os.environ for n in (2, 4, 5)), "no variable is set"
    # The link library opens names itself: a ComPara keeps the name and sets no variable.
    for n in range(1, 8):
        monkeypatch.delenv(f"COM{n}", raising=False)
    para = kolvex.ComPara("rfc2217://box:7000", 2400, 8, 2, 0)
    assert (para.ComPort, para.port_name) == (0, "rfc2217://box:7000")
    para = kolvex.ComPara("socket://box:7001", 2400, 8, 2, 0)  # tcp:// as users also write it
    assert (para.ComPort, para.port_name) == (0, "socket://box:7001")
    para = kolvex.ComPara(ComPort="/dev/ttyUSB0", BaudRate=300)
    assert (para.ComPort, para.port_name, para.BaudRate) == (0, "/dev/ttyUSB0", 300)
    assert not any(f"COM{n}" in os.environ for n in range(1, 8))
    assert kolvex.ComPara(7, 2400).ComPort == 7
    assert kolvex.ComPara("40000").ComPort == 40000      # the link library takes any number


def test_a_meter_opened_by_its_device_path(register: MakeRegister) -> None:
    sim = register(36, "--meter-id", "BYPATH01")
    for progid in ("VelmorIF2.Interface", "VelmorIF.Interface"):
        meter = velmor.CreateObject(progid, port=sim.device)
        assert meter.PortInit() == 1
        assert meter.GetMeterID() == (1, b"BYPATH01")
        assert f"COM{meter.CommPortNr}" not in os.environ, "named in the library, not the environment"
        meter.CommPortNr = 0
        assert meter.PortInit() == 96
    with pytest.raises(ValueError):
        velmor.CreateObject("VelmorIF2.Interface", port="COM1")


def test_a_link_opened_by_its_device_path() -> None:
    k = kolvex.load()
    assert k.InitCom(kolvex.ComPara("/nonexistent/ttyPY5", 2400, 8, 2, 0), b"pytest") == 1
    assert kolvex.last_error_text(k).startswith("/nonexistent/ttyPY5: ")
    # Passed by reference, the record still names its device.
    para = kolvex.ComPara("/nonexistent/ttyPY8", 2400, 8, 2, 0)
    assert k.InitCom(ctypes.byref(para), b"pytest") == 1
    assert kolvex.last_error_text(k).startswith("/nonexistent/ttyPY8: ")
    with kolvex.Link(k) as link:
        assert link.InitCom(kolvex.ComPara("/nonexistent/ttyPY6", 2400, 8, 2, 0), b"x") == 1
        assert link.last_error_text().startswith("/nonexistent/ttyPY6: ")


def fake_usb_port(root: Path, name: str, serial: Optional[str]) -> None:
    sys = root / "sys"
    usb = sys / f"devices/pci0000:00/usb1/1-{name[-1]}"
    usb.mkdir(parents=True)
    for attr, text in (("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                       ("product", "FT232R USB UART")):
        (usb / attr).write_text(text + "\n")
    if serial:
        (usb / "serial").write_text(serial + "\n")
    port = usb / f"1-{name[-1]}:1.0/{name}"
    (port / f"tty/{name}").mkdir(parents=True)
    (port / "driver").symlink_to("../../../../../../bus/usb-serial/drivers/ftdi_sio")
    (port / "subsystem").symlink_to("../../../../../../bus/usb-serial")
    (port / f"tty/{name}/device").symlink_to(f"../../../{name}")
    (sys / "class/tty").mkdir(parents=True, exist_ok=True)
    (sys / f"class/tty/{name}").symlink_to(
        f"../../devices/pci0000:00/usb1/1-{name[-1]}/1-{name[-1]}:1.0/{name}/tty/{name}")
    if serial:
        by_id = root / "dev/serial/by-id"
        by_id.mkdir(parents=True, exist_ok=True)
        (by_id / f"usb-FTDI_{serial}-if00-port0").symlink_to(f"../../{name}")


def test_list_ports_gives_what_the_tool_lists(tmp_path: Path) -> None:
    fake_usb_port(tmp_path, "ttyUSB0", "A1B2C3")
    fake_usb_port(tmp_path, "ttyUSB1", None)
    ports = velmor.list_ports(root=str(tmp_path))
    assert ports == [
        velmor.SerialPort("/dev/ttyUSB0", "ftdi_sio", "usb-serial",
                          velmor.UsbDevice("0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART"),
                          ["/dev/serial/by-id/usb-FTDI_A1B2C3-if00-port0"]),
        velmor.SerialPort("/dev/ttyUSB1", "ftdi_sio", "usb-serial",
                          velmor.UsbDevice("0403", "6001", "", "FTDI", "FT232R USB UART"), []),
    ]
    (tmp_path / "empty").mkdir()
    assert velmor.list_ports(root=str(tmp_path / "empty")) == []


def test_list_ports_reads_sysfs_itself_as_the_tool_does(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    fake_usb_port(tmp_path, "ttyUSB10", "Z9")
    fake_usb_port(tmp_path, "ttyUSB2", None)
    tool = os.environ.get("VELMORIF_CLI")
    listed = None
    if tool and os.access(tool, os.X_OK):
        done = subprocess.run([tool, "--json", "--root", str(tmp_path), "list-ports"],
                              capture_output=True, text=True, check=True)
        listed = json.loads(done.stdout)["results"][0]["value"]

    def refused(*args: object, **kwargs: object) -> None:
        raise AssertionError("the package started a process")

    # Without the tools package, and without starting any process.
    monkeypatch.setenv("VELMORIF_CLI", "/nonexistent/velmorif-cli")
    monkeypatch.setattr(subprocess, "Popen", refused)
    ports = velmor.list_ports(root=str(tmp_path))
    assert [p.device for p in ports] == ["/dev/ttyUSB2", "/dev/ttyUSB10"]
    if listed is not None:
        assert [p.device for p in ports] == [p["device"] for p in listed]
        assert [p.by_id for p in ports] == [p["by_id"] for p in listed]
        assert [p.usb and p.usb.serial for p in ports] == \
            [p["usb"] and p["usb"]["serial"] for p in listed]


def test_no_part_of_the_package_starts_a_process() -> None:
    for source in Path(velmor.__file__).parent.glob("*.py"):
        text = source.read_text()
        assert "subprocess" not in text and "os.system" not in text and "Popen" not in text, \
            source.name


def _pty() -> "tuple[int, str]":
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    return master, path


def _frame(data: bytes) -> bytes:
    body = bytes([0x08, 0x05, 0x72]) + data
    return bytes([0x68, len(body), len(body), 0x68]) + body + bytes([sum(body) & 0xFF, 0x16])


def test_a_link_opens_a_device_by_name_and_reads_a_frame_as_bytes(
        monkeypatch: pytest.MonkeyPatch) -> None:
    for n in range(1, 10):
        monkeypatch.delenv(f"COM{n}", raising=False)
    master, path = _pty()
    try:
        with kolvex.Link.open(path, baud=9600, parity="e") as link:
            assert not any(f"COM{n}" in os.environ for n in range(1, 10))
            link.InitSchicht2(kolvex.InitPara(5, 0x02, 1000), b"0")
            reply = _frame(bytes([0x0C, 0x13, 0x27, 0x04, 0x00, 0x00]))

            def meter() -> None:
                got = b""
                while len(got) < 5:
                    got += os.read(master, 5 - len(got))
                os.write(master, reply)
            thread = threading.Thread(target=meter)
            thread.start()
            frame = link.request_frame()
            thread.join()
            assert frame == reply
            assert link.last_reply() == reply
        # The port is free again, and Link(path) opens it too.
        with kolvex.Link(path) as again:
            assert again.GetCommHnd() > 0
    finally:
        os.close(master)


def test_a_link_by_name_says_what_went_wrong() -> None:
    with pytest.raises(kolvex.LinkError) as failed:
        kolvex.Link("/nonexistent/ttyPY7")
    assert failed.value.result == 1
    assert failed.value.reason.startswith("/nonexistent/ttyPY7: ")
    with pytest.raises(ValueError, match="parity"):
        kolvex.Link.open("/nonexistent/ttyPY7", parity="x")
    with pytest.raises(ValueError, match="device path"):
        kolvex.Link.open("3")
    with pytest.raises(TypeError):
        kolvex.Link(3)  # type: ignore[arg-type]
