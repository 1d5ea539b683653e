"""The Python package against simulated meters: both editions, the predeclared instance, raised
errors and the link library's typed exports."""
import ctypes
import datetime
import inspect
import os
import threading
import time
from typing import Any, List

import pytest

import velmor
from velmor import kolvex

from conftest import MakeRegister


def open_meter(progid: str, port: int) -> velmor.Dispatch:
    m = velmor.CreateObject(progid)
    m.CommPortNr = port
    assert m.PortInit() == 1, m.GetErrorMessage(96)
    return m


def test_conversation_with_the_register(register: MakeRegister) -> None:
    register(31, "--meter-id", "PY000001", "--factory-id", "FAB-7")
    m = open_meter("VelmorIF2.Interface", 31)

    assert m.GetMeterID() == (1, b"PY000001")
    assert m.GetFactoryID() == (1, b"FAB-7")
    assert m.SetText("Hall 3") == 1
    assert m.GetText() == (1, b"Hall 3")

    when = datetime.datetime(2007, 3, 15, 14, 30, 5)
    assert m.SetDateTime(when) == 1
    code, clock = m.GetDateTime()
    assert code == 1 and isinstance(clock, datetime.datetime)
    assert abs((clock - when).total_seconds()) < 5

    assert m.Do_NOWA_Start() == 1
    code, volume, unit, time_ms = m.Do_Nowa_Read_Volume_Time()
    assert code == 1
    assert isinstance(volume, float) and isinstance(unit, int) and isinstance(time_ms, float)
    assert m.Do_NOWA_Stop() == 1

    code, angle = m.GetAngle(200)          # lngMillisec given by position
    assert code == 1 and isinstance(angle, int)
    assert m.GetAngle(lngMillisec=100)[0] == 1

    code, answer = m.GetMode()
    assert code == 1 and answer.endswith(b"\r")
    assert isinstance(m.GetSealStatus()[1], bool)
    assert m.SendSimpleCmd("SW?vers") == (1, b"V1.2.0.7\r")   # Timeout takes its default
    assert m.TimeOfLastCommand >= 0
    assert m.lastInput.startswith(b"SW")
    m.lastInput = b""
    assert m.lastInput == b""


def test_errors_come_back_with_number_and_description() -> None:
    m = velmor.CreateObject("VelmorIF2.Interface")
    with pytest.raises(velmor.AutomationError) as raised:
        m.PortSetting = "fast please"                     # the serial control refuses it
    assert raised.value.number == 380 and raised.value.description
    with pytest.raises(velmor.AutomationError) as raised:
        m.CommPortNr = "three"
    assert raised.value.number == 13
    with pytest.raises(velmor.AutomationError) as raised:
        m.SetDisplayMode(300)
    assert raised.value.number == 6
    with pytest.raises(velmor.AutomationError) as raised:
        m.TimeOfLastCommand = 5
    assert raised.value.number == 450
    with pytest.raises(velmor.MemberNotFound) as raised:
        m.NoSuchMember()
    assert raised.value.number == 438
    assert not hasattr(m, "Nonsense")
    with pytest.raises(velmor.AutomationError) as raised:
        velmor.CreateObject("Nobody.Interface")
    assert raised.value.number == 429 and "Nobody.Interface" in raised.value.description
    # Conversions as automation makes them: numeric text, rounding half to even.
    m.CommPortNr = "12"
    port: object = m.CommPortNr
    assert port == 12
    m.CommPortNr = 2.5
    assert m.CommPortNr == 2


def test_both_editions_in_one_process(register: MakeRegister) -> None:
    register(32, "--meter-id", "CURRENT1")
    register(33, "--meter-id", "LEGACY01")
    current = open_meter("VelmorIF2.Interface", 32)
    legacy = open_meter("VelmorIF.Interface", 33)
    for _ in range(2):
        assert current.GetMeterID() == (1, b"CURRENT1")
        assert legacy.GetMeterID() == (1, b"LEGACY01")
    assert legacy.lastInput == b"SW\x05\x03\r"               # the last exchange only
    assert current.lastInput == b"SW\x05\x03\r" * 2
    assert legacy.GetErrorMessage(98) == b"Err 98: no answer from Tamblo"
    assert "GetAngle" in dir(current) and "GetAngle" not in dir(legacy)
    with pytest.raises(velmor.MemberNotFound):
        legacy.GetLastErrorDesc


