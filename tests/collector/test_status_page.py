"""The collector's HTTP server as a person and a scraper meet it: [http] listen, the API, the
metrics after a reload, and the status page in a real browser (headless Chromium) against a
collector reading a simulated bus."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from test_collector import (EDC, KAMSTRUP, Service, base, bus, free_port, mbus_bus, meter,
                            peers, write_config)  # noqa: F401 (peers is a fixture)


def chromium():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    if os.environ.get("VELMOR_REQUIRE_SERVERS"):
        pytest.fail("chromium is not installed (tools/install-deps.sh installs it)")
    pytest.skip("chromium is not installed (tools/install-deps.sh installs it)")


def browse(url, tmp_path, *args):
    # Virtual time lets the page's script fetch and draw before the DOM is taken.
    profile = tmp_path / "profile"
    command = [chromium(), "--headless", "--no-sandbox", "--disable-gpu",
               "--no-first-run", "--disable-extensions", "--disable-background-networking",
               f"--user-data-dir={profile}", "--virtual-time-budget=10000", *args, url]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def get(url, method="GET"):
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def wait_until(check, what, svc, timeout=20):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, f"{what}: {svc.log.read_text()}"
        time.sleep(0.1)


def test_status_page_api_and_metrics(tmp_path, peers):  # noqa: F811
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP), (6, "12345679", EDC))
    port = free_port()
    root = f"http://127.0.0.1:{port}"
    text = (base(tmp_path) + f'[http]\nlisten = "127.0.0.1:{port}"\n' + bus("mb", m.device) +
            meter("heat", "mb", interval="1s", address=5) +
            meter("water", "mb", interval="1s", address=6))
    ghost = meter("ghost", "mb", interval="1s", address=7, retries=0)  # nobody answers
    path = write_config(tmp_path, text + ghost)
    svc = Service(path, tmp_path / "svc.log")
    try:
        svc.wait_for("status page at")

        def meters():
            return {x["name"]: x for x in json.loads(get(root + "/api/meters")[1])["meters"]}

        wait_until(lambda: meters()["heat"]["readings"] >= 3 and
                   meters()["ghost"]["state"] == "stale", "readings and a stale meter", svc)
        now = meters()
        heat = now["heat"]
        assert heat["bus"] == "mb" and heat["identification"].startswith("12345678")
        assert heat["values"]["energy_kwh"] == 37351 and heat["units"]["volume_m3"] == "m³"
        assert heat["stale"] is False and heat["last_reading"].endswith("Z")
        assert now["ghost"]["stale"] is True and now["ghost"]["values"] == {}
        status, body = get(root + "/api/meters/heat/readings?since=1h&key=energy_kwh")
        assert status == 200
        readings = json.loads(body)["readings"]
        assert len(readings) >= 3 and readings[0]["values"] == {"energy_kwh": 37351}

        # Only GET and HEAD; nothing that is not there.
        for method in ("POST", "PUT", "DELETE"):
            assert get(root + "/", method)[0] == 405
        assert get(root + "/nothing")[0] == 404
        assert get(root + "/api/meters/heat/readings?since=soon")[0] == 400

        # The page in a browser, as a person sees it.
        dom = browse(root + "/", tmp_path, "--dump-dom")
        (tmp_path / "page.html").write_text(dom)
        rows = dict(re.findall(r'<tr class="meter" data-meter="([^"]+)" data-state="([^"]+)"',
                               dom))
        assert rows == {"heat": "ok", "water": "ok", "ghost": "stale"}, dom
        assert 'data-key="energy_kwh"' in dom and "37351" in dom
        chart = re.search(r'<svg id="chart"[^>]*>', dom).group(0)
        points = int(re.search(r'data-points="(\d+)"', chart).group(1))
        assert points >= 3, chart
        assert dom.count('class="point"') == points
        assert re.search(r'<polyline class="line" points="[\d., ]+"', dom)
        shot = tmp_path / "status.png"
        browse(root + "/", tmp_path, f"--screenshot={shot}", "--window-size=1280,900",
               "--hide-scrollbars")
        assert shot.stat().st_size > 10000
        print(f"screenshot: {shot}")

        # A meter removed by a reload leaves the metrics; the others keep their values.
        metrics = get(root + "/metrics")[1]
        assert 'meter="ghost"' in metrics
        assert re.search(r'velmor_meter_value\{bus="mb",meter="heat",key="energy_kwh",'
                         r'unit="kWh"\} 37351(\.0+)?\n', metrics)
        path.write_text(text)
        svc.proc.send_signal(signal.SIGHUP)
        svc.wait_for("reloaded: reading 2 meters")
        metrics = get(root + "/metrics")[1]
        assert 'meter="ghost"' not in metrics and 'meter="heat"' in metrics
        assert "ghost" not in meters()
    finally:
        svc.proc.send_signal(signal.SIGTERM)
        svc.proc.wait(timeout=20)


def test_http_only_where_configured(tmp_path, peers):  # noqa: F811
    m = mbus_bus(peers, (5, "12345678", KAMSTRUP))
    path = write_config(tmp_path, base(tmp_path) + bus("mb", m.device) +
                        meter("heat", "mb", interval="1h", address=5))
    svc = Service(path, tmp_path / "svc.log")
    try:
        svc.wait_for("reading 1 meters")
        assert "status page" not in svc.log.read_text()
    finally:
        svc.proc.send_signal(signal.SIGTERM)
        svc.proc.wait(timeout=20)
    # An address that is not this machine's: the service does not start.
    bad = write_config(tmp_path, base(tmp_path) + '[http]\nlisten = "192.0.2.1:9464"\n' +
                       bus("mb", m.device) + meter("heat", "mb", interval="1h", address=5),
                       "bad.toml")
    from test_collector import run
    done = run("run", "--config", bad, "--foreground", "--once", timeout=30)
    assert done.returncode == 2 and "192.0.2.1:9464" in done.stderr, done.stderr
