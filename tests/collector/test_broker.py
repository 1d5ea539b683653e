"""velmor-collector with a real MQTT broker (Debian's mosquitto on 127.0.0.1, a temporary
configuration): readings reach the broker with their identifiers at QoS 1, nothing is lost
while the broker is down or the collector is killed, two collectors share one broker, and the
metrics endpoint answers."""
import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import threading
import time
import urllib.request

import pytest

from pathlib import Path

from test_collector import (COLLECTOR, EDC, KAMSTRUP, SLAVE, TESTDATA, Service, bus,  # noqa: F401
                            free_port, meter, peers, run, write_config)

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQUITTO_SUB = shutil.which("mosquitto_sub") or "/usr/bin/mosquitto_sub"


@pytest.fixture(autouse=True)
def servers():
    if not TESTDATA.exists():
        pytest.fail(f"no captured frames at {TESTDATA}")
    for program in (MOSQUITTO, MOSQUITTO_SUB):
        if not os.access(program, os.X_OK):
            if os.environ.get("VELMOR_REQUIRE_SERVERS") == "1":
                pytest.fail(f"{program} is missing (tools/install-deps.sh installs it)")
            pytest.skip(f"{program} is missing")


def wait(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


class Broker:
    """mosquitto on a free port; persistence keeps a consumer's session across a restart."""

    def __init__(self, tmp_path, persistence=False, port=None):
        self.port = port or free_port()
        self.dir = tmp_path / f"broker{self.port}"
        self.dir.mkdir()
        self.log = self.dir / "mosquitto.log"
        self.conf = self.dir / "mosquitto.conf"
        self.conf.write_text(
            f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
            f"persistence {'true' if persistence else 'false'}\npersistence_location {self.dir}/\n"
            f"max_queued_messages 0\nlog_dest file {self.log}\nlog_type all\n" +
            ("user root\n" if os.geteuid() == 0 else ""))
        self.proc = None
        self.start()

    @property
    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def listening():
            assert self.proc.poll() is None, self.log.read_text()
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait(listening, 10, "the broker does not listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def logged(self, text):
        return self.log.exists() and text in self.log.read_text(errors="replace")


class Consumer:
    """mosquitto_sub on velmor/# at QoS 1; each line: QoS, topic, payload in hex."""

    def __init__(self, broker, tmp_path, client_id=None):
        self.client_id = client_id or f"consumer-{free_port()}"
        self.out = tmp_path / f"{self.client_id}.{time.monotonic_ns()}.txt"
        args = [MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t", "velmor/#", "-q",
                "1", "-i", self.client_id, "-F", "%q %t %x"]
        if client_id:
            args.append("-c")  # a persistent session: what arrives while away waits for it
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.DEVNULL)
        wait(lambda: broker.logged(f"Received SUBSCRIBE from {self.client_id}"), 10,
             "the consumer did not subscribe")

    def messages(self):
        out = []
        for line in self.out.read_text().splitlines():
            parts = line.split(" ")
            if len(parts) == 3:
                out.append((int(parts[0]), parts[1], json.loads(bytes.fromhex(parts[2]))))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def config(tmp_path, name, broker_url, buses_and_meters, store=None, mqtt_extra=""):
    store = store or tmp_path / f"{name}.db"
    return write_config(
        tmp_path,
        f'[collector]\nname = "{name}"\nretry_backoff = "1s"\n[store]\npath = "{store}"\n'
        f'[mqtt]\nurl = "{broker_url}"\ntopic = "velmor/{{bus}}/{{meter}}"\n{mqtt_extra}' +
        buses_and_meters, f"{name}.toml"), store


def query(store, sql):
    """Rows of a query on the store, none while the collector has not made it yet."""
    if not store.exists():
        return []
    try:
        c = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
        return c.execute(sql).fetchall()
    except sqlite3.OperationalError:
        return []


def stored(store):
    """reading_id of every stored reading, per meter in the order they were taken."""
    out = {}
    for meter_name, reading_id in query(store, "SELECT meter, reading_id FROM readings ORDER BY id"):
        out.setdefault(meter_name, []).append(reading_id)
    return out


def outbox(store):
    rows = query(store, "SELECT count(*) FROM outbox")
    return rows[0][0] if rows else 0


def assert_all_arrived_in_order(store, messages):
    """Every stored reading on the broker at least once; per meter, first sightings in order."""
    first = []
    for _, _, m in messages:
        if m["reading_id"] not in first:
            first.append(m["reading_id"])
    for meter_name, ids in stored(store).items():
        seen = [i for i in first if i in ids]
        assert seen == ids, meter_name


def test_once_publishes_each_reading_with_its_id_and_decoded_values(tmp_path, peers):
    broker = Broker(tmp_path)
    consumer = Consumer(broker, tmp_path)
    try:
        m = peers(SLAVE, "--meter", f"5:12345678:{KAMSTRUP}", "--meter", f"7:87654321:{EDC}")
        path, store = config(tmp_path, "t1", broker.url, bus("mb", m.device) +
                             meter("heat-1", "mb", address=5) + meter("heat-2", "mb", address=7))
        r = run("run", "--config", path, "--once")
        assert r.returncode == 0, r.stderr
        assert outbox(store) == 0  # --once waits for the broker's acknowledgements
        wait(lambda: len(consumer.messages()) >= 2, 10, "the readings did not arrive")
        time.sleep(0.3)
        messages = consumer.messages()
        assert len(messages) == 2
        assert all(qos == 1 for qos, _, _ in messages)
        by_topic = {topic: m for _, topic, m in messages}
        assert set(by_topic) == {"velmor/mb/heat-1", "velmor/mb/heat-2"}
        ids = stored(store)
        for meter_name in ("heat-1", "heat-2"):
            m = by_topic[f"velmor/mb/{meter_name}"]
            assert [m["reading_id"]] == ids[meter_name]
            assert (m["collector"], m["bus"], m["meter"]) == ("t1", "mb", meter_name)
        heat = by_topic["velmor/mb/heat-1"]["reading"]["records"]
        assert any(x.get("quantity") == "energy" and x.get("value") == 37351000 for x in heat), heat
    finally:
        consumer.stop()
        broker.stop()


def test_broker_stopped_mid_run_and_restarted_loses_nothing(tmp_path, peers):
    broker = Broker(tmp_path, persistence=True)
    consumer = Consumer(broker, tmp_path, client_id="steady-consumer")
    m = peers(SLAVE, *sum((["--meter", f"{a}:1234567{a}:{KAMSTRUP}"] for a in (1, 2, 3)), []))
    path, store = config(tmp_path, "t1", broker.url, bus("mb", m.device) + "".join(
        meter(f"m{a}", "mb", interval="1s", address=a) for a in (1, 2, 3)))
    svc = Service(path, tmp_path / "svc.log")
    try:
        wait(lambda: len(consumer.messages()) >= 3, 20, "no readings on the broker")
        broker.stop()
        consumer.stop()
        wait(lambda: outbox(store) >= 6, 20, "no readings queued while the broker is down")
        broker.start()
        consumer2 = Consumer(broker, tmp_path, client_id="steady-consumer")
        wait(lambda: outbox(store) == 0, 30, "the outbox was not drained after the restart")
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=20) == 0, svc.log.read_text()
        assert outbox(store) == 0
        total = sum(len(v) for v in stored(store).values())

        def everything():
            ids = {m["reading_id"] for _, _, m in consumer.messages() + consumer2.messages()}
            return len(ids) == total
        wait(everything, 20, "readings are missing on the broker")
        consumer2.stop()
        assert_all_arrived_in_order(store, consumer.messages() + consumer2.messages())
    finally:
        if svc.proc.poll() is None:
            svc.proc.kill()
        broker.stop()


