"""velmor-collector as users run it: configuration checks, --once and the service against the
simulated M-Bus bus (velmor-mbus-slave) and read-out meter (velmor-zvei-meter) on
pseudo-terminals, through ser2net, and with faults (silent and garbling meters, SIGKILL, a full
disk)."""
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from other_user import OtherUsersCollector

HERE = Path(__file__).resolve().parent
COLLECTOR = os.environ["COLLECTOR"]
SLAVE = os.environ["MBUS_SLAVE"]
ZVEI = os.environ["ZVEI_METER"]
TESTDATA = HERE.parents[1] / "tests" / "data"
FRAMES = TESTDATA / "mbus" / "frames"
KAMSTRUP = FRAMES / "kamstrup_multical_601.hex"  # energy 37351000 Wh, volume 561.08 m³
EDC = FRAMES / "EDC.hex"


@pytest.fixture(autouse=True)
def testdata():
    if not TESTDATA.exists():
        pytest.fail(f"no captured frames at {TESTDATA}")


class Peer:
    """A simulated meter program; its first output line is its pseudo-terminal."""

    def __init__(self, log, *args):
        self.log = log
        with open(log, "w") as out:
            self.proc = subprocess.Popen([*args], stdout=out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not log.read_text().endswith("\n"):
            assert self.proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        self.device = log.read_text().splitlines()[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def peers(tmp_path):
    made = []

    def start(*args):
        made.append(Peer(tmp_path / f"peer{len(made)}.log", *args))
        return made[-1]

    yield start
    for p in made:
        p.stop()


def mbus_bus(peers, *meters):
    args = [SLAVE]
    for address, ident, frame in meters:
        args += ["--meter", f"{address}:{ident}:{frame}"]
    return peers(*args)


def write_config(tmp_path, text, name="collector.toml"):
    path = tmp_path / name
    path.write_text(text)
    return path


def closed_port():
    # A port nothing listens on (a broker installed on this machine may hold 1883), so the
    # outbox keeps what it holds.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base(tmp_path, store=None, mqtt=False):
    text = f'[collector]\nname = "t1"\nretry_backoff = "1s"\n[store]\npath = "{store or tmp_path / "r.db"}"\n'
    if mqtt:
        text += f'[mqtt]\nurl = "mqtt://127.0.0.1:{closed_port()}"\ntopic = "velmor/{{bus}}/{{meter}}"\n'
    return text


def bus(name, port, protocol="mbus", extra=""):
    return f'[[bus]]\nname = "{name}"\nport = "{port}"\nprotocol = "{protocol}"\n' \
           f'reply_timeout = "60ms"\n{extra}'


def meter(name, bus_name, interval="15m", **keys):
    text = f'[[meter]]\nname = "{name}"\nbus = "{bus_name}"\ninterval = "{interval}"\n'
    for k, v in keys.items():
        text += f'{k} = {json.dumps(v)}\n'
    return text


def run(*args, timeout=120):
    return subprocess.run([COLLECTOR, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def db(path):
    c = sqlite3.connect(path)
    c.row_factory = sqlite3.Row
    return c


def values(store, meter_name):
    """quantity (or address) -> value of the meter's newest reading."""
    c = db(store)
    row = c.execute("SELECT id FROM readings WHERE meter = ? ORDER BY time_ns DESC LIMIT 1",
                    (meter_name,)).fetchone()
    assert row is not None, f"no reading of {meter_name}"
    out = {}
    for r in c.execute("SELECT * FROM records WHERE reading = ? ORDER BY position", (row["id"],)):
        out.setdefault((r["address"] or r["quantity"], r["function"]), (r["value"], r["unit"]))
    return out


# ------------------------------------------------------------------ configuration

GOOD_BUS = bus("b", "/dev/ttyUSB0")

CONFIG_ERRORS = [
    # (configuration after [collector]/[store], line of the error, text in the message)
    ("unknown key", GOOD_BUS + 'speed = 9600\n' + meter("m", "b", address=1), 11,
     'unknown key "speed" in [[bus]]'),
    ("unknown table", '[extra]\nx = 1\n' + GOOD_BUS + meter("m", "b", address=1), 6,
     'unknown key "extra"'),
    ("wrong type", GOOD_BUS + meter("m", "b", address="5"), 15, "address must be an integer"),
    ("wrong type of baud", bus("b", "/dev/ttyUSB0", extra='baud = "2400"\n') +
     meter("m", "b", address=1), 11, "baud must be an integer, not a string"),
    ("unknown bus", GOOD_BUS + meter("m", "nowhere", address=1), 13, 'no bus named "nowhere"'),
    ("duplicate meter", GOOD_BUS + meter("m", "b", address=1) + meter("m", "b", address=2), 17,
     'a second meter named "m"'),
    ("shared address", GOOD_BUS + meter("m", "b", address=1) + meter("n", "b", address=1), 16,
     "shares its bus and address"),
    ("bad port", bus("b", "serial0") + meter("m", "b", address=1), 8, 'port "serial0"'),
    ("bad port URL", bus("b", "rfc2217://box") + meter("m", "b", address=1), 8,
     "expected rfc2217://host:port"),
    ("bad interval", GOOD_BUS + meter("m", "b", interval="soon", address=1), 14,
     '"soon" is no duration'),
    ("interval past the clock", GOOD_BUS + meter("m", "b", interval="200000d", address=1), 14,
     '"200000d" is longer than 36500d'),
    ("reply time-out past the link's", bus("b", "/dev/ttyUSB0").replace("60ms", "30d") +
     meter("m", "b", address=1), 10, '"30d" is longer than 24d'),
    ("zero interval", GOOD_BUS + meter("m", "b", interval="0s", address=1), 14,
     '"0s" is no duration'),
    ("address out of range", GOOD_BUS + meter("m", "b", address=251), 15, "0..250"),
    ("no address", GOOD_BUS + meter("m", "b"), 11, "needs address or secondary"),
    ("bad secondary", GOOD_BUS + meter("m", "b", secondary="1234"), 15, "8 decimal digits"),
    ("bad protocol", bus("b", "/dev/ttyUSB0", "dlms") + meter("m", "b", address=1), 9,
     'protocol "dlms"'),
    ("bad parity", bus("b", "/dev/ttyUSB0", extra='parity = "e"\n') +
     meter("m", "b", address=1), 11, 'parity "e"'),
    ("syntax", GOOD_BUS + "[[meter]\n", 11, "expected ']'"),
    ("mqtt without url", '[mqtt]\ntopic = "x"\n' + GOOD_BUS + meter("m", "b", address=1), 6,
     'has no "url"'),
]


@pytest.mark.parametrize("text,line,message", [c[1:] for c in CONFIG_ERRORS],
                         ids=[c[0] for c in CONFIG_ERRORS])
def test_configuration_errors_name_their_line(tmp_path, text, line, message):
    path = write_config(tmp_path, base(tmp_path) + text)
    r = run("check", "--config", path)
    assert r.returncode == 2, r.stdout + r.stderr
    assert any(x.startswith(f"{path}:{line}: ") and message in x
               for x in r.stderr.splitlines()), r.stderr
    assert r.stdout == ""
    # A run refuses the same configuration before opening anything.
    r = run("run", "--config", path, "--once")
    assert r.returncode == 2 and message in r.stderr
    assert not (tmp_path / "r.db").exists()


def test_every_error_is_reported_at_once(tmp_path):
    path = write_config(tmp_path, base(tmp_path) + GOOD_BUS + 'colour = 1\n' +
                        meter("m", "b", interval="x", address=300) + meter("m", "c", address=1))
    r = run("check", "--config", path)
    assert r.returncode == 2
    lines = r.stderr.splitlines()
    assert len(lines) == 5, r.stderr
    assert [int(x.split(":")[1]) for x in lines] == sorted(int(x.split(":")[1]) for x in lines)


def test_good_configuration_is_summarised(tmp_path):
    path = write_config(tmp_path, base(tmp_path) + GOOD_BUS +
                        bus("o", "rfc2217://[::1]:7000", "iec62056-21") +
                        meter("m", "b", address=1) + meter("r", "o"))
    r = run("check", "--config", path)
    assert r.returncode == 0, r.stderr
    assert 'collector "t1", 2 buses, 2 meters' in r.stdout
    assert "bus o: rfc2217://[::1]:7000, iec62056-21, 300 Bd, 1 meter" in r.stdout
    r = run("check", "--config", tmp_path / "missing.toml")
    assert r.returncode == 2 and "missing.toml: cannot read the file" in r.stderr


def test_only_a_small_regular_file_is_read_as_configuration(tmp_path):
    # A device, a pipe or a folder would be read for ever or wait for ever; each is refused at
    # once, by check and by run alike.
    fifo = tmp_path / "fifo.toml"
    os.mkfifo(fifo)
    link = tmp_path / "zero.toml"
    link.symlink_to("/dev/zero")
    big = tmp_path / "big.toml"
    with open(big, "wb") as f:
        f.truncate(2 << 20)
    cases = [("/dev/zero", "not a regular file"), (fifo, "not a regular file"),
             (link, "not a regular file"), (tmp_path, "not a regular file"),
             (big, "larger than 1048576 bytes")]
    for path, why in cases:
        for command in ("check", "run"):
            r = run(command, "--config", path, timeout=20)
            assert r.returncode == 2, (path, command, r.stderr)
            assert f"{path}: cannot read the file: {why}" in r.stderr, (path, command, r.stderr)


# ------------------------------------------------------------------ reading

def test_once_reads_every_kind_of_meter_into_the_store(tmp_path, peers):
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP), (7, "87654321", EDC))
    z = peers(ZVEI)
    store = tmp_path / "r.db"
    path = write_config(tmp_path, base(tmp_path, mqtt=True) + bus("mb", m.device) +
                        bus("ro", z.device, "iec62056-21") +
                        meter("heat-1", "mb", address=5) +
                        meter("heat-2", "mb", secondary="87654321") + meter("elec", "ro"))
    r = run("run", "--config", path, "--once")
    assert r.returncode == 0, r.stderr
    heat = values(store, "heat-1")
    assert heat[("energy", "instantaneous")] == (37351000, "Wh")
    assert heat[("volume", "instantaneous")] == (561.08, "m³")
    assert values(store, "heat-2")  # selected by identity, then read at 253
    elec = values(store, "elec")
    assert elec[("1.8.0", "")][1] == "kWh"
    c = db(store)
    rows = c.execute("SELECT reading_id, kind, raw, decode_errors FROM readings").fetchall()
    assert sorted(r["kind"] for r in rows) == ["iec62056-21", "mbus", "mbus"]
    assert all(r["decode_errors"] == 0 for r in rows)
    raw = {r["reading_id"].split("/")[2]: r["raw"] for r in rows}
    assert raw["heat-1"].startswith("68") and raw["heat-1"].endswith("16")
    assert raw["elec"].startswith("/KLV")
    assert c.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert c.execute("PRAGMA user_version").fetchone()[0] >= 1
    # Each reading queued its message for the broker in the same transaction.
    out = c.execute("SELECT reading_id, topic, payload FROM outbox ORDER BY sequence").fetchall()
    assert {o["reading_id"] for o in out} == {r["reading_id"] for r in rows}
    msg = {o["topic"]: json.loads(o["payload"]) for o in out}
    assert msg["velmor/mb/heat-1"]["reading"]["records"][1]["value"] == 37351000
    assert msg["velmor/mb/heat-1"]["reading_id"].startswith("t1/mb/heat-1/")

    # Export: CSV one record a line, JSON one document with the decoded readings.
    r = run("export", "--config", path, "--since", "1h", "--meter", "heat-1", "--format", "csv")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("reading_id,time,bus,meter,kind,address,quantity,value,text,unit")
    assert any(",heat-1,mbus,,energy,37351000,,Wh,0,0,0,instantaneous" in x for x in lines)
    assert all(",heat-1," in x for x in lines[1:])
    # A name the store has never seen is an error, not a header with nothing under it.
    r = run("export", "--config", path, "--since", "1h", "--meter", "heat-9", "--format", "csv")
    assert r.returncode == 1 and 'never seen a meter "heat-9"' in r.stderr and r.stdout == ""
    r = run("export", "--store", store, "--since", "2000-01-01", "--format", "json")
    doc = json.loads(r.stdout)
    assert sorted(x["meter"] for x in doc["readings"]) == ["elec", "heat-1", "heat-2"]
    r = run("export", "--store", store, "--since", "2200-01-01T00:00:00Z", "--format", "json")
    assert json.loads(r.stdout) == {"readings": []}
    for bad in ("yesterday", "2999-01-01", "2026-13-01"):
        r = run("export", "--store", store, "--since", bad)
        assert r.returncode == 2 and "--since" in r.stderr


def test_full_secondary_addresses_read_meters_of_one_identification(tmp_path, peers):
    # Two meters of one identification, told apart by manufacturer (KAM 2D2C, EDC 8314).
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP), (7, "12345678", EDC))
    store = tmp_path / "r.db"
    path = write_config(tmp_path, base(tmp_path) + bus("mb", m.device) +
                        meter("kam", "mb", secondary="123456782D2C0804") +
                        meter("edc", "mb", secondary="12345678831402ff") +
                        meter("both", "mb", secondary="12345678"))
    r = run("run", "--config", path, "--once")
    assert values(store, "kam")[("energy", "instantaneous")] == (37351000, "Wh")
    assert values(store, "edc") != values(store, "kam")
    # 8 digits leave the manufacturer open: both answer, and that reading fails alone.
    count = "SELECT count(*) FROM readings WHERE meter = ?"
    assert db(store).execute(count, ("both",)).fetchone()[0] == 0
    assert "both" in r.stderr
    # One telegram, the manufacturer given per meter: the right one answers each address.
    m.stop()
    m = mbus_bus(peers, (5, "12345678A7320804", KAMSTRUP), (7, "123456782D2C0804", KAMSTRUP))
    path = write_config(tmp_path, base(tmp_path, store=tmp_path / "s.db") + bus("mb", m.device) +
                        meter("kam", "mb", secondary="123456782D2C0804"))
    r = run("run", "--config", path, "--once")
    assert r.returncode == 0, r.stderr
    c = db(tmp_path / "s.db")
    assert c.execute("SELECT raw FROM readings").fetchone()["raw"][10:12] == "07"


