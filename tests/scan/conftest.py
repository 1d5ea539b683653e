"""Fixtures of the bus tests: the captured frames must be there, and buses are stopped after
each test."""
import os

import pytest

from scan_support import TESTDATA, Bus, ScriptedLine, Ser2net


@pytest.fixture(autouse=True)
def testdata():
    if not TESTDATA.exists():
        pytest.fail(f"no captured frames at {TESTDATA}")


@pytest.fixture
def bus(tmp_path):
    made = []

    def start(*meters):
        made.append(Bus(tmp_path, meters))
        return made[-1]

    yield start
    for b in made:
        b.stop()


@pytest.fixture
def ser2net(tmp_path):
    """Starts ser2net in front of a device; skips when it cannot, unless servers are required
    (VELMOR_REQUIRE_SERVERS=1, as CI sets)."""
    made = []

    def start(device):
        made.append(Ser2net(tmp_path, device))
        if not made[-1].url:
            if os.environ.get("VELMOR_REQUIRE_SERVERS") == "1":
                pytest.fail(made[-1].why)
            pytest.skip(made[-1].why)
        return made[-1].url

    yield start
    for s in made:
        s.stop()


@pytest.fixture
def scripted(tmp_path):
    """ScriptedLine peers, stopped after the test."""
    made = []

    def start(answer=None, trickle_ms=None):
        made.append(ScriptedLine(answer, trickle_ms))
        return made[-1]

    yield start
    for line in made:
        line.stop()
