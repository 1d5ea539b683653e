"""velmor-collector with a real time-series database (Debian's VictoriaMetrics on 127.0.0.1, a
temporary data folder): each value of a reading arrives as a point with its tags, and a
database that is down for a while gets every reading later, each once."""
import json
import os
import signal
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from test_broker import query, stored, wait
from test_collector import (KAMSTRUP, EDC, SLAVE, TESTDATA, Service, bus,  # noqa: F401
                            free_port, meter, peers, run, write_config)

VICTORIA = "/usr/bin/victoria-metrics"


@pytest.fixture(autouse=True)
def servers():
    if not TESTDATA.exists():
        pytest.fail(f"no captured frames at {TESTDATA}")
    if not os.access(VICTORIA, os.X_OK):
        if os.environ.get("VELMOR_REQUIRE_SERVERS") == "1":
            pytest.fail(f"{VICTORIA} is missing (tools/install-deps.sh installs it)")
        pytest.skip(f"{VICTORIA} is missing")


class Database:
    """VictoriaMetrics on a port of its own, taking the line protocol on /write."""

    def __init__(self, tmp_path, port=None):
        self.port = port or free_port()
        self.dir = tmp_path / f"vm{self.port}"
        self.dir.mkdir()
        self.proc = None
        self.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        with open(self.dir / "log", "a") as log:
            self.proc = subprocess.Popen(
                [VICTORIA, f"-storageDataPath={self.dir}/data",
                 f"-httpListenAddr=127.0.0.1:{self.port}", "-loggerLevel=ERROR",
                 "-search.latencyOffset=0s"], stdout=log, stderr=log)

        def healthy():
            assert self.proc.poll() is None, (self.dir / "log").read_text()
            try:
                return urllib.request.urlopen(self.url + "/health", timeout=1).status == 200
            except OSError:
                return False
        wait(healthy, 10, "the database does not answer")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def series(self, metric="meter_value"):
        """Each series: (its tags, [(ms, value), ...])."""
        urllib.request.urlopen(self.url + "/internal/force_flush", timeout=5).read()
        q = urllib.parse.urlencode({"match[]": metric})
        body = urllib.request.urlopen(f"{self.url}/api/v1/export?{q}", timeout=5).read()
        out = []
        for line in body.decode().splitlines():
            j = json.loads(line)
            out.append((j["metric"], sorted(zip(j["timestamps"], j["values"]))))
        return out


def config(tmp_path, name, url, buses_and_meters):
    store = tmp_path / f"{name}.db"
    return write_config(
        tmp_path,
        f'[collector]\nname = "{name}"\nretry_backoff = "1s"\n[store]\npath = "{store}"\n'
        f'[influx]\nurl = "{url}"\ndatabase = "velmor"\n' + buses_and_meters,
        f"{name}.toml"), store


def queued(store):
    rows = query(store, "SELECT count(*) FROM sink_outbox")
    return rows[0][0] if rows else 0


def test_once_writes_each_value_with_its_tags(tmp_path, peers):
    database = Database(tmp_path)
    try:
        m = peers(SLAVE, "--meter", f"5:12345678:{KAMSTRUP}")
        path, store = config(tmp_path, "t1", database.url,
                             bus("mb", m.device) + meter("heat-1", "mb", address=5))
        r = run("run", "--config", path, "--once")
        assert r.returncode == 0, r.stderr
        assert queued(store) == 0  # --once waits until the database took them
        records = query(store, "SELECT count(*) FROM records WHERE value IS NOT NULL")[0][0]
        wait(lambda: len(database.series()) >= records, 10, "the points are not in the database")
        series = database.series()
        assert len(series) == records
        times = query(store, "SELECT time_ns FROM readings")
        for tags, samples in series:
            assert (tags["collector"], tags["bus"], tags["meter"]) == ("t1", "mb", "heat-1")
            assert tags["identification"].startswith("12345678 ")
            assert samples[0][0] == times[0][0] // 1_000_000
        energy = [s for t, s in series if t.get("quantity") == "energy" and t["storage"] == "0"
                  and t["tariff"] == "0" and "subunit" not in t]
        assert [v for _, v in energy[0]] == [37351000], series
    finally:
        database.stop()


def test_a_database_down_for_a_while_gets_every_reading_later_once(tmp_path, peers):
    port = free_port()
    m = peers(SLAVE, "--meter", f"5:12345678:{KAMSTRUP}", "--meter", f"7:87654321:{EDC}")
    path, store = config(tmp_path, "t1", f"http://127.0.0.1:{port}", bus("mb", m.device) +
                         meter("heat-1", "mb", interval="1s", address=5) +
                         meter("heat-2", "mb", interval="1s", address=7))
    svc = Service(path, tmp_path / "svc.log")
    database = None
    try:
        wait(lambda: queued(store) >= 4, 20, "no readings queued while the database is down")
        database = Database(tmp_path, port=port)  # on the port the configuration names
        wait(lambda: queued(store) == 0, 30, "the queue was not drained")
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=20) == 0, svc.log.read_text()
        per_reading = dict(query(
            store, "SELECT r.meter, count(*) FROM records d JOIN readings r ON d.reading = r.id"
                   " WHERE d.value IS NOT NULL GROUP BY r.reading_id"))
        readings = stored(store)
        total = sum(per_reading[name] * len(readings[name]) for name in readings)
        wait(lambda: sum(len(s) for _, s in database.series()) >= total, 10,
             "the points are not in the database")
        series = database.series()
        for name in ("heat-1", "heat-2"):
            mine = [s for t, s in series if t["meter"] == name]
            assert len(mine) == per_reading[name]
            times = [t // 1_000_000 for (t,) in query(
                store, f"SELECT time_ns FROM readings WHERE meter = '{name}' ORDER BY id")]
            for samples in mine:
                # Every reading's value, none twice.
                assert [t for t, _ in samples] == times, name
            assert len(times) == len(readings[name])
    finally:
        if svc.proc.poll() is None:
            svc.proc.kill()
        if database:
            database.stop()
