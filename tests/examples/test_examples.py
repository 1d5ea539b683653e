"""The examples run as a user runs them: against the simulated meters, and against a device
that is not there."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support" / "scripts"))
from pty_peer import Peer  # noqa: E402

PRELOAD = os.environ.get("EXAMPLES_PY_PRELOAD")


def run(program, *args):
    env = dict(os.environ)
    command = [program, *args]
    if program.endswith(".py"):
        command = ["python3", *command]
        if PRELOAD:  # a sanitizer build's libraries in an uninstrumented interpreter
            env.update(LD_PRELOAD=PRELOAD, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)


@pytest.fixture
def register():
    peer = Peer(os.environ["METER_SIM"], "--meter-id", "24681357", "--reply-delay", "0")
    yield peer
    peer.stop()


@pytest.fixture
def mbus():
    peer = Peer(os.environ["MBUS_SLAVE"], "--address", "5", "--ci", "72",
                "--data", "78 56 34 12")
    yield peer
    peer.stop()


@pytest.mark.parametrize("program", ["READ_REGISTER", "READ_REGISTER_PY"])
def test_register_read(register, program):
    r = run(os.environ[program], register.device)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"meter 24681357, clock \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n", r.stdout)


def test_mbus_read(mbus):
    r = run(os.environ["READ_MBUS"], mbus.device, "5")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "C 08, A 5, CI 72, data 78563412\n"


@pytest.mark.parametrize("program,args", [
    ("READ_REGISTER", []),
    ("READ_REGISTER_PY", []),
    ("READ_MBUS", ["/dev/null"]),
    ("READ_MBUS", ["/dev/null", "251"]),
])
def test_usage_errors(program, args):
    r = run(os.environ[program], *args)
    assert r.returncode == 2
    assert "usage" in r.stderr


@pytest.mark.parametrize("program,args", [
    ("READ_REGISTER", []),
    ("READ_REGISTER_PY", []),
    ("READ_MBUS", ["5"]),
])
def test_missing_device_is_named(program, args):
    r = run(os.environ[program], "/nonexistent/ttyUSB9", *args)
    assert r.returncode == 1
    assert "/nonexistent/ttyUSB9" in r.stderr and "No such file" in r.stderr, r.stderr
