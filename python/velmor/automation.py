"""Automation objects of the meter interface, created by programmatic identifier and called by
name, as a script host calls them.

    import velmor
    meter = velmor.CreateObject("VelmorIF2.Interface", port="/dev/ttyUSB0")
    meter.CommPortNr = 3                  # properties are attributes (or a port by number)
    if meter.PortInit() != 1: ...
    code, meter_id = meter.GetMeterID()   # result code, then the values the member writes
    code, angle = meter.GetAngle(1500)    # optional parameters may be left out
    code, value = meter.GetFactoryCorrection(1.5)   # sends 1.5, returns the value read

Arguments. Positional arguments give, in order, the parameters the member reads (direction in
or in-out in the type information), then, when more follow, the starting values of those it
only writes; any parameter may also be given by name, in any case
(meter.GetMeterID(strData="keep")). A by-reference parameter travels in and out: a member that
does not write it (a closed port, a refused reply) returns the starting value the caller gave,
or the empty value (0, b"", False) when none was given, optional or not (SendCmd's strOutput);
only a left-out optional parameter the member only reads takes its default. The call returns
the result alone, or a tuple of the result and the values of the parameters the member writes
(direction out or in-out), in parameter order.

Byte strings are bytes (str is accepted on the way in, one byte per character in the
Windows-1252 code page), DATE is datetime.datetime, VARIANT_BOOL is bool. Errors, raised by the
library or by the automation layer (5 invalid argument, 6 overflow, 13 type mismatch, 438 no
such member, 449 argument not optional, 450 wrong number of arguments), are AutomationError
with number and description.

Every method carries its documentation from the type information: help(meter.GetMeterID)
shows the parameters with their types and directions and what the call returns.

Threads. An object belongs to the thread that created it: a call from another thread raises
AutomationError 5. Dropping the last reference may happen on any thread (Python runs __del__
wherever that is): the object is then destroyed, and its port closed, on its own thread at that
thread's next pass of events (velmor.DoEvents(), or a member's wait), or at once when that
thread has ended, its port having been closed when it ended.
"""
import ctypes
import datetime
import inspect
import textwrap
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _abi
from ._abi import (VM_BOOL, VM_BSTR, VM_BYTE, VM_DATE, VM_DOUBLE, VM_LONG, VM_IN, VM_METHOD,
                   VM_OUT, VM_PROPERTYGET, VM_PROPERTYPUT, VmError, VmValue)
from ._ports import PortName, names_device, port_number

_EPOCH = datetime.datetime(1899, 12, 30)

Value = Union[None, int, float, bool, bytes, datetime.datetime]
"""A value as members return it."""
Argument = Union[Value, str, bytearray, memoryview, datetime.date, "_Missing"]
"""A value as members take it: also text (one byte a character, Windows-1252) and dates."""


class AutomationError(Exception):
    """An error number and its description."""

    def __init__(self, number: int, description: str) -> None:
        super().__init__(f"{description} ({number})")
        self.number = number
        self.description = description


class MemberNotFound(AutomationError, AttributeError):
    """Number 438: the object has no member of that name."""


def _raise(number: int, error: VmError) -> None:
    text = error.description.decode("cp1252", "replace")
    raise (MemberNotFound if number == 438 else AutomationError)(number, text)


class _Missing:
    """Stands for a left-out optional argument."""

    def __repr__(self) -> str:
        return "Missing"


Missing = _Missing()


def date_to_automation(value: datetime.date) -> float:
    """datetime (or date) to an automation DATE."""
    if not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day)
    delta = value.replace(tzinfo=None) - _EPOCH
    days = delta.days
    fraction = (delta.seconds + delta.microseconds / 1e6) / 86400.0
    # Before the epoch the whole part counts days backward while the fraction stays the time.
    return days + fraction if days >= 0 else days - fraction


def date_from_automation(value: float) -> datetime.datetime:
    """An automation DATE to datetime, to the nearest second."""
    whole = int(value)
    seconds = round(abs(value - whole) * 86400)
    return _EPOCH + datetime.timedelta(days=whole, seconds=seconds)


