"""Automation objects of the meter interface, created by programmatic identifier and called by
name, as a script host calls them.

    import velmor
    meter = velmor.CreateObject("VelmorIF2.Interface")
    meter.CommPortNr = 3                  # properties are attributes
    if meter.PortInit() != 1: ...
    code, meter_id = meter.GetMeterID()   # result code, then the values the member writes
    code, angle = meter.GetAngle(1500)    # optional parameters may be left out
    code, value = meter.GetFactoryCorrection(1.5)   # sends 1.5, returns the value read

Arguments. Positional arguments give, in order, the parameters the member reads (direction in
or in-out in the type information), then, when more follow, the starting values of those it
only writes; any parameter may also be given by name, in any case
(meter.GetMeterID(strData="keep")). A by-reference parameter travels in and out: a member that
does not write it (a closed port, a refused reply) returns the starting value the caller gave,
or the empty value (0, b"", False) when none was given. The call returns the result alone, or
a tuple of the result and the values of the parameters the member writes (direction out or
in-out), in parameter order.

Byte strings are bytes (str is accepted on the way in, one byte per character in the
Windows-1252 code page), DATE is datetime.datetime, VARIANT_BOOL is bool. Errors, raised by the
library or by the automation layer (5 invalid argument, 6 overflow, 13 type mismatch, 438 no
such member, 449 argument not optional, 450 wrong number of arguments), are AutomationError
with number and description.

Threads. An object belongs to the thread that created it: a call from another thread raises
AutomationError 5. Dropping the last reference may happen on any thread (Python runs __del__
wherever that is): the object is then destroyed, and its port closed, on its own thread at that
thread's next pass of events (velmor.DoEvents(), or a member's wait), or at once when that
thread has ended, its port having been closed when it ended.
"""
import ctypes
import datetime
import threading

from . import _abi
from ._abi import (VM_BOOL, VM_BSTR, VM_BYTE, VM_DATE, VM_DOUBLE, VM_EMPTY, VM_LONG,
                   VM_IN, VM_METHOD, VM_OUT, VM_PROPERTYGET, VM_PROPERTYPUT, VmError, VmValue)

_EPOCH = datetime.datetime(1899, 12, 30)


class AutomationError(Exception):
    """An error number and its description."""

    def __init__(self, number, description):
        super().__init__(f"{description} ({number})")
        self.number = number
        self.description = description


class MemberNotFound(AutomationError, AttributeError):
    """Number 438: the object has no member of that name."""


def _raise(number, error):
    text = error.description.decode("cp1252", "replace")
    raise (MemberNotFound if number == 438 else AutomationError)(number, text)


class _Missing:
    """Stands for a left-out optional argument."""

    def __repr__(self):
        return "Missing"


Missing = _Missing()


def date_to_automation(value):
    """datetime (or date) to an automation DATE."""
    if not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day)
    delta = value.replace(tzinfo=None) - _EPOCH
    days = delta.days
    fraction = (delta.seconds + delta.microseconds / 1e6) / 86400.0
    # Before the epoch the whole part counts days backward while the fraction stays the time.
    return days + fraction if days >= 0 else days - fraction


def date_from_automation(value):
    """An automation DATE to datetime, to the nearest second."""
    whole = int(value)
    seconds = round(abs(value - whole) * 86400)
    return _EPOCH + datetime.timedelta(days=whole, seconds=seconds)


def _set(v, x):
    lib = _abi.lib()
    if x is None:
        lib.VmValue_Clear(ctypes.byref(v))
    elif x is Missing:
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
    elif isinstance(x, (datetime.datetime, datetime.date)):
        lib.VmValue_SetDate(ctypes.byref(v), date_to_automation(x))
    else:
        if isinstance(x, str):
            x = x.encode("cp1252")
        elif isinstance(x, (bytearray, memoryview)):
            x = bytes(x)
        if not isinstance(x, bytes):
            raise TypeError(f"no automation value for {type(x).__name__}")
        if lib.VmValue_SetBytes(ctypes.byref(v), x, len(x)) != 0:
            raise MemoryError
    return v


