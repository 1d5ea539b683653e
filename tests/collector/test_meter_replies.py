"""velmor-collector against hostile M-Bus meters on pseudo-terminals: only a reply checked whole,
from the meter that was asked, is stored; every other one is a failed read (retried, in the
failures table, logged, --once exits 1). Checked through what `export` prints."""
import csv
import io
import json
import os
import select
import threading
import tty

import pytest

from test_collector import base, bus, meter, run, write_config, db

ACK = b"\xe5"


def bcd(digits):
    return bytes.fromhex(digits)[::-1]


def header(ident="12345678", maker="KAM", version=1, medium=4, access=0x2A, status=0):
    code = sum((ord(ch) - 64) << shift for ch, shift in zip(maker, (10, 5, 0)))
    return bcd(ident) + code.to_bytes(2, "little") + bytes([version, medium, access, status, 0, 0])


def records(energy_wh=37351000, volume_l=561080):
    # DIF 04 VIF 03: energy in Wh; DIF 04 VIF 13: volume in l.
    return b"\x04\x03" + energy_wh.to_bytes(4, "little") + b"\x04\x13" + volume_l.to_bytes(4, "little")


def long_frame(data, c=0x08, a=5, ci=0x72):
    body = bytes([c, a, ci]) + data
    return bytes([0x68, len(body), len(body), 0x68]) + body + bytes([sum(body) & 0xFF, 0x16])


def telegram(a=5, more=False, **keys):
    recs = keys.pop("recs", None)
    return long_frame(header(**keys) + (records() if recs is None else recs) + (b"\x1f" if more else b""),
                      a=a)


def split_frame(buf):
    """The first whole frame the master sent, and the rest; None while it is incomplete."""
    while buf and buf[0] not in (0x10, 0x68):
        buf = buf[1:]
    if not buf:
        return None, buf
    n = 5 if buf[0] == 0x10 else (buf[1] + 6 if len(buf) > 1 else 0)
    if n == 0 or len(buf) < n:
        return None, buf
    return buf[:n], buf[n:]


class Meter:
    """One M-Bus meter on a pseudo-terminal, answering its address (and 253 once selected):
    E5 to a link reset and a select, to a request the next telegram when the frame-count bit
    differs from the last request's (the same again when not, the first after a reset or select).
    `telegrams` may be changed between reads; they are sent as they are, broken or not."""

    def __init__(self, telegrams, address=5, ident="12345678", ignore_fcb=False):
        self.telegrams = telegrams
        self.address = address
        self.ident = ident
        self.ignore_fcb = ignore_fcb
        self.frames = []
        self.selected = False
        self.next = self.current = 0
        self.last_fcb = None
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _answer(self, f):
        if f[0] == 0x10:
            c, a = f[1], f[2]
            if a != self.address and not (a == 253 and self.selected):
                return None
            if c == 0x40:
                self.next, self.last_fcb = 0, None
                return ACK
            if c & 0xDF == 0x5B:
                fcb = bool(c & 0x20)
                if self.ignore_fcb:
                    self.current = 0
                elif self.last_fcb is None or fcb != self.last_fcb:
                    self.current, self.next = self.next, (self.next + 1) % len(self.telegrams)
                self.last_fcb = fcb
                return self.telegrams[self.current]
            return None
        if f[5] == 253 and f[6] == 0x52:  # select: identification digits, the rest open
            self.selected = f[7:11] == bcd(self.ident)
            self.next, self.last_fcb = 0, None
            return ACK if self.selected else None
        return ACK if f[5] == self.address else None

    def _serve(self):
        buf = b""
        while True:
            ready, _, _ = select.select([self.master, self.stop_r], [], [])
            if self.stop_r in ready:
                return
            buf += os.read(self.master, 4096)
            while True:
                f, buf = split_frame(buf)
                if f is None:
                    break
                self.frames.append(f)
                reply = self._answer(f)
                if reply:
                    os.write(self.master, reply)

    def requests(self):
        return [f for f in self.frames if f[0] == 0x10 and f[1] & 0xDF == 0x5B]

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(timeout=5)
        for fd in (self.master, self.slave, self.stop_r, self.stop_w):
            os.close(fd)