def _set(v: VmValue, x: Argument) -> VmValue:
    lib = _abi.lib()
    if x is None:
        lib.VmValue_Clear(ctypes.byref(v))
    elif isinstance(x, _Missing):
        lib.VmValue_SetMissing(ctypes.byref(v))
    elif isinstance(x, bool):
        lib.VmValue_SetBool(ctypes.byref(v), 1 if x else 0)
    elif isinstance(x, int):
        if -2**31 <= x < 2**31:
            lib.VmValue_SetLong(ctypes.byref(v), x)
        else:  # the library reports the overflow for the parameter at hand
            lib.VmValue_SetDouble(ctypes.byref(v), float(x))
    elif isinstance(x, float):
        lib.VmValue_SetDouble(ctypes.byref(v), x)
    elif isinstance(x, datetime.date):
        lib.VmValue_SetDate(ctypes.byref(v), date_to_automation(x))
    else:
        data: object = x
        if isinstance(data, str):
            data = data.encode("cp1252")
        elif isinstance(data, (bytearray, memoryview)):
            data = bytes(data)
        if not isinstance(data, bytes):
            raise TypeError(f"no automation value for {type(x).__name__}")
        if lib.VmValue_SetBytes(ctypes.byref(v), data, len(data)) != 0:
            raise MemoryError
    return v


def _get(v: VmValue) -> Value:
    vt = v.vt
    if vt == VM_LONG:
        return int(v.u.lVal)
    if vt == VM_BYTE:
        return int(v.u.bVal)
    if vt == VM_DOUBLE:
        return float(v.u.dblVal)
    if vt == VM_DATE:
        return date_from_automation(v.u.date)
    if vt == VM_BOOL:
        return bool(v.u.boolVal != 0)
    if vt == VM_BSTR:
        return ctypes.string_at(v.u.bstr.ptr, v.u.bstr.len)
    return None


# The Python type of each automation type, for signatures and documentation.
_PYTHON_TYPES: Dict[int, Any] = {VM_LONG: int, VM_BYTE: int, VM_DOUBLE: float,
                                 VM_DATE: datetime.datetime, VM_BOOL: bool, VM_BSTR: bytes}


def _python_type(vt: int) -> Any:
    return _PYTHON_TYPES.get(vt, Any)


def _type_name(t: Any) -> str:
    return getattr(t, "__name__", None) or str(t).replace("typing.", "")


class Param:
    """One parameter of a member: name, automation type, and what the member does with it."""

    def __init__(self, info: _abi.VmParamInfo) -> None:
        self.name: str = info.name.decode()
        self.type: str = info.typeName.decode()
        self.vt: int = info.vt
        self.by_ref = bool(info.byRef)
        # What the member does with it: reads it (a positional argument), writes it (returned
        # after the result), or both.
        self.reads = bool(info.direction & VM_IN)
        self.writes = self.by_ref and bool(info.direction & VM_OUT)
        self.output = info.direction == VM_OUT   # written only, not read
        self.optional = bool(info.optional)
        self.default: Optional[int] = int(info.defaultValue) if info.hasDefault else None

    @property
    def direction(self) -> str:
        """"in", "out" or "in/out"."""
        return "in/out" if self.reads and self.writes else "out" if self.writes else "in"

    def __repr__(self) -> str:
        text = f"{self.name} As {self.type}{' ByRef' if self.by_ref else ''}"
        if self.optional:
            text = "Optional " + text + (f" = {self.default}" if self.default is not None else "")
        return text