def test_export_only_reads_the_store(tmp_path, peers):
    # A mistyped path is an error naming it, and is not made into a new empty store.
    missing = tmp_path / "mistyped.db"
    r = run("export", "--store", missing, "--since", "1h")
    assert r.returncode == 1 and f"{missing}: cannot open the store: No such file" in r.stderr, \
        r.stderr
    assert not missing.exists()
    (tmp_path / "empty.db").write_bytes(b"")
    r = run("export", "--store", tmp_path / "empty.db", "--since", "1h")
    assert r.returncode == 1 and "not a store of readings" in r.stderr, r.stderr

    m = mbus_bus(peers, (5, "12345678", KAMSTRUP))
    path = write_config(tmp_path, base(tmp_path) + bus("mb", m.device) +
                        meter("heat-1", "mb", address=5))
    assert run("run", "--config", path, "--once").returncode == 0
    if os.geteuid() != 0:
        pytest.skip("needs root to export as a user who may only read the store")
    # The store as another user's: this one may read the file and the folder, write neither.
    folder = Path(tempfile.mkdtemp(prefix="velmor-ro-"))
    try:
        folder.chmod(0o755)
        store = folder / "r.db"
        shutil.copy(tmp_path / "r.db", store)
        store.chmod(0o644)
        before = store.read_bytes()
        with OtherUsersCollector(COLLECTOR) as copy:  # nobody may not enter the build tree
            for fmt in ("csv", "json"):
                r = subprocess.run([copy.program, "export", "--store", str(store), "--since", "1h",
                                    "--format", fmt], capture_output=True, text=True, timeout=60,
                                   user="nobody", env=copy.env)
                assert r.returncode == 0, r.stderr
                assert "heat-1" in r.stdout
        assert store.read_bytes() == before
    finally:
        shutil.rmtree(folder)


