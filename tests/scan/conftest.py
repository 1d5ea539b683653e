"""Fixtures of the bus tests: the captured frames must be there, and buses are stopped after
each test."""
import os

import pytest

from scan_support import TESTDATA, Bus


@pytest.fixture(autouse=True)
def testdata():
    if not TESTDATA.exists():
        if os.environ.get("VELMOR_REQUIRE_TESTDATA"):
            pytest.fail(f"no captured frames at {TESTDATA}")
        pytest.skip(f"no captured frames at {TESTDATA}")


@pytest.fixture
def bus(tmp_path):
    made = []

    def start(*meters):
        made.append(Bus(tmp_path, meters))
        return made[-1]

    yield start
    for b in made:
        b.stop()
