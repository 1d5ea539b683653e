"""The C functions of VelmorAuto.h, typed for ctypes."""
import ctypes
from typing import Any, Dict, List, Optional, Tuple
from ctypes import POINTER, Structure, Union, c_char_p, c_double, c_int16, c_int32, c_uint8, \
    c_uint16, c_uint32, c_void_p

from . import _libraries

VM_EMPTY, VM_LONG, VM_DOUBLE, VM_DATE, VM_BSTR, VM_ERROR, VM_BOOL, VM_VARIANT, VM_BYTE = \
    0, 3, 5, 7, 8, 10, 11, 12, 17
VM_METHOD, VM_PROPERTYGET, VM_PROPERTYPUT = 1, 2, 4
VM_IN, VM_OUT, VM_INOUT = 1, 2, 3


class VmBytes(Structure):
    _fields_ = [("ptr", ctypes.POINTER(ctypes.c_char)), ("len", c_uint32)]


class _U(Union):
    _fields_ = [("lVal", c_int32), ("bVal", c_uint8), ("boolVal", c_int16), ("dblVal", c_double),
                ("date", c_double), ("bstr", VmBytes)]


class VmValue(Structure):
    _fields_ = [("vt", c_uint16), ("u", _U)]


class VmError(Structure):
    _fields_ = [("number", c_int32), ("description", ctypes.c_char * 512)]


class VmParamInfo(Structure):
    _fields_ = [("name", c_char_p), ("vt", c_uint16), ("typeName", c_char_p), ("byRef", c_uint8),
                ("direction", c_uint8), ("optional", c_uint8), ("hasDefault", c_uint8),
                ("defaultValue", c_int32)]


class VmMemberInfo(Structure):
    _fields_ = [("slot", c_uint32), ("dispid", c_int32), ("name", c_char_p), ("kind", c_uint16),
                ("returnVt", c_uint16), ("returnTypeName", c_char_p), ("paramCount", c_uint32),
                ("params", POINTER(VmParamInfo))]


class VmEnumValue(Structure):
    _fields_ = [("name", c_char_p), ("value", c_int32)]


class VmTypeLib(Structure):
    _fields_ = [("name", c_char_p), ("majorVersion", c_uint16), ("minorVersion", c_uint16),
                ("libid", c_char_p), ("interfaceName", c_char_p), ("iid", c_char_p),
                ("className", c_char_p), ("clsid", c_char_p), ("progid", c_char_p),
                ("enumName", c_char_p), ("enumGuid", c_char_p), ("enumCount", c_uint32),
                ("enumValues", POINTER(VmEnumValue)), ("memberCount", c_uint32),
                ("members", POINTER(VmMemberInfo))]


VmEventFn = ctypes.CFUNCTYPE(None, c_void_p)

_lib: Optional[ctypes.CDLL] = None


def lib() -> Any:
    """libVelmorAuto, loaded on first use (VELMOR_AUTO_LIB names another file)."""
    global _lib
    if _lib is None:
        L = _libraries.load("VelmorAuto")
        err = POINTER(VmError)
        obj = c_void_p
        val = POINTER(VmValue)
        signatures: Dict[str, Tuple[Any, List[Any]]] = {
            "VmValue_Init": (None, [val]),
            "VmValue_Clear": (None, [val]),
            "VmValue_SetLong": (None, [val, c_int32]),
            "VmValue_SetByte": (None, [val, c_uint8]),
            "VmValue_SetDouble": (None, [val, c_double]),
            "VmValue_SetDate": (None, [val, c_double]),
            "VmValue_SetBool": (None, [val, ctypes.c_int]),
            "VmValue_SetMissing": (None, [val]),
            "VmValue_SetBytes": (c_int32, [val, ctypes.c_char_p, c_uint32]),
            "VmValue_ChangeType": (c_int32, [val, val, c_uint16, err]),
            "VmAuto_RegistrationPath": (c_char_p, []),
            "VmAuto_GetClass": (c_int32, [c_char_p, POINTER(c_void_p), err]),
            "VmAuto_CreateObject": (c_int32, [c_char_p, POINTER(obj), err]),
            "VmAuto_AppObject": (c_int32, [c_char_p, POINTER(obj), err]),
            "VmAuto_DoEvents": (None, []),
            "VmAuto_PostEvent": (c_int32, [c_char_p, VmEventFn, c_void_p, err]),
            "VmAuto_NamePort": (c_int32, [c_char_p, c_int32, c_char_p, err]),
            "VmObject_AddRef": (c_uint32, [obj]),
            "VmObject_Release": (c_uint32, [obj]),
            "VmObject_GetDispID": (c_int32, [obj, c_char_p, POINTER(c_int32), err]),
            "VmObject_Invoke": (c_int32, [obj, c_int32, c_uint16, val, c_uint32, val, err]),
            "VmObject_TypeInfo": (POINTER(VmTypeLib), [obj]),
        }
        for name, (restype, argtypes) in signatures.items():
            f = getattr(L, name)
            f.restype = restype
            f.argtypes = argtypes
        _lib = L
    return _lib