def test_no_outbox_without_a_broker(tmp_path, peers):
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP))
    path = write_config(tmp_path, base(tmp_path) + bus("mb", m.device) +
                        meter("heat-1", "mb", address=5))
    assert run("run", "--config", path, "--once").returncode == 0
    c = db(tmp_path / "r.db")
    assert c.execute("SELECT count(*) FROM readings").fetchone()[0] == 1
    assert c.execute("SELECT count(*) FROM outbox").fetchone()[0] == 0


def test_the_store_keeps_its_age_and_may_keep_no_telegram(tmp_path, peers):
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP))
    store = tmp_path / "r.db"
    text = base(tmp_path) + bus("mb", m.device) + meter("heat-1", "mb", address=5)
    assert run("run", "--config", write_config(tmp_path, text), "--once").returncode == 0
    # The reading and a failure aged past what the store will keep.
    c = db(store)
    c.execute("UPDATE readings SET time_ns = time_ns - 2 * 86400 * 1000000000")
    c.execute("INSERT INTO failures (bus, meter, time, time_ns, what, raw)"
              " VALUES ('mb', 'heat-1', '', 0, 'old', '')")
    c.commit()
    c.close()
    text = text.replace("[store]\n", '[store]\nkeep = "1d"\nraw = false\n')
    assert run("run", "--config", write_config(tmp_path, text), "--once").returncode == 0
    c = db(store)
    rows = c.execute("SELECT raw, decoded FROM readings").fetchall()
    assert len(rows) == 1 and rows[0]["raw"] == "" and rows[0]["decoded"].startswith("{")
    assert c.execute("SELECT count(*) FROM failures").fetchone()[0] == 0
    assert c.execute("SELECT count(*) FROM records WHERE reading NOT IN"
                     " (SELECT id FROM readings)").fetchone()[0] == 0
    r = run("export", "--store", store, "--since", "2000-01-01", "--format", "json")
    [reading] = json.loads(r.stdout)["readings"]
    assert reading["raw"] == "" and reading["reading"]["records"][1]["value"] == 37351000


