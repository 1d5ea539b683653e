"""velmor.kolvex.Link's request(), scan() and scan_secondary() against the simulated bus: the
same meters and fields as kolvex-cli's JSON."""
import json
import os
import sys
from pathlib import Path

import pytest

from scan_support import EDC, FAST, FAST_MS, FIVE, KAMSTRUP, cli

# The package from this source tree, whatever is installed.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

from velmor import kolvex, mbus  # noqa: E402

pytestmark = pytest.mark.skipif("KOLVEX_LIB" not in os.environ,
                                reason="KOLVEX_LIB names the link library under test")


@pytest.fixture
def link():
    made = []

    def open_link(device, baud=2400):
        made.append(kolvex.Link())
        os.environ["COM41"] = device
        assert made[-1].InitCom(kolvex.ComPara(41, baud, 8, 2, 0), b"pytest") == 0
        return made[-1]

    yield open_link
    for ln in made:
        ln.CloseCom(0)
        ln.close()


def test_scans_give_the_cli_meters_as_records(bus, link):
    b = bus(*FIVE)
    # First, while the port is free: a port is opened by one program at a time.
    cli_doc = json.loads(cli("--port", b.device, "--json", *FAST, "scan").stdout)
    ln = link(b.device)
    found = ln.scan(reply_timeout=FAST_MS)
    assert isinstance(found, kolvex.PrimaryScan) and found.reply_timeout_ms == FAST_MS
    assert [(m.address, m.a, m.ci, m.header.id, m.header.manufacturer) for m in found.meters] == [
        (m["address"], m["a"], m["ci"], m["header"]["id"], m["header"]["manufacturer"])
        for m in cli_doc["meters"]]
    assert isinstance(found.meters[0].header, mbus.Header) and found.no_data == []

    found = ln.scan_secondary(reply_timeout=FAST_MS)
    assert sorted((m.header.id, m.mask) for m in found.meters) == [
        ("12340000", "12340FFF"), ("12345678", "12345FFF"), ("12349999", "12349FFF"),
        ("55000001", "5FFFFFFF"), ("99999999", "9FFFFFFF")]
    assert found.unresolved == []


def test_scan_of_a_range_collision_and_shared_identity(bus, link):
    b = bus((3, "11111111", KAMSTRUP), (3, "22222222", EDC), (5, "12345678", EDC),
            (6, "12345678", KAMSTRUP))
    ln = link(b.device)
    found = ln.scan(2, 6, reply_timeout=FAST_MS)
    assert [m.address for m in found.meters] == [5, 6] and found.no_data == [3]
    found = ln.scan_secondary("1234ffff", reply_timeout=FAST_MS)
    assert found.meters == [] and found.unresolved == ["12345678"]
    # A mask that fixes the manufacturer tells them apart, as the CLI's.
    found = ln.scan_secondary("1234ffff2d2cffff", reply_timeout=FAST_MS)
    assert [(m.a, m.secondary, m.mask) for m in found.meters] == [
        (6, "123456782D2C0804", "1234FFFF2D2CFFFF")]
    assert found.unresolved == []
    found = ln.scan_secondary("12345678831402ff", reply_timeout=FAST_MS)
    assert [(m.a, m.secondary) for m in found.meters] == [(5, "1234567883140204")]
    # Default window from the rate, as the CLI's.
    assert ln.scan(0, 0).reply_timeout_ms == 197


def test_request_decodes_or_gives_the_reply(bus, link):
    b = bus((7, "12345678", KAMSTRUP))
    ln = link(b.device)
    assert ln.InitSchicht2(kolvex.InitPara(7, 0x02, 1000), b"0") == 0
    reading = ln.request()
    assert reading.header.id == "12345678" and reading.a == 7
    assert reading.records[1].quantity == "energy"
    raw = ln.request(decode=False)
    assert (raw.c, raw.a, raw.ci) == (8, 7, 0x72) and raw.data[:4] == bytes.fromhex("78563412")
    ln.SetReplyTimeout(30)
    assert ln.InitSchicht2(kolvex.InitPara(8, 0x02, 1000), b"0") == 0
    with pytest.raises(kolvex.LinkError) as e:
        ln.request()
    assert (e.value.export, e.value.result) == ("RequestData", 3)


@pytest.mark.parametrize("call", [
    lambda ln: ln.scan(5, 4), lambda ln: ln.scan(0, 251), lambda ln: ln.scan(reply_timeout=0),
    lambda ln: ln.scan_secondary("1234567"), lambda ln: ln.scan_secondary("1234567A"),
    lambda ln: ln.scan_secondary("1234567A2D2C0804"),
    lambda ln: ln.scan_secondary("123456782D2C080"),
    lambda ln: ln.scan_secondary("123456782D2C08G4"),
])
def test_bad_arguments_raise_before_anything_is_sent(call):
    with kolvex.Link() as ln:
        with pytest.raises(ValueError):
            call(ln)


def test_scans_end_on_hostile_lines(scripted, link):
    # A bus that acknowledges every frame: the search ends after the mask, its ten digits and
    # one no identity has.
    line = scripted(lambda frame: b"\xE5")
    found = link(line.device).scan_secondary(reply_timeout=FAST_MS)
    assert found.error == kolvex.EVERY_SELECTION_ANSWERED and found.meters == []
    assert sum(f[:7] == bytes.fromhex("680B0B6853FD52") for f in line.frames) == 12

    # A stray byte every 30 ms, inside the 94 ms wait for each byte at 9600 Bd: the address
    # ends within the window and a longest frame's line time (about 0.4 s), not 600 bytes on
    # (36 s). The bound only catches a stall.
    line = scripted(trickle_ms=30)
    found = link(line.device, 9600).scan(0, 0, baud=9600)
    assert found.meters == [] and found.elapsed_ms < 10000
