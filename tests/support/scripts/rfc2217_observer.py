#!/usr/bin/env python3
"""An RFC 2217 server of another origin (python3-serial's port manager) in front of a loopback
line that reports each line change on stdout: "baud 2400", "dtr 0", "break 1", ... Bytes
written to the line come back, so data round-trips. Serves one client on 127.0.0.1; prints
"port N" first. Ends when the client leaves or stdin closes."""

import socket
import sys
import threading

import serial
import serial.rfc2217
from serial.urlhandler import protocol_loop


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class ObservedLine(protocol_loop.Serial):
    def _reconfigure_port(self):
        super()._reconfigure_port()
        if self.is_open:
            say(f"settings {self.baudrate} {self.bytesize} {self.parity} {self.stopbits}")

    def _update_dtr_state(self):
        say(f"dtr {int(self._dtr_state)}")

    def _update_rts_state(self):
        say(f"rts {int(self._rts_state)}")

    def _update_break_state(self):
        say(f"break {int(self._break_state)}")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    say(f"port {listener.getsockname()[1]}")
    # The test closes stdin to stop the server at any time.
    threading.Thread(target=lambda: (sys.stdin.read(), listener.close(), sys.exit(0)), daemon=True).start()
    try:
        conn, _ = listener.accept()
    except OSError:
        return
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    line = ObservedLine(None)
    line.port = "loop://"
    line.timeout = 0.05
    line.open()

    class Connection:
        """What the port manager writes its answers to."""

        def write(self, data):
            conn.sendall(data)

    manager = serial.rfc2217.PortManager(line, Connection())

    def to_client():
        while True:
            data = line.read(line.in_waiting or 1)
            if data:
                conn.sendall(b"".join(manager.escape(data)))

    threading.Thread(target=to_client, daemon=True).start()
    while True:
        data = conn.recv(1024)
        if not data:
            break
        line.write(b"".join(manager.filter(data)))
    say("closed")


if __name__ == "__main__":
    main()
