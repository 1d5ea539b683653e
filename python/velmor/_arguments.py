"""Arguments on their way into the C libraries, checked in one place. ctypes would cut a number
down to its C type (2**32 + 0x72 passes as 0x72) and bytes() makes zero bytes of a number; here
a number outside what its parameter holds is ValueError and a value of the wrong type TypeError,
each naming the parameter."""
import ctypes
import operator
from typing import Any, Optional, Tuple

# The C integer types by their ctypes code (c_bool, c_char and pointers are not numbers here).
_INTEGER_CODES = "bBhHiIlLqQ"


def integer(value: Any, name: str, lo: int, hi: int) -> int:
    """value as an int from lo to hi."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} is a whole number, not {type(value).__name__}") from None
    if not lo <= number <= hi:
        raise ValueError(f"{name} is {lo} to {hi}, got {number}")
    return number


def flag(value: Any, name: str) -> int:
    """True or False (or 1 or 0) as 1 or 0."""
    if not isinstance(value, int):
        raise TypeError(f"{name} is True or False, not {type(value).__name__}")
    return integer(value, name, 0, 1)


def byte_string(value: object, name: str) -> bytes:
    """bytes, bytearray or memoryview as bytes; nothing else passes for bytes."""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} is bytes, not {type(value).__name__}")
    return bytes(value)


def integer_range(ctype: Any) -> Optional[Tuple[int, int]]:
    """The values a ctypes integer type holds, None for any other type."""
    if not (isinstance(ctype, type) and issubclass(ctype, ctypes._SimpleCData)
            and getattr(ctype, "_type_", None) in tuple(_INTEGER_CODES)):
        return None
    bits = 8 * ctypes.sizeof(ctype)
    if ctype(-1).value < 0:
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return 0, (1 << bits) - 1


class CheckedStructure(ctypes.Structure):
    """A record whose integer fields refuse what their C type cannot hold, positional and
    keyword arguments and later assignments alike."""

    def __setattr__(self, field: str, value: Any) -> None:
        for entry in type(self)._fields_:
            if entry[0] == field:
                bounds = integer_range(entry[1])
                if bounds is not None:
                    value = integer(value, f"{type(self).__name__}.{field}", *bounds)
                break
        super().__setattr__(field, value)


class CheckedFunction:
    """A typed C function whose integer arguments are checked against their C types before the
    call; a value ctypes cannot convert is TypeError (ctypes says ArgumentError)."""

    def __init__(self, name: str, function: Any) -> None:
        self.__name__ = name
        self.function = function

    @property
    def argtypes(self) -> Any:
        return self.function.argtypes

    @property
    def restype(self) -> Any:
        return self.function.restype

    def __call__(self, *args: Any) -> Any:
        types = self.function.argtypes or []
        if len(args) != len(types):
            raise TypeError(f"{self.__name__} takes {len(types)} arguments, got {len(args)}")
        for i, (ctype, value) in enumerate(zip(types, args)):
            bounds = integer_range(ctype)
            if bounds is not None:
                integer(value, f"{self.__name__} argument {i + 1}", *bounds)
        try:
            return self.function(*args)
        except ctypes.ArgumentError as e:
            raise TypeError(f"{self.__name__} {e}") from None

    def __repr__(self) -> str:
        return f"<checked C function {self.__name__}>"
