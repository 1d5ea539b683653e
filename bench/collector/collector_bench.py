#!/usr/bin/env python3
"""velmor-collector reading 50 buses of 20 M-Bus meters each from one process, against simulated
buses (velmor-mbus-slave) on pseudo-terminals: one --once cycle over all meters.

    bench/collector/collector_bench.py [--build build] [--buses 50] [--meters 20] [--delay-ms 100]
    bench/collector/collector_bench.py --paced [--meters 10]     # replies at the line rate

A pseudo-terminal carries bytes at once, so each simulated meter waits --delay-ms before each
reply to stand in for the line time of a real bus (a 250-byte reply takes about 1 s at 2400 Bd).
With --paced the meters instead send each reply a byte every 11 bit times at 2400 Bd, as a real
line delivers it, so the collector receives it byte by byte (the simulators' own CPU is not
counted: only the collector's). Prints one JSON line: readings, the collector's CPU time per
reading and in % of one core over the cycle, its peak resident memory, and each bus's busy share
(time in exchanges over the cycle) as minimum and median; then says on standard error which goals
the run missed and exits with 1 when it missed any: under 5 % of a core (3 % with --paced),
every bus busy over 95 % of the cycle (with --delay-ms, where the reply delay is idle line time
the collector overlaps), every meter read."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FRAME = ROOT / "tests" / "data" / "mbus" / "frames" / "kamstrup_multical_601.hex"


def start_bus(slave, meters, delay, paced, log):
    args = [slave, "--reply-delay", str(delay)] + (["--paced"] if paced else [])
    for a in range(1, meters + 1):
        args += ["--meter", f"{a}:{10000000 + a:08d}:{FRAME}"]
    out = open(log, "w")
    err = open(f"{log}.err", "w+")
    proc = subprocess.Popen(args, stdout=out, stderr=err)
    deadline = time.monotonic() + 10
    while not Path(log).read_text().endswith("\n"):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            err.seek(0)
            raise SystemExit(f"collector_bench: the simulated bus did not start "
                             f"(exit {proc.returncode}): {err.read().strip()}")
        time.sleep(0.01)
    return proc, Path(log).read_text().splitlines()[0]


def missed_goals(result, paced):
    """The goals the run missed, as texts."""
    missed = []
    goal = 3.0 if paced else 5.0
    if result["cpu_percent_of_core"] >= goal:
        missed.append(f"the collector took {result['cpu_percent_of_core']} % of a core "
                      f"(goal: under {goal} %)")
    busy = result["busy_share_min"]
    if not paced and (busy is None or busy <= 95.0):
        missed.append(f"the least busy bus was busy {busy} % of the cycle (goal: over 95 %)")
    expected = result["buses"] * result["meters_per_bus"]
    if result["readings"] != expected:
        missed.append(f"{result['readings']} of {expected} meters read")
    if result["exit"] != 0:
        missed.append(f"the collector exited with {result['exit']}")
    return missed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--buses", type=int, default=50)
    ap.add_argument("--meters", type=int, default=20)
    ap.add_argument("--delay-ms", type=int, default=None)
    ap.add_argument("--reply-timeout", default="1s",
                    help='each bus\'s reply_timeout ("" for the collector\'s default)')
    ap.add_argument("--slave", help="velmor-mbus-slave (default: in the build folder)")
    ap.add_argument("--paced", action="store_true",
                    help="replies a byte every 11 bit times at 2400 Bd instead of a reply delay")
    o = ap.parse_args()
    if o.delay_ms is None:
        o.delay_ms = 0 if o.paced else 100
    build = Path(o.build)
    slave = o.slave or build / "simulators/kolvex_peers/velmor-mbus-slave"
    collector = build / "collector/velmor-collector"
    work = Path(tempfile.mkdtemp(prefix="velmor-collector-bench-"))
    status_out = 0
    buses = []
    try:
        config = '[collector]\nname = "bench"\n[store]\npath = "%s"\n' % (work / "r.db")
        for b in range(o.buses):
            proc, device = start_bus(slave, o.meters, o.delay_ms, o.paced, work / f"bus{b}.log")
            buses.append(proc)
            # A wide byte wait: on a loaded machine a simulated meter's reply can stall longer
            # than the real answer window, which would measure the machine, not the collector.
            config += f'[[bus]]\nname = "b{b}"\nport = "{device}"\nbaud = 2400\n'
            if o.reply_timeout:
                config += f'reply_timeout = "{o.reply_timeout}"\n'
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
        result = {
            "buses": o.buses, "meters_per_bus": o.meters, "reply_delay_ms": o.delay_ms,
            "paced": o.paced,
            "exit": os.waitstatus_to_exitcode(status), "readings": read, "wall_s": round(wall, 2),
            "cpu_s": round(cpu, 3), "cpu_ms_per_reading": round(1000 * cpu / max(read, 1), 3),
            "cpu_percent_of_core": round(100 * cpu / wall, 2),
            "peak_rss_mib": round(usage.ru_maxrss / 1024, 1),
            "busy_share_min": min(shares) if shares else None,
            "busy_share_median": statistics.median(shares) if shares else None}
        print(json.dumps(result))
        missed = missed_goals(result, o.paced)
        for text in missed:
            print(f"collector_bench: goal missed: {text}", file=sys.stderr)
        if missed:
            status_out = 1
    finally:
        for p in buses:
            p.terminate()
        for p in buses:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    return status_out


if __name__ == "__main__":
    sys.exit(main())