def _get(v):
    vt = v.vt
    if vt == VM_LONG:
        return v.u.lVal
    if vt == VM_BYTE:
        return v.u.bVal
    if vt == VM_DOUBLE:
        return v.u.dblVal
    if vt == VM_DATE:
        return date_from_automation(v.u.date)
    if vt == VM_BOOL:
        return v.u.boolVal != 0
    if vt == VM_BSTR:
        return ctypes.string_at(v.u.bstr.ptr, v.u.bstr.len)
    return None


class Member:
    """One entry of the type information."""

    def __init__(self, info):
        self.slot = info.slot
        self.dispid = info.dispid
        self.name = info.name.decode()
        self.kind = info.kind
        self.returns = info.returnTypeName.decode()
        self.params = [Param(info.params[i]) for i in range(info.paramCount)]

    def __repr__(self):
        kind = {VM_METHOD: "method", VM_PROPERTYGET: "get", VM_PROPERTYPUT: "put"}[self.kind]
        params = ", ".join(map(repr, self.params))
        return f"<{self.slot} 0x{self.dispid & 0xFFFFFFFF:08X} {self.name} {kind}({params}) {self.returns}>"


class Param:
    def __init__(self, info):
        self.name = info.name.decode()
        self.type = info.typeName.decode()
        self.by_ref = bool(info.byRef)
        # What the member does with it: reads it (a positional argument), writes it (returned
        # after the result), or both.
        self.reads = bool(info.direction & VM_IN)
        self.writes = self.by_ref and bool(info.direction & VM_OUT)
        self.output = info.direction == VM_OUT   # written only, not read
        self.optional = bool(info.optional)
        self.default = info.defaultValue if info.hasDefault else None

    def __repr__(self):
        text = f"{self.name} As {self.type}{' ByRef' if self.by_ref else ''}"
        if self.optional:
            text = "Optional " + text + (f" = {self.default}" if self.default is not None else "")
        return text


class TypeInfo:
    """An edition's type library: name, version, identities, members in slot order and the
    enumeration."""

    def __init__(self, lib):
        t = lib.contents
        self.name = t.name.decode()
        self.version = (t.majorVersion, t.minorVersion)
        self.libid, self.iid, self.clsid = t.libid.decode(), t.iid.decode(), t.clsid.decode()
        self.progid = t.progid.decode()
        self.interface, self.classname = t.interfaceName.decode(), t.className.decode()
        self.enum_name = t.enumName.decode()
        self.enum = {t.enumValues[i].name.decode(): t.enumValues[i].value for i in range(t.enumCount)}
        self.members = [Member(t.members[i]) for i in range(t.memberCount)]
        self._by_name = {}
        for m in self.members:
            self._by_name.setdefault(m.name.lower(), {})[m.kind] = m

    def find(self, name):
        return self._by_name.get(name.lower(), {})


class _Handle:
    """Owns one reference to a VmObject. Its release may run on any thread (wherever Python
    drops the last reference); the library then destroys the object on its own thread."""

    def __init__(self, ptr):
        self.ptr = ptr

    def __del__(self):
        if self.ptr:
            _abi.lib().VmObject_Release(self.ptr)
            self.ptr = None