def test_predeclared_instance_per_thread() -> None:
    app = velmor.AppObject("VelmorIF.Interface")
    assert app.GetErrorMessage(98) == b"Err 98: no answer from Tamblo"
    app.CommPortNr = 7
    assert app.CommPortNr == 7
    seen = []
    t = threading.Thread(target=lambda: seen.append(app.CommPortNr))
    t.start()
    t.join()
    assert seen == [0]            # another thread has its own instance
    assert app.CommPortNr == 7


def test_type_information_and_events() -> None:
    info = velmor.GetTypeInfo("VelmorIF2.Interface")
    assert (info.name, info.version, info.progid) == ("VelmorIF2", (1, 0), "VelmorIF2.Interface")
    assert info.enum == {"M3": 0, "CF": 1, "GAL": 4, "IGAL": 5}
    assert len(info.members) == 49 and len(velmor.GetTypeInfo("VelmorIF.Interface").members) == 45
    angle = info.members[46]
    assert (angle.name, angle.dispid, [p.default for p in angle.params]) == ("GetAngle", 0x60030030, [None, 3000])
    ran = []
    velmor.PostEvent("VelmorIF2.Interface", lambda: ran.append(1))
    velmor.DoEvents()
    assert ran == [1]
    assert velmor.date_from_automation(velmor.date_to_automation(datetime.datetime(1899, 12, 29, 6))) == \
        datetime.datetime(1899, 12, 29, 6)
    assert velmor.date_to_automation(datetime.datetime(1899, 12, 29, 6)) == -1.25


def test_by_reference_parameters_take_the_callers_starting_value() -> None:
    m = velmor.CreateObject("VelmorIF2.Interface")
    when = datetime.datetime(1900, 1, 1, 12, 0)
    # No port: the members write nothing, and the values come back as given.
    assert m.GetMeterID("keep") == (99, b"keep")
    assert m.GetMeterID(strData="keep") == (99, b"keep")
    assert m.GetMeterID() == (99, b"")                 # none given: the empty value
    assert m.GetDateTime(when) == (99, when)
    assert m.GetPulseOutput(9) == (99, 9)
    assert m.GetMetersizeVPRin(2.5, 7) == (99, 2.5, 7)
    assert m.GetMetersizeVPRin(Metersize=7) == (99, 0.0, 7)
    assert m.GetSealStatus(True) == (99, True)
    assert m.GetFactoryCorrection(1.5) == (99, 1.5)
    assert m.GetVersion("v?") == (99, b"v?")
    # Parameters the member reads come first by position: GetAngle(lngMillisec, lngOutAngle).
    assert m.GetAngle(0, 7) == (99, 7)
    assert m.SendCmd(b"\x03", b"keep") == (99, b"keep")
    with pytest.raises(velmor.AutomationError) as raised:
        m.GetAngle(0, 7, 1)
    assert raised.value.number == 450
    with pytest.raises(velmor.AutomationError) as raised:
        m.GetDateTime("tomorrow")
    assert raised.value.number == 13


# Every member with an optional parameter it writes, called with that parameter left out: the
# parameter starts empty and comes back after the result, from a meter that answers and from a
# closed port.
LEFT_OUT_OUTPUTS = [
    # member, arguments, with the meter (--meter-id AB), without a port
    ("SendCmd", (b"\x03",), (1, b"AB"), (99, b"")),
]


@pytest.mark.parametrize("progid", ["VelmorIF2.Interface", "VelmorIF.Interface"])
def test_a_left_out_parameter_the_member_writes_comes_back(register: MakeRegister,
                                                           progid: str) -> None:
    info = velmor.GetTypeInfo(progid)
    written = {m.name: [p.name for p in m.params if p.optional and p.writes]
               for m in info.members}
    assert {name for name, ps in written.items() if ps} == {row[0] for row in LEFT_OUT_OUTPUTS}
    register(37, "--meter-id", "AB")
    m = open_meter(progid, 37)
    closed = velmor.CreateObject(progid)
    for member, args, answered, unanswered in LEFT_OUT_OUTPUTS:
        assert getattr(m, member)(*args) == answered, member
        missing = {name: velmor.Missing for name in written[member]}
        assert getattr(m, member)(*args, **missing) == answered, member
        assert getattr(closed, member)(*args) == unanswered, member
        sig = inspect.signature(getattr(m, member))
        assert all(sig.parameters[name].default is None for name in written[member])


