#!/usr/bin/env python3
"""The status page with many meters: time to first render in headless Chromium (the page's own
mark, in ms since navigation, taken when the meter tables are in the DOM; and the browser's
whole run) and the API's response times, against collector_http_bench_server on 127.0.0.1.

  python3 bench/collector/status_page_bench.py [--build build] [--meters 1000] [--runs 5]
"""
import argparse
import re
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path


def timed_get(url):
    start = time.perf_counter()
    with urllib.request.urlopen(url, timeout=30) as reply:
        body = reply.read()
    return time.perf_counter() - start, len(body)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--meters", type=int, default=1000)
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    server_bin = Path(a.build) / "bench" / "collector" / "collector_http_bench_server"
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        server = subprocess.Popen([server_bin, f"{tmp}/r.db", str(a.meters)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline())
        print(f"{a.meters} meters, a day at 15 min of 14 values each: "
              f"store filled in {time.perf_counter() - start:.1f} s")
        root = f"http://127.0.0.1:{port}"
        try:
            for name, path in (("/api/meters", "/api/meters"),
                               ("readings, one day, one value", "/api/meters/m500/readings?since=24h&key=energy_wh"),
                               ("readings, one day, all values", "/api/meters/m500/readings?since=24h"),
                               ("/metrics", "/metrics"), ("/ (page)", "/")):
                times = []
                for _ in range(a.runs * 4):
                    t, size = timed_get(root + path)
                    times.append(t)
                print(f"  {name:32} median {statistics.median(times) * 1000:7.1f} ms  "
                      f"max {max(times) * 1000:7.1f} ms  {size / 1024:8.1f} KiB")
            if not browser:
                print("  chromium not installed: no render time")
                return
            def load(url, i):
                t0 = time.perf_counter()
                dom = subprocess.run(
                    [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     f"--user-data-dir={tmp}/profile{i}", "--virtual-time-budget=4000",
                     "--dump-dom", url], capture_output=True, text=True, timeout=120).stdout
                return time.perf_counter() - t0, dom

            # The browser's own start and exit, with a page of nothing, to subtract.
            blank = [load("data:text/html,<p>x</p>", 100 + i)[0] for i in range(a.runs)]
            marks, walls = [], []
            for i in range(a.runs):
                wall, dom = load(root + "/", i)
                walls.append(wall)
                m = re.search(r'data-rendered-ms="(\d+)"', dom)
                rows = dom.count('<tr class="meter"')
                assert m and rows == a.meters, (rows, dom[:300])
                marks.append(int(m.group(1)))
            # Virtual time runs the page's timers at once, and does not count script time: the
            # page's mark is a lower bound; the whole run less the empty page's is the figure.
            print(f"  browser run, start to DOM dump   median {statistics.median(walls):7.2f} s "
                  f"(an empty page: {statistics.median(blank):.2f} s)")
            print(f"  first render (run less empty)    median "
                  f"{(statistics.median(walls) - statistics.median(blank)) * 1000:7.0f} ms  "
                  f"({a.meters} rows; the page's own mark: {statistics.median(marks)} ms)")
        finally:
            server.stdin.close()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