def test_silent_and_garbling_meters_fail_alone(tmp_path, peers):
    good = mbus_bus(peers, (5, "12345678", KAMSTRUP))
    garbled = peers(SLAVE, "--address", "3", "--frame", EDC, "--fault", "checksum")
    bad_readout = peers(ZVEI, "--wrong-bcc")
    path = write_config(tmp_path, base(tmp_path) + bus("mb", good.device) +
                        bus("gb", garbled.device) + bus("ro", bad_readout.device, "iec62056-21") +
                        meter("silent", "mb", address=9, retries=2) +
                        meter("heat-1", "mb", address=5) + meter("garbage", "gb", address=3) +
                        meter("bcc", "ro"))
    started = time.monotonic()
    r = run("run", "--config", path, "--once")
    assert r.returncode == 1, r.stderr
    assert time.monotonic() - started < 30
    assert "meter silent: no acknowledgement of the link reset" in r.stderr
    assert "marked stale" in r.stderr
    c = db(tmp_path / "r.db")
    assert [x[0] for x in c.execute("SELECT meter FROM readings")] == ["heat-1"]
    failures = {x["meter"]: x["what"] for x in c.execute("SELECT * FROM failures")}
    assert set(failures) == {"silent", "garbage", "bcc"}
    assert "block check" in failures["bcc"]
    # The silent meter was tried 1 + 2 times, one link reset each.
    sent = [x for x in good.log.read_text().splitlines() if x.startswith("<- 10 40 09")]
    assert len(sent) == 3