class Dispatch:
    """An automation object: members are called by name, properties are attributes."""

    def __init__(self, handle_or_resolver):
        # A resolver (for the predeclared instance) gives the calling thread's object each time.
        object.__setattr__(self, "_source", handle_or_resolver)
        object.__setattr__(self, "_typeinfo", None)

    def _handle(self):
        s = self._source
        return s() if callable(s) else s

    def _type_info(self):
        # A plain method, not the property: an AttributeError raised while loading would make
        # Python retry the property through __getattr__, which needs the type information again.
        if self._typeinfo is None:
            object.__setattr__(self, "_typeinfo", TypeInfo(_abi.lib().VmObject_TypeInfo(self._handle().ptr)))
        return self._typeinfo

    @property
    def typeinfo(self):
        try:
            return self._type_info()
        except AttributeError as e:
            raise RuntimeError(f"type information not available: {e}") from e

    def _invoke(self, member, kind, values):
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

    def _call(self, member, args, kwargs):
        # Positional arguments fill the parameters the member reads, then the starting values of
        # those it only writes; the ones it writes come back after the result.
        order = [p for p in member.params if p.reads] + [p for p in member.params if not p.reads]
        if len(args) > len(order):
            raise AutomationError(450, f"Wrong number of arguments or invalid property assignment: "
                                       f"{member.name} takes {len(order)}")
        given = dict(zip((p.name.lower() for p in order), args))
        for k, x in kwargs.items():
            if k.lower() in given or k.lower() not in {p.name.lower() for p in member.params}:
                raise TypeError(f"{member.name}: unexpected or repeated argument {k}")
            given[k.lower()] = x
        # Left out: an optional parameter takes its default, one the member writes starts empty,
        # and a required one it reads is missing (449).
        values = [given.get(p.name.lower(), None if p.writes and not p.optional else Missing)
                  for p in member.params]
        while values and values[-1] is Missing:
            values.pop()
        result, written = self._invoke(member, VM_METHOD, values)
        outs = [written[i] for i, p in enumerate(member.params) if p.writes and i < len(written)]
        return (result, *outs) if outs else result

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        found = self._type_info().find(name)
        if VM_METHOD in found:
            member = found[VM_METHOD]
            return lambda *a, **k: self._call(member, a, k)
        if VM_PROPERTYGET in found:
            return self._invoke(found[VM_PROPERTYGET], VM_PROPERTYGET, [])[0]
        if VM_PROPERTYPUT in found:
            raise AutomationError(450, f"Wrong number of arguments or invalid property assignment: "
                                       f"{name} is write-only")
        raise MemberNotFound(438, f"Object doesn't support this property or method: {name}")

    def __setattr__(self, name, value):
        found = self._type_info().find(name)
        if VM_PROPERTYPUT in found:
            self._invoke(found[VM_PROPERTYPUT], VM_PROPERTYPUT, [value])
        elif found:
            raise AutomationError(450, f"Wrong number of arguments or invalid property assignment: "
                                       f"{name} is read-only")
        else:
            raise MemberNotFound(438, f"Object doesn't support this property or method: {name}")

    def __dir__(self):
        return sorted({m.name for m in self._type_info().members})

    def __repr__(self):
        return f"<{self.typeinfo.progid} object>"


def _check(r, error):
    if r != 0:
        _raise(r, error)


def _progid(progid):
    if not isinstance(progid, str):
        raise TypeError(f"a programmatic identifier is a str, not {type(progid).__name__}")
    return progid.encode()


def CreateObject(progid):
    """A new object of the class registered under progid ("VelmorIF2.Interface",
    "VelmorIF.Interface")."""
    key = _progid(progid)
    ptr = ctypes.c_void_p()
    error = VmError()
    _check(_abi.lib().VmAuto_CreateObject(key, ctypes.byref(ptr), ctypes.byref(error)), error)
    return Dispatch(_Handle(ptr))


_app = threading.local()


def AppObject(progid):
    """The class's predeclared instance: calls through it are served by the calling thread's
    instance, created on first use and released when the thread ends."""
    key = _progid(progid)

    def resolve():
        handles = _app.__dict__.setdefault("handles", {})
        if progid not in handles:
            ptr = ctypes.c_void_p()
            error = VmError()
            _check(_abi.lib().VmAuto_AppObject(key, ctypes.byref(ptr), ctypes.byref(error)), error)
            handles[progid] = _Handle(ptr)
        return handles[progid]
    return Dispatch(resolve)


def GetTypeInfo(progid):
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


def DoEvents():
    """Lets the calling thread's pending events of every loaded edition run once."""
    _abi.lib().VmAuto_DoEvents()


_posted = {}


def PostEvent(progid, handler):
    """Queues handler() with the edition of progid, to run on this thread's next pass of events
    (also inside a member's wait)."""
    key = object()

    def run(_user):
        _posted.pop(key, None)
        handler()

    callback = _abi.VmEventFn(run)
    _posted[key] = callback  # kept alive until it has run
    error = VmError()
    r = _abi.lib().VmAuto_PostEvent(_progid(progid), callback, None, ctypes.byref(error))
    if r != 0:
        _posted.pop(key, None)
        _raise(r, error)