@pytest.fixture
def meters():
    made = []

    def start(*args, **keys):
        made.append(Meter(*args, **keys))
        return made[-1]

    yield start
    for m in made:
        m.close()


def export(store):
    """The rows `export --format csv` prints, as dictionaries, and the JSON document."""
    r = run("export", "--store", store, "--since", "2000-01-01", "--format", "csv")
    assert r.returncode == 0, r.stderr
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    r = run("export", "--store", store, "--since", "2000-01-01", "--format", "json")
    assert r.returncode == 0, r.stderr
    return rows, json.loads(r.stdout)["readings"]


def once(tmp_path, device, **keys):
    if "secondary" not in keys:
        keys.setdefault("address", 5)
    path = write_config(tmp_path, base(tmp_path) + bus("mb", device) + meter("heat", "mb", **keys))
    return run("run", "--config", path, "--once")


# ------------------------------------------------------------------ refused replies

def l_byte_hit(frame, first_l):
    """The frame with its first L byte hit on the line, its checksum made to fit the shorter
    frame that L announces: the link takes first_l + 6 bytes of it."""
    f = bytearray(frame)
    f[1] = first_l
    f[first_l + 4] = sum(f[4:first_l + 4]) & 0xFF
    return bytes(f)


GOOD = telegram()

REFUSED = [
    # (case, telegrams served, meter keys, configured meter keys, what the failure says)
    ("another address", [telegram(a=7)], {}, {},
     "the reply came from address 7, not 5 as asked"),
    ("a master's send", [long_frame(header() + records(), c=0x53)], {}, {},
     "the reply's C field 53 is no response of a meter"),
    ("first L byte hit", [l_byte_hit(GOOD, 0x15)], {}, {},
     "the long frame's two L bytes differ (15, 1B)"),
    ("second start byte", [GOOD[:3] + b"\x69" + GOOD[4:]], {}, {},
     "the long frame's second start byte is 69"),
    ("stop byte", [GOOD[:-1] + b"\x17"], {}, {}, "the long frame's stop byte is 17"),
    ("application error", [long_frame(b"\x08", ci=0x70)], {}, {},
     "application error 8: application too busy for handling readout request"),
    ("no data response", [long_frame(b"\x00", ci=0x51)], {}, {},
     "the reply's CI field 51 is no data response"),
    ("selection answered by another meter", [telegram(ident="06855817", a=0)], {},
     {"secondary": "12345678"},
     "selected 12345678, the reply came from 06855817 KAM v1 medium 04 (another identification)"),
    ("configured id", [telegram(ident="87654321", maker="ELS")], {}, {"id": "12345678"},
     "the meter answered as 87654321 ELS v1 medium 04, its configured id is 12345678"),
    ("telegram 2 from another meter", [telegram(more=True), telegram(ident="87654321")], {}, {},
     "telegram 2: another meter answered (87654321 KAM v1 medium 04) than telegram 1's"),
    ("repeated telegram", [telegram(more=True), telegram()], {"ignore_fcb": True}, {},
     "telegram 2: the meter repeated its telegram 1 (it did not take the frame-count bit)"),
    ("more records for ever", [telegram(more=True, access=k) for k in range(70)], {}, {},
     "telegram 65: still more records after 64 telegrams"),
]


