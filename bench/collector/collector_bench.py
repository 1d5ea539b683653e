#!/usr/bin/env python3
"""velmor-collector reading 50 buses of 20 M-Bus meters each from one process, against simulated
buses (velmor-mbus-slave) on pseudo-terminals: one --once cycle over all meters.

    bench/collector/collector_bench.py [--build build] [--buses 50] [--meters 20] [--delay-ms 100]

A pseudo-terminal carries bytes at once, so each simulated meter waits --delay-ms before each
reply to stand in for the line time of a real bus (a 250-byte reply takes about 1 s at 2400 Bd).
Prints one JSON line: readings, the collector's CPU time per reading and in % of one core over
the cycle (goal: under 5 %), its peak resident memory, and each bus's busy share (time in
exchanges over the cycle; goal: over 95 %) as minimum and median."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FRAME = ROOT / "tests" / "data" / "mbus" / "frames" / "kamstrup_multical_601.hex"


def start_bus(slave, meters, delay, log):
    args = [slave, "--reply-delay", str(delay)]
    for a in range(1, meters + 1):
        args += ["--meter", f"{a}:{10000000 + a:08d}:{FRAME}"]
    out = open(log, "w")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not Path(log).read_text().endswith("\n"):
        assert proc.poll() is None and time.monotonic() < deadline, "the simulated bus did not start"
        time.sleep(0.01)
    return proc, Path(log).read_text().splitlines()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--buses", type=int, default=50)
    ap.add_argument("--meters", type=int, default=20)
    ap.add_argument("--delay-ms", type=int, default=100)
    o = ap.parse_args()
    build = Path(o.build)
    slave = build / "simulators/kolvex_peers/velmor-mbus-slave"
    collector = build / "collector/velmor-collector"
    work = Path(tempfile.mkdtemp(prefix="velmor-collector-bench-"))
    buses = []
    try:
        config = '[collector]\nname = "bench"\n[store]\npath = "%s"\n' % (work / "r.db")
        for b in range(o.buses):
            proc, device = start_bus(slave, o.meters, o.delay_ms, work / f"bus{b}.log")
            buses.append(proc)
            # A wide byte wait: on a loaded machine a simulated meter's reply can stall longer
            # than the real answer window, which would measure the machine, not the collector.
            config += f'[[bus]]\nname = "b{b}"\nport = "{device}"\nreply_timeout = "1s"\n'
            for a in range(1, o.meters + 1):
                config += f'[[meter]]\nname = "b{b}m{a}"\nbus = "b{b}"\naddress = {a}\n'
        (work / "c.toml").write_text(config)
        log = open(work / "collector.log", "w")
        start = time.monotonic()
        proc = subprocess.Popen([collector, "run", "--config", work / "c.toml", "--once",
                                 "--foreground"], stderr=log)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        log.close()
        err = (work / "collector.log").read_text()
        shares = [float(m) for m in re.findall(r"busy ([0-9.]+)%", err)]
        read = sum(int(m) for m in re.findall(r": (\d+) read", err))
        cpu = usage.ru_utime + usage.ru_stime
        print(json.dumps({
            "buses": o.buses, "meters_per_bus": o.meters, "reply_delay_ms": o.delay_ms,
            "exit": os.waitstatus_to_exitcode(status), "readings": read, "wall_s": round(wall, 2),
            "cpu_s": round(cpu, 3), "cpu_ms_per_reading": round(1000 * cpu / max(read, 1), 3),
            "cpu_percent_of_core": round(100 * cpu / wall, 2),
            "peak_rss_mib": round(usage.ru_maxrss / 1024, 1),
            "busy_share_min": min(shares) if shares else None,
            "busy_share_median": statistics.median(shares) if shares else None}))
    finally:
        for p in buses:
            p.terminate()
        for p in buses:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