class Member:
    """One entry of the type information."""

    def __init__(self, info: _abi.VmMemberInfo) -> None:
        self.slot: int = info.slot
        self.dispid: int = info.dispid
        self.name: str = info.name.decode()
        self.kind: int = info.kind
        self.return_vt: int = info.returnVt
        self.returns: str = info.returnTypeName.decode()
        self.params = [Param(info.params[i]) for i in range(info.paramCount)]
        self._doc: Optional[str] = None
        self._signature: Optional[inspect.Signature] = None

    def positional(self) -> List[Param]:
        """The parameters in the order positional arguments fill them: those the member reads,
        then the starting values of those it only writes."""
        return [p for p in self.params if p.reads] + [p for p in self.params if not p.reads]

    def signature(self) -> inspect.Signature:
        """The call's Python signature, for help() and inspect."""
        if self._signature is None:
            params = []
            for p in self.positional():
                t = _python_type(p.vt)
                if p.writes:
                    default: Any = None     # starts empty
                elif p.optional:
                    default = Missing if p.default is None else p.default
                else:
                    default = inspect.Parameter.empty
                params.append(inspect.Parameter(
                    p.name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default,
                    annotation=t if default is inspect.Parameter.empty else Optional[t]))
            # A parameter without a default may not follow one with a default in a Python
            # signature; the member still takes them in this order.
            seen_default = False
            for i, q in enumerate(params):
                if q.default is not inspect.Parameter.empty:
                    seen_default = True
                elif seen_default:
                    params[i] = q.replace(default=Missing)
            outs = [_python_type(p.vt) for p in self.params if p.writes]
            result = _python_type(self.return_vt) if self.returns else type(None)
            annotation: Any = Tuple[tuple([result] + outs)] if outs else result
            self._signature = inspect.Signature(params, return_annotation=annotation)
        return self._signature

    def doc(self, progid: str = "") -> str:
        """A description from the type information: the call, each parameter with its type and
        direction, and what the call returns."""
        if self._doc is None:
            owner = f" of {progid}" if progid else ""
            kind = {VM_METHOD: "method", VM_PROPERTYGET: "property (read)",
                    VM_PROPERTYPUT: "property (write)"}[self.kind]
            lines = [f"{self.name}: {kind}{owner}, dispatch identifier "
                     f"0x{self.dispid & 0xFFFFFFFF:08X}, slot {self.slot}.", ""]
            if self.params:
                lines += ["Parameters, in positional order (those the member reads, then the",
                          "starting values of those it only writes):"]
                for p in self.positional():
                    t = _type_name(_python_type(p.vt))
                    what = {"in": "read by the member",
                            "out": "written by the member and returned after the result; "
                                   "the argument, if given, is its starting value, kept when "
                                   "the member writes nothing",
                            "in/out": "read and written by the member; returned after the "
                                      "result"}[p.direction]
                    extra = ""
                    if p.optional:
                        extra = f", optional (default {p.default})" if p.default is not None \
                            else ", optional"
                    ref = " ByRef" if p.by_ref else ""
                    lines += textwrap.wrap(f"{p.name}: {t} (As {p.type}{ref}), {p.direction}"
                                           f"{extra}: {what}.", 88, initial_indent="  ",
                                           subsequent_indent="    ")
                lines.append("")
            result = f"{_type_name(_python_type(self.return_vt))} (As {self.returns})" \
                if self.returns else "None"
            outs = [p for p in self.params if p.writes]
            if outs:
                names = ", ".join(f"{p.name}: {_type_name(_python_type(p.vt))}" for p in outs)
                lines.append(f"Returns: a tuple of the result, {result}, then {names}.")
            else:
                lines.append(f"Returns: {result}.")
            self._doc = "\n".join(lines)
        return self._doc

    def __repr__(self) -> str:
        kind = {VM_METHOD: "method", VM_PROPERTYGET: "get", VM_PROPERTYPUT: "put"}[self.kind]
        params = ", ".join(map(repr, self.params))
        return f"<{self.slot} 0x{self.dispid & 0xFFFFFFFF:08X} {self.name} {kind}({params}) {self.returns}>"


class TypeInfo:
    """An edition's type library: name, version, identities, members in slot order and the
    enumeration."""

    def __init__(self, lib: "ctypes._Pointer[_abi.VmTypeLib]") -> None:
        t = lib.contents
        self.name: str = t.name.decode()
        self.version: Tuple[int, int] = (t.majorVersion, t.minorVersion)
        self.libid: str = t.libid.decode()
        self.iid: str = t.iid.decode()
        self.clsid: str = t.clsid.decode()
        self.progid: str = t.progid.decode()
        self.interface: str = t.interfaceName.decode()
        self.classname: str = t.className.decode()
        self.enum_name: str = t.enumName.decode()
        self.enum: Dict[str, int] = {t.enumValues[i].name.decode(): t.enumValues[i].value
                                     for i in range(t.enumCount)}
        self.members = [Member(t.members[i]) for i in range(t.memberCount)]
        self._by_name: Dict[str, Dict[int, Member]] = {}
        for m in self.members:
            self._by_name.setdefault(m.name.lower(), {})[m.kind] = m

    def find(self, name: str) -> Dict[int, Member]:
        """The members of that name (any case) by kind: method, property get, property put."""
        return self._by_name.get(name.lower(), {})


class _Handle:
    """Owns one reference to a VmObject. Its release may run on any thread (wherever Python
    drops the last reference); the library then destroys the object on its own thread."""

    def __init__(self, ptr: ctypes.c_void_p) -> None:
        self.ptr: Optional[ctypes.c_void_p] = ptr

    def __del__(self) -> None:
        if self.ptr:
            _abi.lib().VmObject_Release(self.ptr)
            self.ptr = None


