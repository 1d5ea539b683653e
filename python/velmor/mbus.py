"""Readings from M-Bus variable data responses (EN 13757-3), decoded by libVelmorDecode.

    from velmor import mbus
    reading = mbus.decode(bytes.fromhex("68 ... 16"))      # a long frame
    for r in reading.records:
        print(r.storage, r.function, r.quantity, r.value, r.unit)

The fields are those of kolvex-cli decode --json. Bad data never raises: it shows in
`errors`, with the records decoded before it kept. Wrong arguments raise (see decode).
"""
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Union

from . import _arguments, _decoding


@dataclass
class DecodeError:
    """What could not be decoded, at which offset from the first byte, and those bytes (hex)."""
    what: str
    offset: int
    bytes: str


@dataclass
class Header:
    """The long (CI 72/76), short (CI 7A) or fixed-structure (CI 73) header; what a header does
    not carry is None."""
    id: Optional[str]
    manufacturer: Optional[str]
    version: Optional[int]
    medium: Optional[str]
    medium_code: Optional[int]
    access_number: int
    status: int
    status_flags: List[str]
    signature: int


@dataclass
class Record:
    """One data record: value after the VIF's exponent, in `unit`. Dates and text are str;
    integers beyond 53 bits are exact ints (their digits are also in `exact`)."""
    function: str
    storage: int
    tariff: int
    subunit: int
    quantity: str
    value: Union[int, float, str, None]
    unit: str
    type: str
    dif: str
    vif: str
    raw: str
    exact: Optional[str] = None
    text: Optional[str] = None
    invalid: bool = False
    summer_time: bool = False
    modifiers: List[str] = field(default_factory=list)
    record_error: Optional[str] = None


@dataclass
class ApplicationError:
    """An application error response (CI 70)."""
    code: int
    meaning: str


@dataclass
class Reading:
    kind: str
    c: int
    a: int
    ci: int
    header: Optional[Header]
    records: List[Record]
    more_records_follow: bool
    manufacturer_data: Optional[str]
    application_error: Optional[ApplicationError]
    errors: List[DecodeError]


def _record(d: Dict[str, Any]) -> Record:
    r = Record(**d)
    # The number of an integer past a double's precision, exactly.
    if r.exact is not None and "." not in r.exact:
        r.value = int(r.exact)
    return r


def from_json(d: Dict[str, Any]) -> Reading:
    """A Reading from kolvex-cli decode --json's document."""
    header = Header(**d["header"]) if d.get("header") else None
    app = d.get("application_error")
    return Reading(kind=d["kind"], c=d["c"], a=d["a"], ci=d["ci"], header=header,
                   records=[_record(r) for r in d["records"]],
                   more_records_follow=d["more_records_follow"],
                   manufacturer_data=d["manufacturer_data"],
                   application_error=ApplicationError(**app) if app else None,
                   errors=[DecodeError(**e) for e in d["errors"]])


def decode(data: Union[bytes, bytearray, memoryview, str], *, c: Optional[int] = None,
           a: Optional[int] = None, ci: Optional[int] = None) -> Reading:
    """Decodes a long frame (68 L L 68 C A CI ... CS 16), given as bytes or as hex text. With ci
    given (and c and a, 0 when left out), data is the user data after CI instead (what a link
    layer hands over). C, A and CI are bytes, 0 to 255 (else ValueError); data that is neither
    bytes nor text, or c or a without ci, is TypeError."""
    raw = _decoding.as_bytes(data, "data")
    lib = _decoding.library()
    if ci is None:
        if c is not None or a is not None:
            raise TypeError("c and a are fields of the user data: give ci with them")
        d = _decoding.render(lib.VelmorDecode_MbusFrame, _decoding.ubytes(raw), len(raw))
    else:
        fields = [_arguments.integer(0 if v is None else v, name, 0, 0xFF)
                  for name, v in (("c", c), ("a", a), ("ci", ci))]
        d = _decoding.render(lib.VelmorDecode_MbusUserData, *fields, _decoding.ubytes(raw),
                             len(raw))
    return from_json(d)
