"""Arguments on their way into the C libraries: a number its parameter cannot hold is
ValueError and a value of the wrong type TypeError, in every module that hands numbers or bytes
to a library, where ctypes alone would cut the number down or make bytes of it."""
import ctypes
from typing import Any, Callable, Iterator, List, Tuple, Type

import pytest

from velmor import iec62056, kolvex, mbus

Call = Callable[[Any, kolvex.Link], object]

# The wrong types are the point of these calls: mypy is told so once per call (Any).
M: Any = mbus
I: Any = iec62056
P: Any = kolvex

REFUSED: List[Tuple[str, Call, Type[Exception]]] = [
    # what, the call (the loaded link library, a link of its own), the error
    ("mbus ci past 32 bits", lambda k, ln: mbus.decode("", c=8, a=1, ci=2**32 + 0x72), ValueError),
    ("mbus ci 256", lambda k, ln: mbus.decode("", ci=256), ValueError),
    ("mbus c -1", lambda k, ln: mbus.decode("", c=-1, ci=0x72), ValueError),
    ("mbus a past 32 bits", lambda k, ln: mbus.decode("", a=2**32 + 1, ci=0x72), ValueError),
    ("mbus ci a float", lambda k, ln: M.decode("", ci=114.0), TypeError),
    ("mbus ci text", lambda k, ln: M.decode("", ci="72"), TypeError),
    ("mbus data a number", lambda k, ln: M.decode(5), TypeError),
    ("mbus data a list", lambda k, ln: M.decode([0x68, 0x03]), TypeError),
    ("mbus data None", lambda k, ln: M.decode(None), TypeError),
    ("mbus c without ci", lambda k, ln: mbus.decode("68 03 03 68", c=8), TypeError),
    ("mbus bad hex", lambda k, ln: mbus.decode("6"), ValueError),
    ("iec text a number", lambda k, ln: I.decode(5), TypeError),
    ("iec text None", lambda k, ln: I.decode(None), TypeError),
    ("iec text past Latin-1", lambda k, ln: iec62056.decode("/ABC5\u20ac\r\n"), ValueError),
    ("iec etx_removed text", lambda k, ln: I.decode(b"", etx_removed="no"), TypeError),
    ("iec etx_removed 2", lambda k, ln: I.decode(b"", etx_removed=2), ValueError),
    ("ComPara port past 32 bits", lambda k, ln: kolvex.ComPara(2**32 + 2, 2400, 8, 2, 0),
     ValueError),
    ("ComPara baud a float", lambda k, ln: P.ComPara(2, 2400.0), TypeError),
    ("InitPara address 256", lambda k, ln: kolvex.InitPara(256, 0x02, 1000), ValueError),
    ("InitPara mode by keyword", lambda k, ln: kolvex.InitPara(Mode=-1), ValueError),
    ("InitPara time-out assigned",
     lambda k, ln: setattr(kolvex.InitPara(), "Timeout", 2**31), ValueError),
    ("SlavePara CI 256", lambda k, ln: kolvex.SlavePara(0, 0, 256), ValueError),
    ("CloseCom past 32 bits", lambda k, ln: k.CloseCom(2**32), ValueError),
    ("delaytime past 32 bits", lambda k, ln: k.delaytime(2**32), ValueError),
    ("Index_Fehlertext negative", lambda k, ln: k.Index_Fehlertext(-1, 0), ValueError),
    ("SetKopfOn text", lambda k, ln: k.SetKopfOn("1"), TypeError),
    ("OutputTrace a number", lambda k, ln: k.OutputTrace(5), TypeError),
    ("Asciihex_Bin text", lambda k, ln: k.Asciihex_Bin("0A", (ctypes.c_ubyte * 4)()), TypeError),
    ("an argument too many", lambda k, ln: k.GetDLLVersion(1), TypeError),
    ("link export past 32 bits", lambda k, ln: ln.CloseCom(2**32), ValueError),
    ("link reply time-out past 31 bits", lambda k, ln: ln.SetReplyTimeout(2**31), ValueError),
    ("scan mode 256", lambda k, ln: ln.scan(mode=256), ValueError),
    ("scan first text", lambda k, ln: ln.scan("0"), TypeError),  # type: ignore[arg-type]
    ("scan reply time-out past 31 bits", lambda k, ln: ln.scan(reply_timeout=2**31), ValueError),
    ("scan baud a float", lambda k, ln: ln.scan(baud=2400.0), TypeError),  # type: ignore[arg-type]
    ("secondary mask bytes",
     lambda k, ln: ln.scan_secondary(b"FFFFFFFF"), TypeError),  # type: ignore[arg-type]
]

TAKEN: List[Tuple[str, Call]] = [
    # the edges of each range, and every kind of bytes
    ("mbus C, A and CI 0 and 255", lambda k, ln: (mbus.decode("", c=0, a=255, ci=255),
                                                  mbus.decode(b"", ci=0))),
    ("mbus bytearray and memoryview", lambda k, ln: (mbus.decode(bytearray(b"\x68")),
                                                     mbus.decode(memoryview(b"\x68")))),
    ("iec bytearray, etx_removed 1", lambda k, ln: I.decode(bytearray(b"/"), etx_removed=1)),
    ("ComPara widest port", lambda k, ln: kolvex.ComPara(2**31 - 1, 2400, 8, 2, 0)),
    ("InitPara widest", lambda k, ln: kolvex.InitPara(255, 255, -2**31)),
    ("delaytime 0", lambda k, ln: k.delaytime(0)),
    ("Asciihex_Bin bytes", lambda k, ln: k.Asciihex_Bin(b"0A", (ctypes.c_ubyte * 4)())),
]


@pytest.fixture
def libraries() -> Iterator[Tuple[Any, kolvex.Link]]:
    k = kolvex.load()
    with kolvex.Link(k) as link:
        yield k, link


@pytest.mark.parametrize("what,call,error", REFUSED, ids=[row[0] for row in REFUSED])
def test_a_wrong_argument_is_refused(libraries: Tuple[Any, kolvex.Link], what: str, call: Call,
                                     error: Type[Exception]) -> None:
    with pytest.raises(error):
        call(*libraries)


@pytest.mark.parametrize("what,call", TAKEN, ids=[row[0] for row in TAKEN])
def test_the_edges_of_each_range_are_taken(libraries: Tuple[Any, kolvex.Link], what: str,
                                           call: Call) -> None:
    call(*libraries)


def test_refusals_name_the_parameter(libraries: Tuple[Any, kolvex.Link]) -> None:
    k, link = libraries
    cases: List[Tuple[Callable[[], object], str]] = [
        (lambda: mbus.decode("", ci=2**32 + 0x72), "ci is 0 to 255, got 4294967410"),
        (lambda: M.decode(5), "data is bytes, not int"),
        (lambda: kolvex.InitPara(256), "InitPara.A_Feld is 0 to 255, got 256"),
        (lambda: k.CloseCom(2**32), "CloseCom argument 1 is -2147483648 to 2147483647"),
        (lambda: link.scan(mode=256), "mode is 0 to 255, got 256"),
    ]
    for call, text in cases:
        with pytest.raises((TypeError, ValueError), match=text):
            call()