Method = Callable[..., Any]
"""A member bound to its object; it returns the result alone or a tuple (see help())."""


class Dispatch:
    """An automation object: members are called by name, properties are attributes."""

    def __init__(self, handle_or_resolver: Union[_Handle, Callable[[], _Handle]]) -> None:
        # A resolver (for the predeclared instance) gives the calling thread's object each time.
        object.__setattr__(self, "_source", handle_or_resolver)
        object.__setattr__(self, "_typeinfo", None)

    def _handle(self) -> _Handle:
        s = self._source
        handle: _Handle = s() if callable(s) else s
        return handle

    def _type_info(self) -> TypeInfo:
        # A plain method, not the property: an AttributeError raised while loading would make
        # Python retry the property through __getattr__, which needs the type information again.
        if self._typeinfo is None:
            object.__setattr__(self, "_typeinfo", TypeInfo(_abi.lib().VmObject_TypeInfo(self._handle().ptr)))
        info = self._typeinfo
        assert isinstance(info, TypeInfo)
        return info

    @property
    def typeinfo(self) -> TypeInfo:
        """The class's type information (members, enumeration, identities)."""
        try:
            return self._type_info()
        except AttributeError as e:
            raise RuntimeError(f"type information not available: {e}") from e

    def _invoke(self, member: Member, kind: int,
                values: List[Argument]) -> Tuple[Value, List[Value]]:
        lib = _abi.lib()
        args = (VmValue * max(len(values), 1))()
        for i, x in enumerate(values):
            lib.VmValue_Init(ctypes.byref(args[i]))
            _set(args[i], x)
        result = VmValue()
        lib.VmValue_Init(ctypes.byref(result))
        error = VmError()
        try:
            r = lib.VmObject_Invoke(self._handle().ptr, member.dispid, kind, args, len(values),
                                    ctypes.byref(result), ctypes.byref(error))
            if r != 0:
                _raise(r, error)
            return _get(result), [_get(args[i]) for i in range(len(values))]
        finally:
            lib.VmValue_Clear(ctypes.byref(result))
            for i in range(len(values)):
                lib.VmValue_Clear(ctypes.byref(args[i]))

    def _call(self, member: Member, args: Tuple[Argument, ...],
              kwargs: Dict[str, Argument]) -> Any:
        # Positional arguments fill the parameters the member reads, then the starting values of
        # those it only writes; the ones it writes come back after the result.
        order = member.positional()
        if len(args) > len(order):
            raise AutomationError(450, f"Wrong number of arguments or invalid property assignment: "
                                       f"{member.name} takes {len(order)}")
        given: Dict[str, Argument] = dict(zip((p.name.lower() for p in order), args))
        for k, x in kwargs.items():
            if k.lower() in given or k.lower() not in {p.name.lower() for p in member.params}:
                raise TypeError(f"{member.name}: unexpected or repeated argument {k}")
            given[k.lower()] = x
        # Left out (or given as Missing): a parameter the member writes starts empty, optional
        # or not, and comes back after the result; an optional one it only reads takes its
        # default, and a required one it reads is missing (449).
        values: List[Argument] = []
        for p in member.params:
            x = given.get(p.name.lower(), Missing)
            values.append(None if p.writes and isinstance(x, _Missing) else x)
        while values and isinstance(values[-1], _Missing):
            values.pop()
        result, written = self._invoke(member, VM_METHOD, values)
        outs = [written[i] for i, p in enumerate(member.params) if p.writes]
        return (result, *outs) if outs else result

    def _method(self, member: Member) -> Method:
        def call(*args: Argument, **kwargs: Argument) -> Any:
            return self._call(member, args, kwargs)
        call.__name__ = call.__qualname__ = member.name
        call.__doc__ = member.doc(self._type_info().progid)
        setattr(call, "__signature__", member.signature())
        return call

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        found = self._type_info().find(name)
        if VM_METHOD in found:
            return self._method(found[VM_METHOD])
        if VM_PROPERTYGET in found:
            return self._invoke(found[VM_PROPERTYGET], VM_PROPERTYGET, [])[0]
        if VM_PROPERTYPUT in found:
            raise AutomationError(450, f"Wrong number of arguments or invalid property assignment: "
                                       f"{name} is write-only")
        raise MemberNotFound(438, f"Object doesn't support this property or method: {name}")

    def __setattr__(self, name: str, value: Argument) -> None:
        found = self._type_info().find(name)
        if VM_PROPERTYPUT in found:
            self._invoke(found[VM_PROPERTYPUT], VM_PROPERTYPUT, [value])
        elif found:
            raise AutomationError(450, f"Wrong number of arguments or invalid property assignment: "
                                       f"{name} is read-only")
        else:
            raise MemberNotFound(438, f"Object doesn't support this property or method: {name}")

    def __dir__(self) -> List[str]:
        return sorted({m.name for m in self._type_info().members})

    def describe(self, name: str) -> str:
        """The documentation of a member or property from the type information (help() shows
        it for methods; properties are plain attributes)."""
        found = self._type_info().find(name)
        if not found:
            raise MemberNotFound(438, f"Object doesn't support this property or method: {name}")
        progid = self._type_info().progid
        return "\n\n".join(m.doc(progid) for _, m in sorted(found.items()))

    def __repr__(self) -> str:
        return f"<{self.typeinfo.progid} object>"