# ------------------------------------------------------------------ read-outs

STX, ETX = b"\x02", b"\x03"
SHORT_READOUT = b"1.8.0(000123.4*kWh)\r\n2.8.0(000045.6*kWh)\r\n!\r\n"


def readout_capture(tmp_path, block):
    """A read-out as velmor-zvei-meter --capture serves it: the data lines up to "!" CR LF,
    then the check character (over the block and ETX)."""
    bcc = 0
    for b in block + ETX:
        bcc ^= b
    path = tmp_path / f"readout{len(list(tmp_path.glob('readout*')))}.txt"
    path.write_bytes(block + bytes([bcc]))
    return path


def exported(store):
    r = run("export", "--store", store, "--since", "1h", "--format", "json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["readings"]


def readout_values(reading):
    return {line["address"]: [v["text"] for v in line["values"]]
            for line in reading["reading"]["lines"]}


def once_on_readout_meter(tmp_path, peers, *meter_args, retries=0):
    z = peers(ZVEI, *meter_args)
    store = tmp_path / "r.db"
    if store.exists():
        store.unlink()
    path = write_config(tmp_path, base(tmp_path) + bus("ro", z.device, "iec62056-21") +
                        meter("elec", "ro", retries=retries))
    r = run("run", "--config", path, "--once")
    z.stop()
    signons = sum(x == "<- sign-on" for x in z.log.read_text().splitlines())
    return r, store, signons


# Where a read-out of SHORT_READOUT (STX, block, ETX, check character) breaks off.
CUT_READOUTS = [
    ("inside a data line", 1 + len(b"1.8.0(000123.4*kWh)\r\n2.8.0(0000")),
    ("after the end mark, before ETX", 1 + len(SHORT_READOUT)),
    ("after ETX, before the check character", 2 + len(SHORT_READOUT)),
]


@pytest.mark.parametrize("cut", [c[1] for c in CUT_READOUTS], ids=[c[0] for c in CUT_READOUTS])
def test_a_read_out_cut_off_is_a_failed_read(tmp_path, peers, cut):
    capture = readout_capture(tmp_path, SHORT_READOUT)
    r, store, signons = once_on_readout_meter(tmp_path, peers, "--capture", capture,
                                              "--cut-after", str(cut), retries=1)
    assert r.returncode == 1, r.stderr
    assert "meter elec: the read-out was cut off" in r.stderr and "marked stale" in r.stderr
    assert signons == 2, "retried"
    assert exported(store) == []
    failures = db(store).execute("SELECT what, raw FROM failures").fetchall()
    assert [f["what"] for f in failures] == [failures[0]["what"]] and "cut off" in failures[0]["what"]
    # What came is kept for diagnosis, as it came.
    assert failures[0]["raw"].encode("latin-1").endswith(
        (STX + SHORT_READOUT + ETX)[:cut])


def test_a_read_out_without_its_end_mark_is_a_failed_read(tmp_path, peers):
    # ETX and a good block check, but the data stop before "!": not the whole read-out.
    block = tmp_path / "block.bin"
    block.write_bytes(SHORT_READOUT[:-3])
    r, store, _ = once_on_readout_meter(tmp_path, peers, "--block", block)
    assert r.returncode == 1, r.stderr
    assert 'the read-out\'s data has no end mark "!"' in r.stderr
    assert exported(store) == []


def test_long_read_outs_are_read_whole(tmp_path, peers):
    # 1,636 bytes of data lines, and the heat meter's captured read-out of 1,031 bytes: both
    # past the 1024 bytes of the link's fixed read-out area.
    lines = b"".join(b"1.%02d.0(%06d.0*kWh)\r\n" % (i, i) for i in range(73))
    long_block = lines + b"0.0.0(" + b"7" * (1635 - len(lines) - 12) + b")\r\n!\r\n"
    assert len(long_block) + 1 == 1636
    heat = TESTDATA / "iec62056-21" / "example_response.txt"
    for capture, address, value in ((readout_capture(tmp_path, long_block), "1.72.0", "000072.0"),
                                    (heat, "6.8", "0328.871")):
        r, store, _ = once_on_readout_meter(tmp_path, peers, "--capture", capture)
        assert r.returncode == 0, r.stderr
        (reading,) = exported(store)
        values = readout_values(reading)
        assert values[address][0] == value
        assert reading["reading"]["errors"] == [] and reading["reading"]["bcc_ok"] is True
        raw = reading["raw"].encode("latin-1")
        assert raw.startswith(b"/KLV") and capture.read_bytes()[:-1] + ETX in raw


def test_a_read_out_past_the_bound_is_refused_as_too_long(tmp_path, peers):
    lines = b"".join(b"1.%02d.0(%06d.0*kWh)\r\n" % (i % 100, i) for i in range(800))
    r, store, _ = once_on_readout_meter(tmp_path, peers, "--capture",
                                        readout_capture(tmp_path, lines + b"!\r\n"))
    assert r.returncode == 1, r.stderr
    assert "the read-out exceeds 16384 bytes" in r.stderr
    assert exported(store) == []


def test_a_zero_byte_inside_a_read_out_is_kept(tmp_path, peers):
    block = b"0.0.0(AB\x00CD)\r\n" + SHORT_READOUT
    r, store, _ = once_on_readout_meter(tmp_path, peers, "--capture",
                                        readout_capture(tmp_path, block))
    assert r.returncode == 0, r.stderr
    (reading,) = exported(store)
    assert readout_values(reading) == {"0.0.0": ["AB\x00CD"], "1.8.0": ["000123.4"],
                                       "2.8.0": ["000045.6"]}
    assert (STX + block + ETX).decode("latin-1") in reading["raw"]


def test_port_that_cannot_open_fails_its_meters(tmp_path, peers):
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP))
    path = write_config(tmp_path, base(tmp_path) + bus("mb", m.device) +
                        bus("gone", "/dev/velmor-no-such-port") +
                        meter("heat-1", "mb", address=5) + meter("lost", "gone", address=1))
    r = run("run", "--config", path, "--once")
    assert r.returncode == 1
    assert "/dev/velmor-no-such-port" in r.stderr
    c = db(tmp_path / "r.db")
    assert c.execute("SELECT count(*) FROM readings").fetchone()[0] == 1
    assert c.execute("SELECT meter FROM failures").fetchone()[0] == "lost"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_ser2net(tmp_path, device, port):
    program = shutil.which("ser2net") or "/usr/sbin/ser2net"
    if not os.path.exists(program):
        if os.environ.get("VELMOR_REQUIRE_SERVERS"):
            pytest.fail("ser2net is not installed")
        pytest.skip("ser2net is not installed (tools/install-deps.sh installs it)")
    conf = tmp_path / "ser2net.yaml"
    conf.write_text(f"connection: &meter\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
                    f"  connector: serialdev,{device},2400e81,local\n"
                    "  options:\n    kickolduser: true\n    chardelay: false\n")
    s2n = subprocess.Popen([program, "-n", "-d", "-c", conf, "-P", tmp_path / "s.pid"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return s2n
        except OSError:
            if time.monotonic() >= deadline:
                s2n.kill()
                pytest.fail("ser2net did not listen")
            time.sleep(0.05)


def stop_ser2net(s2n, sig=signal.SIGTERM):
    if s2n.poll() is None:
        s2n.send_signal(sig)
    s2n.wait(timeout=10)


def net_bus(port, reply_timeout="300ms"):
    return bus("net", f"rfc2217://127.0.0.1:{port}").replace(
        'reply_timeout = "60ms"', f'reply_timeout = "{reply_timeout}"')


def test_through_ser2net(tmp_path, peers):
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP))
    port = free_port()
    s2n = start_ser2net(tmp_path, m.device, port)
    try:
        path = write_config(tmp_path, base(tmp_path) + net_bus(port) +
                            meter("heat-1", "net", address=5))
        r = run("run", "--config", path, "--once")
        assert r.returncode == 0, r.stderr
        assert values(tmp_path / "r.db", "heat-1")[("energy", "instantaneous")][0] == 37351000
    finally:
        stop_ser2net(s2n)


