#!/usr/bin/env python3
"""Reads a meter-bus slave through libKolvex.so from Python (ctypes), as host scripts do.

usage: kolvex_read.py [--lib PATH] [--port N] [--baud B] [--address A]

Port N is the device in the environment variable COMn, else /dev/ttyS(N-1).
"""
import argparse
import ctypes
import sys

from velmor import kolvex
from velmor.kolvex import ComPara, InitPara


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lib", default=None, help="libKolvex.so to use (default: KOLVEX_LIB, else the installed one)")
    ap.add_argument("--port", type=int, default=1)
    ap.add_argument("--baud", type=int, default=2400)
    ap.add_argument("--address", type=int, default=1)
    args = ap.parse_args()

    lib = kolvex.load(args.lib)

    r = lib.InitCom(ctypes.byref(ComPara(args.port, args.baud, 8, 2, 0)), b"python")
    if r != 0:
        print(f"InitCom failed with {r}", file=sys.stderr)
        return 1
    # IEC field order (bit 1), trace off, answer expected.
    lib.InitSchicht2(ctypes.byref(InitPara(args.address, 0x02, 1000)), b"2")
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