def _check(r: int, error: VmError) -> None:
    if r != 0:
        _raise(r, error)


def _progid(progid: str) -> bytes:
    if not isinstance(progid, str):
        raise TypeError(f"a programmatic identifier is a str, not {type(progid).__name__}")
    return progid.encode()


def CreateObject(progid: str, port: Optional[PortName] = None) -> Dispatch:
    """A new object of the class registered under progid ("VelmorIF2.Interface",
    "VelmorIF.Interface"; any case).

    port, when given, sets CommPortNr: a port number, or a device path ("/dev/ttyUSB0") or
    serial device server ("rfc2217://box:7000", "tcp://box:7001"), which gets a free number n
    (see velmor.port_number) that the class's library opens as that device in this process
    (VmAuto_NamePort; no environment variable is set). The port is not opened: PortInit()
    does that."""
    key = _progid(progid)
    number = None if port is None else port_number(port)
    if number is not None and isinstance(port, str) and names_device(port):
        error = VmError()
        _check(_abi.lib().VmAuto_NamePort(key, number, port.encode(), ctypes.byref(error)), error)
    ptr = ctypes.c_void_p()
    error = VmError()
    _check(_abi.lib().VmAuto_CreateObject(key, ctypes.byref(ptr), ctypes.byref(error)), error)
    meter = Dispatch(_Handle(ptr))
    if number is not None:
        meter.CommPortNr = number
    return meter


_app = threading.local()


def AppObject(progid: str) -> Dispatch:
    """The class's predeclared instance: calls through it are served by the calling thread's
    instance, created on first use and released when the thread ends."""
    key = _progid(progid)

    def resolve() -> _Handle:
        handles: Dict[str, _Handle] = _app.__dict__.setdefault("handles", {})
        if progid not in handles:
            ptr = ctypes.c_void_p()
            error = VmError()
            _check(_abi.lib().VmAuto_AppObject(key, ctypes.byref(ptr), ctypes.byref(error)), error)
            handles[progid] = _Handle(ptr)
        return handles[progid]
    return Dispatch(resolve)


def GetTypeInfo(progid: str) -> TypeInfo:
    """The type information of a class, without creating an object."""
    key = _progid(progid)
    cls = ctypes.c_void_p()
    error = VmError()
    _check(_abi.lib().VmAuto_GetClass(key, ctypes.byref(cls), ctypes.byref(error)), error)
    # The class object's table: CreateInstance, AppObject, TypeInfo, ...
    table = ctypes.cast(cls, ctypes.POINTER(ctypes.c_void_p))[0]
    type_info = ctypes.CFUNCTYPE(ctypes.POINTER(_abi.VmTypeLib), ctypes.c_void_p)(
        ctypes.cast(table, ctypes.POINTER(ctypes.c_void_p))[2])
    return TypeInfo(type_info(cls))


def DoEvents() -> None:
    """Lets the calling thread's pending events of every loaded edition run once."""
    _abi.lib().VmAuto_DoEvents()


_posted: Dict[object, Any] = {}


def PostEvent(progid: str, handler: Callable[[], object]) -> None:
    """Queues handler() with the edition of progid, to run on this thread's next pass of events
    (also inside a member's wait)."""
    key = object()

    def run(_user: Optional[int]) -> None:
        _posted.pop(key, None)
        handler()

    callback = _abi.VmEventFn(run)
    _posted[key] = callback  # kept alive until it has run
    error = VmError()
    r = _abi.lib().VmAuto_PostEvent(_progid(progid), callback, None, ctypes.byref(error))
    if r != 0:
        _posted.pop(key, None)
        _raise(r, error)