@pytest.mark.parametrize("telegrams,meter_keys,config_keys,what", [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_refused_replies_are_failed_reads(tmp_path, meters, telegrams, meter_keys, config_keys,
                                          what):
    m = meters(telegrams, **meter_keys)
    r = once(tmp_path, m.device, **config_keys)
    assert r.returncode == 1, r.stderr
    assert f"meter heat: {what}" in r.stderr and "marked stale" in r.stderr
    rows, docs = export(tmp_path / "r.db")
    assert rows == [] and docs == []
    failures = [x["what"] for x in db(tmp_path / "r.db").execute("SELECT what FROM failures")]
    assert len(failures) == 1 and what in failures[0], failures
    # Retried: the meter was addressed again (a link reset or a select each time).
    starts = [f for f in m.frames if f[:2] == b"\x10\x40" or (f[0] == 0x68 and f[6] == 0x52)]
    assert len(starts) == 2, m.frames


# ------------------------------------------------------------------ stored readings

def test_a_meter_of_several_telegrams_is_read_whole(tmp_path, meters):
    sent = [telegram(more=True, access=1, recs=records(1000, 1)),
            telegram(more=True, access=2, recs=b"\x44\x03" + (2000).to_bytes(4, "little")),
            telegram(access=3, recs=b"\x84\x01\x03" + (3000).to_bytes(4, "little"))]
    m = meters(sent)
    r = once(tmp_path, m.device)
    assert r.returncode == 0, r.stderr
    # The frame-count bit toggled from request to request.
    assert [f[1] for f in m.requests()] == [0x5B, 0x7B, 0x5B]
    rows, docs = export(tmp_path / "r.db")
    assert [(x["quantity"], x["value"], x["storage"]) for x in rows] == [
        ("energy", "1000", "0"), ("volume", "0.001", "0"), ("energy", "2000", "1"),
        ("energy", "3000", "2")]
    assert len(docs) == 1
    # The telegrams as they came, one reading.
    assert docs[0]["raw"] == " ".join(f.hex().upper() for f in sent)
    assert docs[0]["reading"]["telegrams"] == 3
    assert docs[0]["reading"]["more_records_follow"] is False
    assert docs[0]["identification"] == "12345678 KAM v1 medium 04"


STATUS = [
    # (status byte, marks)
    (0x00, ""),
    (0x04, ""),
    (0x08, "permanent-error"),
    (0x10, "temporary-error"),
    (0x18, "permanent-error temporary-error"),
]


@pytest.mark.parametrize("status,marks", STATUS, ids=[f"{s:02X}" for s, _ in STATUS])
def test_status_errors_mark_the_reading(tmp_path, meters, status, marks):
    m = meters([telegram(status=status)])
    r = once(tmp_path, m.device)
    assert r.returncode == 0, r.stderr
    assert ("the meter's status flags" in r.stderr) == bool(marks)
    rows, docs = export(tmp_path / "r.db")
    assert {x["marks"] for x in rows} == {marks}
    assert docs[0]["marks"] == marks


def test_a_swapped_meter_is_logged_marked_and_refused_with_an_id(tmp_path, meters):
    m = meters([telegram()])
    assert once(tmp_path, m.device).returncode == 0
    m.telegrams = [telegram(ident="87654321", maker="ELS", version=2, medium=7)]
    r = once(tmp_path, m.device)
    assert r.returncode == 0, r.stderr
    assert ("answered as 87654321 ELS v2 medium 07, the last time as 12345678 KAM v1 medium 04"
            in r.stderr)
    rows, docs = export(tmp_path / "r.db")
    assert [(d["identification"], d["marks"]) for d in docs] == [
        ("12345678 KAM v1 medium 04", ""), ("87654321 ELS v2 medium 07", "identification-changed")]
    assert rows[0]["identification"] == "12345678 KAM v1 medium 04"
    assert rows[-1]["identification"] == "87654321 ELS v2 medium 07"
    # The same meter again: no new mark.
    assert once(tmp_path, m.device).returncode == 0
    assert export(tmp_path / "r.db")[1][-1]["marks"] == ""
    # With its id configured, the swapped meter is no reading of it.
    r = once(tmp_path, m.device, id="12345678")
    assert r.returncode == 1
    assert "its configured id is 12345678" in r.stderr
    assert len(export(tmp_path / "r.db")[1]) == 3


ID_ERRORS = [
    # (case, bus protocol, meter keys, text in the message)
    ("not 8 digits", "mbus", {"address": 5, "id": "1234567A"}, 'id "1234567A": expected 8 decimal'),
    ("another than the secondary", "mbus", {"secondary": "12345678", "id": "12345679"},
     'id "12345679" differs from secondary "12345678"'),
    ("a read-out meter", "iec62056-21", {"id": "12345678"}, "id is for M-Bus meters"),
]


@pytest.mark.parametrize("protocol,keys,message", [c[1:] for c in ID_ERRORS],
                         ids=[c[0] for c in ID_ERRORS])
def test_a_bad_id_is_a_configuration_error(tmp_path, protocol, keys, message):
    path = write_config(tmp_path, base(tmp_path) + bus("b", "/dev/ttyUSB0", protocol) +
                        meter("m", "b", **keys))
    r = run("check", "--config", path)
    assert r.returncode == 2 and message in r.stderr, r.stderr