def test_ser2net_killed_mid_exchange(tmp_path, peers):
    # Slow replies keep the server inside exchanges, so the kill lands in one; while it is
    # gone the bus fails (recorded) and waits without spinning; once it is back readings resume.
    # The port's retry starts at 1 s: the back-off itself is timed by the scheduler's tests.
    m = peers(SLAVE, "--reply-delay", "150", "--meter", f"5:12345678:{KAMSTRUP}")
    port = free_port()
    store = tmp_path / "r.db"
    s2n = start_ser2net(tmp_path, m.device, port)
    text = base(tmp_path).replace('retry_backoff = "1s"\n',
                                  'retry_backoff = "1s"\nport_retry_backoff = "1s"\n')
    path = write_config(tmp_path, text + net_bus(port, "1s") +
                        meter("heat-1", "net", interval="1s", address=5))
    svc = Service(path, tmp_path / "svc.log")
    try:
        svc.wait_for("reading 1 meters")
        deadline = time.monotonic() + 20
        while not readings(store):
            assert time.monotonic() < deadline, svc.log.read_text()
            time.sleep(0.05)
        time.sleep(0.1)
        stop_ser2net(s2n, signal.SIGKILL)
        stat = Path(f"/proc/{svc.proc.pid}/stat")

        def ticks():  # the service's own user and system time
            return sum(int(x) for x in stat.read_text().rsplit(")", 1)[1].split()[11:13])

        t0 = ticks()
        time.sleep(2)
        assert ticks() - t0 < 0.5 * os.sysconf("SC_CLK_TCK"), "the collector spins without its server"
        taken = len(db(store).execute("SELECT id FROM readings").fetchall())
        s2n = start_ser2net(tmp_path, m.device, port)
        deadline = time.monotonic() + 60
        while len(db(store).execute("SELECT id FROM readings").fetchall()) <= taken:
            assert svc.proc.poll() is None, svc.log.read_text()
            assert time.monotonic() < deadline, svc.log.read_text()
            time.sleep(0.1)
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=20) == 0
    finally:
        if svc.proc.poll() is None:
            svc.proc.kill()
        stop_ser2net(s2n)
    c = db(store)
    assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert c.execute("SELECT count(*) FROM failures WHERE meter = 'heat-1'").fetchone()[0] >= 1
    total = c.execute("SELECT count(*) FROM readings").fetchone()[0]
    assert c.execute("SELECT count(DISTINCT reading_id) FROM readings").fetchone()[0] == total


