"""Simulated meter registers on pseudo-terminals for the package's tests."""
import os
import subprocess
import sys
import tempfile
from typing import Callable, Iterator, List

import pytest

# The package from this source tree, whatever is installed.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))


class Register:
    """velmor-meter-sim serving one pseudo-terminal, reachable as port COM<port>."""

    def __init__(self, port: int, *options: str) -> None:
        sim = os.environ.get("VELMOR_METER_SIM", "velmor-meter-sim")
        # With --trace the simulator writes what it reads and sends to its standard error.
        self.trace = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sim, "--seconds", "120", "--until-eof", *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.trace, text=True)
        assert self.proc.stdout is not None
        self.device = self.proc.stdout.readline().strip()
        assert self.device.startswith("/dev/"), f"simulator said {self.device!r}"
        self.port = port
        os.environ[f"COM{port}"] = self.device

    def received(self) -> bytes:
        """Every byte the simulator read from the line so far (it must run with --trace)."""
        self.trace.seek(0)
        data = bytearray()
        for line in self.trace.read().decode().splitlines():
            if line.startswith("<-"):
                data += bytes(int(h, 16) for h in line[2:].split())
        return bytes(data)

    def stop(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.trace.close()


MakeRegister = Callable[..., Register]


@pytest.fixture
def register() -> Iterator[MakeRegister]:
    made: List[Register] = []

    def make(port: int, *options: str) -> Register:
        r = Register(port, *options)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()