def test_killed_while_the_broker_is_down_then_every_reading_arrives(tmp_path, peers):
    port = free_port()
    m = peers(SLAVE, "--meter", f"5:12345678:{KAMSTRUP}", "--meter", f"7:87654321:{EDC}")
    path, store = config(tmp_path, "t1", f"mqtt://127.0.0.1:{port}", bus("mb", m.device) +
                         meter("heat-1", "mb", interval="1s", address=5) +
                         meter("heat-2", "mb", interval="1s", address=7))
    svc = Service(path, tmp_path / "svc.log")
    wait(lambda: outbox(store) >= 4, 20, "no readings queued")
    svc.proc.kill()
    svc.proc.wait(timeout=10)
    queued = outbox(store)
    assert queued == sum(len(v) for v in stored(store).values())

    broker = Broker(tmp_path, port=port)  # on the port the configuration names
    consumer = Consumer(broker, tmp_path)
    try:
        r = run("run", "--config", path, "--once")
        assert r.returncode == 0, r.stderr
        assert outbox(store) == 0
        total = sum(len(v) for v in stored(store).values())
        assert total >= queued + 2
        wait(lambda: len({m["reading_id"] for _, _, m in consumer.messages()}) == total, 10,
             "readings are missing on the broker")
        assert_all_arrived_in_order(store, consumer.messages())
    finally:
        consumer.stop()
        broker.stop()


