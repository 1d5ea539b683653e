#!/usr/bin/env python3
"""Reads a meter register's identity and clock through the automation layer (Python).

    read_register.py PORT

PORT is a port number (the device in the variable COMn, else /dev/ttyS(n-1)), a device path such
as /dev/ttyUSB0, or a serial device server's rfc2217://host:port.
"""
import os
import sys

import velmor


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} PORT (a number, a device path or rfc2217://host:port)",
              file=sys.stderr)
        return 2
    port = argv[1]
    # The library names ports by number; a path or an address reaches it through COMn.
    number = int(port) if port.isdigit() else 1
    if not port.isdigit():
        os.environ["COM1"] = port

    meter = velmor.CreateObject("VelmorIF2.Interface")
    meter.CommPortNr = number
    if meter.PortInit() != 1:
        print(f"{port}: {meter.GetLastErrorDesc.decode('cp1252')}", file=sys.stderr)
        return 1
    code, meter_id = meter.GetMeterID()
    if code != 1:
        print(f"GetMeterID: {meter.GetErrorMessage(code).decode('cp1252')}", file=sys.stderr)
        return 1
    code, clock = meter.GetDateTime()
    if code != 1:
        print(f"GetDateTime: {meter.GetErrorMessage(code).decode('cp1252')}", file=sys.stderr)
        return 1
    # Byte strings arrive as bytes (Windows-1252), a DATE as a datetime.
    print(f"meter {meter_id.decode('cp1252')}, clock {clock:%Y-%m-%d %H:%M:%S}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
