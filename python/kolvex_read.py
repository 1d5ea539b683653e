#!/usr/bin/python3
"""Reads a meter-bus slave through libKolvex.so from Python (ctypes), as host scripts do.

Installed as kolvex-read. Link reset and one user-data request to the slave at --address; prints
the reply's fields and data as hex text.
"""
import argparse
import ctypes
import sys
from typing import Callable, NoReturn, Union

import velmor
from velmor import kolvex
from velmor._ports import names_device
from velmor.kolvex import ComPara, InitPara

PROG = "kolvex-read"


def port_number(text: str) -> Union[int, str]:
    """A port number (the device in COMn, else /dev/ttyS(n-1)), or a device path or serial device
    server's address (rfc2217://host:port, tcp://host:port), which the library opens by name."""
    if names_device(text):
        return text
    try:
        return velmor.port_number(text, 0x7FFFFFFF)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a port number from 1 or a device path"
                                         f", got {text!r}") from None


def ranged(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            v = int(text, 0)
        except ValueError:
            v = None
        if v is None or not low <= v <= high:
            raise argparse.ArgumentTypeError(f"expected {low} to {high}, got {text!r}")
        return v
    return parse


class Parser(argparse.ArgumentParser):
    """Usage errors in one line, as the other tools give them."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: {message} (see {PROG} --help)\n")


def main() -> int:
    ap = Parser(prog=PROG, description=(__doc__ or "").splitlines()[0])
    ap.add_argument("-V", "--version", action="version", version=f"{PROG} {velmor.__version__}")
    ap.add_argument("--lib", default=None,
                    help="libKolvex.so to use (default: KOLVEX_LIB, else the installed one)")
    ap.add_argument("-p", "--port", type=port_number, default=1,
                    help="port number, device path or rfc2217://host:port (default 1)")
    ap.add_argument("-b", "--baud", type=ranged(1, 0x7FFFFFFF), default=2400,
                    help="baud rate (default 2400)")
    ap.add_argument("-a", "--address", type=ranged(0, 255), default=1,
                    help="primary address of the slave (default 1)")
    ap.add_argument("-t", "--timeout", type=ranged(1, 0x7FFFFFFF), default=1000,
                    help="answer time-out in milliseconds (default 1000)")
    args = ap.parse_args()

    try:
        lib = kolvex.load(args.lib)
    except OSError as e:
        print(f"{PROG}: cannot load the link library: {e}", file=sys.stderr)
        return 1

    r = lib.InitCom(ctypes.byref(ComPara(args.port, args.baud, 8, 2, 0)), b"python")
    if r != 0:
        reason = kolvex.last_error_text(lib) or f"InitCom result {r}"
        # A device opened by name is named by the reason itself.
        where = "the port" if isinstance(args.port, str) else f"port {args.port}"
        print(f"{PROG}: cannot open {where}: {reason}", file=sys.stderr)
        return 1
    # IEC field order (bit 1), trace off, answer expected.
    lib.InitSchicht2(ctypes.byref(InitPara(args.address, 0x02, args.timeout)), b"2")
    try:
        print("Normalize:", lib.Normalize(0))
        data = ctypes.create_string_buffer(1201)
        fields = ctypes.create_string_buffer(b"???", 4)
        r = lib.RequestData(data, fields)
        c, a, ci = fields.raw[:3]
        print(f"RequestData: {r}  C={c:02X} A={a:02X} CI={ci:02X}")
        print("data:", data.value.decode("ascii"))
        return 0 if r == 0 else 1
    finally:
        lib.CloseCom(0)


if __name__ == "__main__":
    sys.exit(main())