def test_two_collectors_share_one_broker(tmp_path, peers):
    broker = Broker(tmp_path)
    consumer = Consumer(broker, tmp_path)
    try:
        a = peers(SLAVE, "--meter", f"5:12345678:{KAMSTRUP}")
        b = peers(SLAVE, "--meter", f"7:87654321:{EDC}")
        path_a, store_a = config(tmp_path, "box-a", broker.url,
                                 bus("cellar", a.device) + meter("heat-1", "cellar", address=5))
        path_b, store_b = config(tmp_path, "box-b", broker.url,
                                 bus("roof", b.device) + meter("heat-2", "roof", address=7))
        procs = [subprocess.Popen([COLLECTOR, "run", "--config", str(p), "--once"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for p in (path_a, path_b)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            assert p.returncode == 0, err
        wait(lambda: len(consumer.messages()) >= 2, 10, "the readings did not arrive")
        got = {(m["collector"], topic, m["reading_id"]) for _, topic, m in consumer.messages()}
        assert got == {("box-a", "velmor/cellar/heat-1", stored(store_a)["heat-1"][0]),
                       ("box-b", "velmor/roof/heat-2", stored(store_b)["heat-2"][0])}
    finally:
        consumer.stop()
        broker.stop()


def test_metrics_endpoint(tmp_path, peers):
    broker = Broker(tmp_path)
    m = peers(SLAVE, "--meter", f"5:12345678:{KAMSTRUP}")
    path, store = config(tmp_path, "t1", broker.url,
                         bus("mb", m.device) + meter("heat-1", "mb", interval="1s", address=5))
    port = free_port()
    log = tmp_path / "svc.log"
    with open(log, "w") as out:
        proc = subprocess.Popen([COLLECTOR, "run", "--config", str(path), "--foreground",
                                 "--metrics", f"127.0.0.1:{port}"], stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        wait(lambda: stored(store), 20, "no reading")

        def scrape():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                    return r.headers["Content-Type"], r.read().decode()
            except OSError:
                return None, ""
        wait(lambda: 'velmor_readings_total{bus="mb",meter="heat-1"}' in scrape()[1], 10,
             "no readings in the metrics")
        content_type, text = scrape()
        assert content_type.startswith("text/plain; version=0.0.4")
        for line in ("# TYPE velmor_exchange_duration_seconds histogram",
                     "# TYPE velmor_outbox_messages gauge",
                     'velmor_meter_stale{bus="mb",meter="heat-1"} 0'):
            assert line in text, text
        assert 'velmor_exchange_duration_seconds_count{bus="mb",meter="heat-1"}' in text
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0, log.read_text()
        with pytest.raises(OSError):
            urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2)
    finally:
        if proc.poll() is None:
            proc.kill()
        broker.stop()


# ------------------------------------------------------------------ hostile brokers

CONNECT, CONNACK, PUBLISH, PUBACK, PINGREQ, PINGRESP, DISCONNECT = 1, 2, 3, 4, 12, 13, 14


class HostileBroker:
    """Just enough MQTT 3.1.1 on 127.0.0.1 to misbehave: `serve(broker, conn, n)` speaks to the
    n-th connection (from 0) on a thread of its own. Every wait is bounded; what the collector
    published is kept as (connection, message id, payload)."""

    def __init__(self, serve):
        self.serve = serve
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.url = f"mqtt://127.0.0.1:{self.port}"
        self.connections = 0
        self.published = []
        self.closed_by_client = []  # connection numbers the collector left
        self.stopping = False
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with self.lock:
                n = self.connections
                self.connections += 1
            t = threading.Thread(target=self._run, args=(conn, n), daemon=True)
            self.threads.append(t)
            t.start()

    def _run(self, conn, n):
        conn.settimeout(0.5)
        try:
            self.serve(self, conn, n)
        except (ConnectionError, EOFError):
            with self.lock:
                self.closed_by_client.append(n)
        finally:
            conn.close()

    def read_packet(self, conn):
        """(type, flags, body); None while nothing comes; EOFError when the client left."""
        def exactly(count):
            data = b""
            while len(data) < count:
                try:
                    chunk = conn.recv(count - len(data))
                except socket.timeout:
                    if not data:
                        return None
                    if self.stopping:
                        raise EOFError
                    continue
                if not chunk:
                    raise EOFError
                data += chunk
            return data
        head = exactly(1)
        if head is None:
            return None
        length, shift = 0, 0
        while True:
            b = exactly(1) or b"\0"
            length |= (b[0] & 0x7F) << shift
            shift += 7
            if not b[0] & 0x80:
                break
        body = b""
        while len(body) < length:
            body += exactly(length - len(body)) or b""
        return head[0] >> 4, head[0] & 0x0F, body

    def stop(self):
        self.stopping = True
        self.listener.close()
        for t in self.threads:
            t.join(timeout=5)


def packet(kind, flags, body):
    out = bytes([kind << 4 | flags])
    n = len(body)
    while True:
        out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            break
    return out + body


def serve_until_stopped(broker, conn, n, acknowledge):
    """CONNACK, PINGRESP to each ping; each PUBLISH recorded and acknowledged when told."""
    while not broker.stopping:
        p = broker.read_packet(conn)
        if p is None:
            continue
        kind, flags, body = p
        if kind == CONNECT:
            conn.sendall(packet(CONNACK, 0, b"\0\0"))
        elif kind == PINGREQ:
            conn.sendall(packet(PINGRESP, 0, b""))
        elif kind == PUBLISH:
            topic_length = struct.unpack(">H", body[:2])[0]
            mid = struct.unpack(">H", body[2 + topic_length:4 + topic_length])[0]
            with broker.lock:
                broker.published.append((n, mid, body[4 + topic_length:]))
            if acknowledge(n):
                conn.sendall(packet(PUBACK, 0, struct.pack(">H", mid)))
        elif kind == DISCONNECT:
            raise EOFError


def quiet_service(tmp_path, broker, meters=None, mqtt_extra='keepalive = 5\n'):
    meters = meters or bus("gone", "/dev/velmor-no-such-port") + meter("m", "gone", address=1)
    path, store = config(tmp_path, "t1", broker.url, meters, mqtt_extra=mqtt_extra)
    return Service(path, tmp_path / "svc.log"), store


def stop_service(svc):
    if svc.proc.poll() is None:
        svc.proc.send_signal(signal.SIGTERM)
        try:
            svc.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            svc.proc.kill()
            svc.proc.wait(timeout=10)


def test_a_broker_that_never_sends_its_connack_is_named(tmp_path):
    def silent(broker, conn, n):
        while not broker.stopping:
            broker.read_packet(conn)
    broker = HostileBroker(silent)
    svc, _ = quiet_service(tmp_path, broker)
    try:
        svc.wait_for(f"cannot connect: no CONNACK from 127.0.0.1:{broker.port} within 5 s", 30)
        assert "Unknown error" not in svc.log.read_text()
    finally:
        stop_service(svc)
        broker.stop()


def test_a_broker_that_never_acknowledges_is_left_and_sent_everything_again(tmp_path, peers):
    # The first connection answers pings and takes every message but acknowledges none; the
    # next ones acknowledge.
    broker = HostileBroker(lambda b, conn, n: serve_until_stopped(b, conn, n, lambda n: n > 0))
    m = peers(SLAVE, "--meter", f"5:12345678:{KAMSTRUP}")
    svc, store = quiet_service(tmp_path, broker,
                               bus("mb", m.device) + meter("heat-1", "mb", interval="1s", address=5))
    try:
        svc.wait_for("no acknowledgement of message", 30)
        assert "reconnecting to send again from the oldest unacknowledged" in svc.log.read_text()

        def ids(connection):
            with broker.lock:
                return [json.loads(p)["reading_id"] for c, _, p in broker.published
                        if c == connection]
        wait(lambda: ids(1), 20, "nothing sent again on the next connection")
        first = ids(0)
        assert first and ids(1)[0] == first[0]  # from the oldest unacknowledged on
        wait(lambda: set(first) <= set(ids(1)), 20, "not everything was sent again")
        wait(lambda: outbox(store) <= 1, 20, "the outbox does not drain")
        stop_service(svc)
        assert svc.proc.returncode == 0, svc.log.read_text()
    finally:
        stop_service(svc)
        broker.stop()


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_a_broker_that_floods_publish_packets_is_left_and_memory_stays_bounded(tmp_path):
    # The collector subscribes to nothing, so every PUBLISH breaks the protocol. At QoS 2 the
    # client library would keep each until its PUBREL, without limit.
    sent = []

    def flood(broker, conn, n):
        assert broker.read_packet(conn)[0] == CONNECT
        conn.sendall(packet(CONNACK, 0, b"\0\0"))
        payload = b"x" * 4000
        burst = b"".join(packet(PUBLISH, 0x04, struct.pack(">H", 1) + b"flood" +
                                struct.pack(">H", mid) + payload) for mid in range(1, 257))
        total = 0
        conn.settimeout(5)
        deadline = time.monotonic() + 8
        try:
            while not broker.stopping and time.monotonic() < deadline:
                conn.sendall(burst)
                total += len(burst)
        finally:
            sent.append(total)
    broker = HostileBroker(flood)
    svc, _ = quiet_service(tmp_path, broker, mqtt_extra="")
    try:
        peak = 0
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            assert svc.proc.poll() is None, svc.log.read_text()
            peak = max(peak, rss_kib(svc.proc.pid))
            time.sleep(0.02)
        svc.wait_for("the broker sent PUBLISH", 10)
        assert "dropping the connection" in svc.log.read_text()
        assert broker.closed_by_client, "the collector kept the flooding connection"
        assert peak < 100 * 1024, f"the collector grew to {peak} KiB under the flood"
    finally:
        stop_service(svc)
        broker.stop()


def retained(broker, prefix="#"):
    """topic -> payload text of every message the broker keeps retained under `prefix`."""
    r = subprocess.run([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t", prefix,
                        "--retained-only", "-W", "1", "-F", "%t %x"],
                       capture_output=True, text=True, timeout=20)
    out = {}
    for line in r.stdout.splitlines():
        topic, _, payload = line.partition(" ")
        out[topic] = bytes.fromhex(payload).decode()
    return out


def test_home_assistant_discovery_state_availability_and_withdrawal(tmp_path, peers):
    broker = Broker(tmp_path)
    m = peers(SLAVE, "--meter", f"5:12345678:{KAMSTRUP}", "--meter", f"7:87654321:{EDC}")
    heat1 = meter("heat-1", "mb", interval="1s", address=5) + \
        'values = { volume_m3 = "water_m3" }\n'
    heat2 = meter("heat-2", "mb", interval="1s", address=7)
    path, store = config(tmp_path, "t1", broker.url, bus("mb", m.device) + heat1 + heat2,
                         mqtt_extra="discovery = true\n")
    svc = Service(path, tmp_path / "svc.log")
    try:
        def announced(meter_name):
            return lambda: any(t.startswith(f"homeassistant/sensor/t1_{meter_name}/")
                               for t in retained(broker))
        wait(announced("heat_1"), 20, "heat-1 was not announced")
        wait(announced("heat_2"), 20, "heat-2 was not announced")
        kept = retained(broker)
        assert kept["velmor/t1/status"] == "online"
        energy = json.loads(kept["homeassistant/sensor/t1_heat_1/energy_kwh/config"])
        assert energy["unique_id"] == "velmor_12345678_kam_v8_medium_04_energy_kwh", energy
        assert (energy["unit_of_measurement"], energy["device_class"], energy["state_class"]) == \
            ("kWh", "energy", "total_increasing")
        assert energy["state_topic"] == "velmor/mb/heat-1/state"
        assert energy["availability_topic"] == "velmor/t1/status"
        assert energy["device"]["identifiers"] == ["velmor_12345678_kam_v8_medium_04"]
        assert energy["device"]["name"] == "heat-1"
        assert "homeassistant/sensor/t1_heat_1/water_m3/config" in kept, sorted(kept)
        state = json.loads(kept["velmor/mb/heat-1/state"])
        assert state["energy_kwh"] == 37351.0 and "water_m3" in state and "time" in state, state
        # Every config's value is in the state message it points at.
        for topic, payload in kept.items():
            if topic.startswith("homeassistant/sensor/t1_heat_1/"):
                key = topic.split("/")[3]
                assert key in state, key
        # The full document keeps its own topic.
        doc = subprocess.run([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                              "velmor/mb/heat-1", "-C", "1", "-W", "10"],
                             capture_output=True, text=True, timeout=20)
        assert json.loads(doc.stdout)["reading"]["records"], doc.stdout

        # A reload without heat-2 withdraws its discovery; heat-1's stays.
        path.write_text(path.read_text().replace(heat2, ""))
        svc.proc.send_signal(signal.SIGHUP)
        svc.wait_for("reloaded: reading 1 meters")
        wait(lambda: not announced("heat_2")(), 20, "heat-2's discovery was not withdrawn")
        assert announced("heat_1")()

        # Killed: the broker tells the last will.
        svc.proc.kill()
        svc.proc.wait(timeout=10)
        wait(lambda: retained(broker, "velmor/t1/status").get("velmor/t1/status") == "offline",
             20, "no last will")
        # Started again: online; stopped in order: offline, said by the collector itself.
        svc = Service(path, tmp_path / "svc2.log")
        wait(lambda: retained(broker, "velmor/t1/status").get("velmor/t1/status") == "online",
             20, "not online after the restart")
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=20) == 0, svc.log.read_text()
        assert retained(broker, "velmor/t1/status")["velmor/t1/status"] == "offline"
    finally:
        if svc.proc.poll() is None:
            svc.proc.kill()
        broker.stop()