# ------------------------------------------------------------------ the service

class Service:
    def __init__(self, path, log):
        self.log = log
        with open(log, "w") as out:
            self.proc = subprocess.Popen([COLLECTOR, "run", "--config", str(path), "--foreground"],
                                         stdout=out, stderr=subprocess.STDOUT)

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text not in self.log.read_text():
            assert self.proc.poll() is None, self.log.read_text()
            assert time.monotonic() < deadline, f"no {text!r} in {self.log.read_text()}"
            time.sleep(0.02)


def readings(store):
    c = db(store)
    return c.execute("SELECT meter, count(*) FROM readings GROUP BY meter").fetchall()


def test_reload_keeps_the_old_configuration_when_the_new_one_is_bad(tmp_path, peers):
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP), (6, "12345679", EDC))
    store = tmp_path / "r.db"
    text = base(tmp_path) + bus("mb", m.device) + meter("heat-1", "mb", interval="1s", address=5)
    path = write_config(tmp_path, text)
    svc = Service(path, tmp_path / "svc.log")
    try:
        svc.wait_for("reading 1 meters")
        deadline = time.monotonic() + 10
        while not readings(store):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        path.write_text(text + "oops = 1\n")
        svc.proc.send_signal(signal.SIGHUP)
        svc.wait_for("keeping the running one")
        assert 'unknown key "oops"' in svc.log.read_text()
        path.write_text(text + meter("heat-2", "mb", interval="1s", address=6))
        svc.proc.send_signal(signal.SIGHUP)
        svc.wait_for("reloaded: reading 2 meters")
        deadline = time.monotonic() + 10
        while len(readings(store)) < 2:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=10) == 0
        assert "stopping after the running exchanges" in svc.log.read_text()
    finally:
        if svc.proc.poll() is None:
            svc.proc.kill()
    c = db(store)
    assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"


