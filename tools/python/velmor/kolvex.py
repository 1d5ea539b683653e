"""The IEC serial link library (libKolvex.so): its three records and its exports, typed.

    from velmor import kolvex
    k = kolvex.load()                      # see velmor.library_paths() for where it is found
    r = k.InitCom(kolvex.ComPara(2, 2400, 8, 2, 0), b"python")
    r = k.InitCom(kolvex.ComPara("/dev/ttyUSB0", 2400, 8, 2, 0), b"python")   # or by name

    with kolvex.Link() as bus:             # a link of its own: one per port, any number
        r = bus.InitCom(kolvex.ComPara(3, 2400, 8, 2, 0), b"python")

Records are passed by reference automatically (ctypes.byref is not needed). Buffers the library
fills are caller-owned (ctypes.create_string_buffer); see Kolvex.h for their sizes.
"""
import ctypes
from ctypes import POINTER, Structure, c_char_p, c_int32, c_uint8, c_uint32
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, Union

from . import _libraries
from ._ports import port_number


# The link library takes any positive port number.
_MAX_COM_PORT = 0x7FFFFFFF


class ComPara(Structure):
    """Port set-up: port, baud rate, data bits, parity 0 none 1 odd 2 even 3 mark 4 space,
    stop bits 0 one 1 one and a half 2 two.

    The port is a number n (the device in COMn, else /dev/ttyS(n-1)), or, as the first
    argument or ComPort=, a device path ("/dev/ttyUSB0") or address ("rfc2217://box:7000"),
    which is given a number through COMn as velmor.port_number does it."""
    _fields_ = [("ComPort", c_int32), ("BaudRate", c_int32), ("ByteSize", c_int32),
                ("Parity", c_int32), ("StopBits", c_int32)]

    def __init__(self, *args: Union[int, str], **kwargs: Union[int, str]) -> None:
        if args and isinstance(args[0], str):
            args = (port_number(args[0], _MAX_COM_PORT),) + args[1:]
        if isinstance(kwargs.get("ComPort"), str):
            kwargs["ComPort"] = port_number(kwargs["ComPort"], _MAX_COM_PORT)
        super().__init__(*args, **kwargs)


class InitPara(Structure):
    """Link configuration: slave address (255 send without reply, 254 any), option bits, time-out
    in milliseconds (0 send only)."""
    _fields_ = [("A_Feld", c_uint8), ("Mode", c_uint8), ("Timeout", c_int32)]


class SlavePara(Structure):
    """The fields of a slave's reply: C, A and CI."""
    _fields_ = [("C_Feld", c_uint8), ("A_Feld", c_uint8), ("CI_Feld", c_uint8)]


_u8p = POINTER(ctypes.c_ubyte)
_Signature = Tuple[Any, List[Any]]

# name: (result, parameters), in the order of Kolvex.h.
EXPORTS: Dict[str, _Signature] = {
    "InitCom": (c_int32, [POINTER(ComPara), c_char_p]),
    "CloseCom": (c_int32, [c_int32]),
    "GetCommHnd": (c_int32, []),
    "SetKopfOn": (c_int32, [c_uint32]),
    "SetKopfOff": (c_int32, []),
    "SetStLeitOff": (c_int32, []),
    "SwitchOpto": (c_int32, [c_int32]),
    "SendOptoHeader": (c_int32, []),
    "delaytime": (c_uint32, [c_uint32]),
    "InitSchicht2": (c_int32, [POINTER(InitPara), c_char_p]),
    "GetDLLVersion": (c_int32, []),
    "SendData": (c_int32, [c_uint32, c_char_p, c_uint32, c_char_p, POINTER(SlavePara), c_char_p]),
    "RequestData": (c_int32, [c_char_p, c_char_p]),
    "Normalize": (c_int32, [c_int32]),
    "TC176_Direkt": (c_int32, [_u8p, c_uint32, _u8p, POINTER(c_uint32)]),
    "ZVEI_Direkt": (c_int32, [c_char_p, c_uint32, c_char_p, POINTER(c_uint32)]),
    "Get_Spy": (c_int32, [_u8p, c_int32]),
    "OutputTrace": (None, [c_char_p]),
    "Index_Fehlertext": (c_int32, [c_uint32, c_int32]),
    "Asciihex_Bin": (c_int32, [c_char_p, _u8p]),
    "Bin_AsciiHex": (None, [_u8p, c_uint32, c_char_p]),
}