def test_correction_reads_send_the_callers_value(register: MakeRegister) -> None:
    sim = register(34, "--trace", "--field-correction", "-0.5", "--factory-correction", "1.5")
    for progid in ("VelmorIF2.Interface", "VelmorIF.Interface"):
        m = open_meter(progid, 34)
        before = len(sim.received())
        assert m.GetFieldcorrection(1.5) == (1, -0.5)
        assert m.GetFactoryCorrection(Value=0) == (1, 1.5)
        assert sim.received()[before:] == b"SW\x09\xfd\x0a1.5\r" + b"SW\x07\xfd\x080\r"
        m.CommPortNr = 0
        assert m.PortInit() == 96


def test_identifiers_in_any_case() -> None:
    assert velmor.CreateObject("velmorif2.interface").GetErrorMessage(1) == b""
    assert velmor.GetTypeInfo("VELMORIF.INTERFACE").progid == "VelmorIF.Interface"


def test_the_real_error_is_raised() -> None:
    with pytest.raises(TypeError):
        velmor.AppObject(None)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        velmor.CreateObject(None)  # type: ignore[arg-type]

    def broken() -> Any:
        raise AttributeError("no handle here")
    d = velmor.Dispatch(broken)
    with pytest.raises(AttributeError, match="no handle here"):
        d.GetErrorMessage(1)
    with pytest.raises(RuntimeError, match="no handle here"):
        d.typeinfo


def test_an_object_may_be_dropped_on_any_thread(register: MakeRegister) -> None:
    register(35)
    made = []

    def create() -> None:
        made.append(open_meter("VelmorIF2.Interface", 35))
    # Made on a thread that ends: its port closes then, and the last reference goes here.
    t = threading.Thread(target=create)
    t.start()
    t.join()
    with pytest.raises(velmor.AutomationError) as raised:
        made[0].GetErrorMessage(1)
    assert raised.value.number == 5
    made.clear()
    # join() returns before the system thread has run its last step, which closes the port.
    again = velmor.CreateObject("VelmorIF2.Interface")
    again.CommPortNr = 35
    deadline = time.monotonic() + 10
    while again.PortInit() != 1:
        assert time.monotonic() < deadline, "the ended thread's object still holds the port"
        time.sleep(0.01)
    again.CommPortNr = 0
    assert again.PortInit() == 96

    # Made on this thread and dropped on another: destroyed at this thread's next pass.
    mine = [open_meter("VelmorIF2.Interface", 35)]
    t = threading.Thread(target=mine.clear)
    t.start()
    t.join()
    velmor.DoEvents()
    open_meter("VelmorIF2.Interface", 35)          # the port is free


def test_link_library_exports_are_typed() -> None:
    k = kolvex.load()
    assert len(kolvex.EXPORTS) == 21
    for name in kolvex.EXPORTS:
        assert getattr(k, name).argtypes is not None or kolvex.EXPORTS[name][1] == []
    assert k.GetDLLVersion() > 0
    out = (ctypes.c_ubyte * 8)()
    assert k.Asciihex_Bin(b"0A1B", out) == 2
    assert bytes(out[:2]) == b"\x0a\x1b"
    # A port that does not exist gives a result, not a crash, and the reason names the device.
    os.environ["COM99"] = "/nonexistent/ttyPY0"
    try:
        assert k.InitCom(kolvex.ComPara(99, 2400, 8, 2, 0), b"pytest") == 1
    finally:
        del os.environ["COM99"]
    assert kolvex.last_error_text(k).startswith("/nonexistent/ttyPY0: ")


def test_links_have_the_exports_as_methods_each_on_its_own_port() -> None:
    k = kolvex.load()
    os.environ["COM97"] = "/nonexistent/ttyPY7"
    try:
        with kolvex.Link(k) as a, kolvex.Link(k) as b:
            assert all(callable(getattr(a, name)) for name in kolvex.EXPORTS)
            assert a.GetDLLVersion() == k.GetDLLVersion()
            assert a.InitCom(kolvex.ComPara(97, 2400, 8, 2, 0), b"pytest") == 1
            assert a.last_error_text().startswith("/nonexistent/ttyPY7: ")
            assert b.last_error_text() == ""
            out = (ctypes.c_ubyte * 4)()
            assert b.Asciihex_Bin(b"E5", out) == 1 and out[0] == 0xE5
            assert b.SetReplyTimeout(-1) == kolvex.LINK_BAD_ARGUMENT
            assert b.SetReplyTimeout(300) == 0
    finally:
        del os.environ["COM97"]
    assert a.CloseCom(0) == kolvex.LINK_INVALID