def test_reload_keeps_the_due_times_of_unchanged_meters(tmp_path, peers):
    # Battery meters have a read-out budget: ten reloads of an unchanged configuration are no
    # reason to read them again. A meter whose settings changed is read at once.
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP), (6, "12345679", EDC))
    store = tmp_path / "r.db"
    text = base(tmp_path) + bus("mb", m.device) + meter("heat-1", "mb", interval="1h", address=5)
    path = write_config(tmp_path, text + meter("heat-2", "mb", interval="1h", address=6))
    svc = Service(path, tmp_path / "svc.log")
    try:
        svc.wait_for("reading 2 meters")
        deadline = time.monotonic() + 10
        while len(readings(store)) < 2:
            assert time.monotonic() < deadline, svc.log.read_text()
            time.sleep(0.05)
        for n in range(1, 6):
            if n == 5:
                path.write_text(text + meter("heat-2", "mb", interval="1h", address=6, retries=2))
            svc.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while svc.log.read_text().count("reloaded: reading 2 meters") < n:
                assert time.monotonic() < deadline, svc.log.read_text()
                time.sleep(0.02)
        deadline = time.monotonic() + 10
        while dict(readings(store)).get("heat-2", 0) < 2:
            assert time.monotonic() < deadline, svc.log.read_text()
            time.sleep(0.05)
        time.sleep(0.5)
        assert dict(readings(store)) == {"heat-1": 1, "heat-2": 2}
    finally:
        svc.proc.send_signal(signal.SIGTERM)
        svc.proc.wait(timeout=20)


def test_sigkill_mid_cycle_loses_no_stored_reading(tmp_path, peers):
    # Slow replies keep the bus in exchanges, so the kill lands inside one.
    m = peers(SLAVE, "--reply-delay", "30", *sum((["--meter", f"{a}:1234567{a}:{KAMSTRUP}"]
                                                   for a in range(1, 6)), []))
    store = tmp_path / "r.db"
    text = base(tmp_path, mqtt=True) + bus("mb", m.device) + "".join(
        meter(f"m{a}", "mb", interval="1s", address=a) for a in range(1, 6))
    path = write_config(tmp_path, text)
    for round_ in range(3):
        svc = Service(path, tmp_path / f"svc{round_}.log")
        time.sleep(1.5)
        svc.proc.kill()
        svc.proc.wait(timeout=10)
    r = run("run", "--config", path, "--once")
    assert r.returncode == 0, r.stderr
    c = db(store)
    assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    total = c.execute("SELECT count(*) FROM readings").fetchone()[0]
    assert total >= 5 + 3
    # Every reading whole: its records and its outbox message, never one without the other.
    assert c.execute("SELECT count(DISTINCT reading_id) FROM readings").fetchone()[0] == total
    assert c.execute("SELECT count(*) FROM readings r WHERE (SELECT count(*) FROM records d"
                     " WHERE d.reading = r.id) = 0").fetchone()[0] == 0
    assert c.execute("SELECT count(*) FROM outbox").fetchone()[0] == total


def test_full_disk_keeps_what_was_stored(tmp_path, peers):
    mnt = tmp_path / "small"
    mnt.mkdir()
    if os.geteuid() != 0 or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(mnt)],
            capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here (needs root and mount rights)")
    try:
        m = mbus_bus(peers, (5, "12345678", KAMSTRUP))
        store = mnt / "r.db"
        path = write_config(tmp_path, base(tmp_path, store=store) + bus("mb", m.device) +
                            meter("heat-1", "mb", address=5))
        assert run("run", "--config", path, "--once").returncode == 0
        filler = mnt / "filler"
        try:
            with open(filler, "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        r = run("run", "--config", path, "--once")
        assert r.returncode == 1, r.stderr
        # Refused at open (no room for the shared-memory index) or at the commit: either way
        # a clear message and no reading half written.
        assert str(store) in r.stderr or "not stored" in r.stderr, r.stderr
        filler.unlink()
        assert run("run", "--config", path, "--once").returncode == 0
        c = db(store)
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert c.execute("SELECT count(*) FROM readings").fetchone()[0] == 2
    finally:
        subprocess.run(["umount", "-l", str(mnt)])


def test_sigterm_lets_the_running_exchange_finish_and_store(tmp_path, peers):
    m = peers(SLAVE, "--reply-delay", "40", *sum((["--meter", f"{a}:1234567{a}:{KAMSTRUP}"]
                                                   for a in range(1, 4)), []))
    store = tmp_path / "r.db"
    path = write_config(tmp_path, base(tmp_path) + bus("mb", m.device).replace("60ms", "500ms") +
                        "".join(meter(f"m{a}", "mb", interval="1s", address=a)
                                for a in range(1, 4)))
    svc = Service(path, tmp_path / "svc.log")
    try:
        # Stop while a data request is on the line, its reply still to come.
        deadline = time.monotonic() + 10
        while sum(x.startswith("<- 10 5B") for x in m.log.read_text().splitlines()) < 2:
            assert time.monotonic() < deadline
            time.sleep(0.005)
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=10) == 0
    finally:
        if svc.proc.poll() is None:
            svc.proc.kill()
    replies = sum(x.startswith("-> 68") for x in m.log.read_text().splitlines())
    assert replies >= 2
    assert db(store).execute("SELECT count(*) FROM readings").fetchone()[0] == replies