# Exports that newer libraries add; typed when present.
OPTIONAL_EXPORTS: Dict[str, _Signature] = {
    "Kolvex_LastErrorText": (c_int32, [c_char_p, c_uint32]),
}

# The handle API: KolvexLink_E for every export E, the handle first.
LINK_BUSY = -2
LINK_INVALID = -3
LINK_BAD_ARGUMENT = -4
LINK_EXPORTS: Dict[str, _Signature] = {
    "KolvexLink_" + name: (restype, [ctypes.c_void_p] + argtypes)
                for name, (restype, argtypes) in EXPORTS.items()}
LINK_EXPORTS.update({
    "KolvexLink_LastErrorText": (c_int32, [ctypes.c_void_p, c_char_p, c_uint32]),
    "KolvexLink_SetReplyTimeout": (c_int32, [ctypes.c_void_p, c_int32]),
    "KolvexLink_Create": (ctypes.c_void_p, []),
    "KolvexLink_Destroy": (None, [ctypes.c_void_p]),
})


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """libKolvex.so with every export typed: the file path, else the one velmor finds (see
    velmor.library_paths()). Ports are named in ComPara, by number, device path or address."""
    lib = ctypes.CDLL(path) if path else _libraries.load("Kolvex")
    for name, (restype, argtypes) in EXPORTS.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
    for name, (restype, argtypes) in list(OPTIONAL_EXPORTS.items()) + list(LINK_EXPORTS.items()):
        f = getattr(lib, name, None)
        if f is not None:
            f.restype, f.argtypes = restype, argtypes
    return lib


def last_error_text(lib: ctypes.CDLL) -> str:
    """Why the last port operation failed (device and system reason), "" when nothing failed
    or the library predates the export. The text is Windows-1252, as the library's others."""
    f = getattr(lib, "Kolvex_LastErrorText", None)
    if f is None:
        return ""
    size = f(None, 0)
    if size <= 0:
        return ""
    buf = ctypes.create_string_buffer(size + 1)
    f(buf, size + 1)
    return buf.value.decode("cp1252", "replace")


def _text(f: Any, *handle: Any) -> str:
    size = f(*handle, None, 0)
    if size <= 0:
        return ""
    buf = ctypes.create_string_buffer(size + 1)
    f(*handle, buf, size + 1)
    return buf.value.decode("cp1252", "replace")


class Link:
    """A link of its own with its own port, configuration and trace (KolvexLink_Create), for
    hosts that read several ports in one process. It has a method for every export, with the
    export's parameters and results (Link().InitCom(para, reserve) as k.InitCom(para, reserve)),
    and last_error_text(). A link is used by one thread at a time (another thread gets
    LINK_BUSY); different links run in parallel, as ctypes releases the interpreter lock during
    each call. close() (or leaving a with block) destroys it; its methods then give
    LINK_INVALID."""

    if TYPE_CHECKING:
        # Every export of the library, set on the class below; each takes and gives what
        # the export of that name does.
        def __getattr__(self, name: str) -> Callable[..., Any]: ...

    def __init__(self, lib: Optional[ctypes.CDLL] = None) -> None:
        self._handle: Optional[int] = None
        self._lib = lib if lib is not None else load()
        if getattr(self._lib, "KolvexLink_Create", None) is None:
            raise OSError("this libKolvex has no link handles")
        self._handle = self._lib.KolvexLink_Create()
        if not self._handle:
            raise MemoryError("no link could be created")

    def close(self) -> None:
        """Destroys the link, closing its port."""
        if self._handle:
            self._lib.KolvexLink_Destroy(self._handle)
            self._handle = None

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()

    def SetReplyTimeout(self, ms: int) -> int:
        """The wait for each received byte in ms instead of 1100 (0 restores 1100)."""
        result: int = self._lib.KolvexLink_SetReplyTimeout(self._handle, ms)
        return result

    def last_error_text(self) -> str:
        """Why this link's last port operation failed, "" when nothing failed."""
        return _text(self._lib.KolvexLink_LastErrorText, self._handle)


def _link_method(name: str) -> Callable[..., Any]:
    def method(self: Link, *args: Any) -> Any:
        return getattr(self._lib, "KolvexLink_" + name)(self._handle, *args)
    method.__name__ = name
    method.__doc__ = "The export %s on this link." % name
    return method


for _name in list(EXPORTS) + ["Kolvex_LastErrorText"]:
    setattr(Link, _name, _link_method("LastErrorText" if _name == "Kolvex_LastErrorText" else _name))
