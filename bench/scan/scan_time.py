#!/usr/bin/env python3
"""Time of a primary-address scan of 0..250 with three meters on the simulated bus, against the
least a scan can take: one answer window (330 bit times + 50 ms) at each silent address.

    bench/scan/scan_time.py [--build build] [--baud 2400]
    cmake --build build --target scan_time_bench      # the same with the programs just built

Runs about 50 s at 2400 Bd. Prints one JSON line: elapsed, minimum, the ratio and what was
found."""
import argparse
import json
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FRAMES = ROOT / "tests" / "data" / "mbus" / "frames"
METERS = [(3, "12345678", "kamstrup_multical_601.hex"), (120, "12349999", "EDC.hex"),
          (250, "12340000", "kamstrup_multical_601.hex")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--baud", type=int, default=2400)
    ap.add_argument("--cli", help="kolvex-cli (default: in the build folder)")
    ap.add_argument("--slave", help="velmor-mbus-slave (default: in the build folder)")
    opts = ap.parse_args()
    build = Path(opts.build)
    cli = opts.cli or build / "tools/kolvex_cli/kolvex-cli"
    slave = opts.slave or build / "simulators/kolvex_peers/velmor-mbus-slave"
    args = []
    for address, ident, frame in METERS:
        args += ["--meter", f"{address}:{ident}:{FRAMES / frame}"]
    # The bus's frame log goes to a file, so a long scan never blocks it on a full pipe.
    log = tempfile.NamedTemporaryFile("w", prefix="scan_time_bus", suffix=".log")
    err = tempfile.TemporaryFile("w+")
    bus = subprocess.Popen([slave, *args], stdout=log, stderr=err)
    try:
        deadline = time.monotonic() + 10
        while not Path(log.name).read_text().endswith("\n"):
            if bus.poll() is not None or time.monotonic() > deadline:
                bus.kill()
                bus.wait()
                err.seek(0)
                raise SystemExit(f"scan_time: the simulated bus did not start (exit {bus.returncode}): "
                                 f"{err.read().strip()}")
            time.sleep(0.01)
        device = Path(log.name).read_text().splitlines()[0]
        start = time.monotonic()
        r = subprocess.run([cli, "--port", device, "--baud",
                            str(opts.baud), "--json", "scan"], capture_output=True, text=True,
                           check=True)
        elapsed = time.monotonic() - start
    finally:
        bus.terminate()
        bus.wait()
        log.close()
    doc = json.loads(r.stdout)
    window = 330 / opts.baud + 0.050
    minimum = (251 - len(METERS)) * window
    print(json.dumps({"baud": opts.baud, "addresses": 251, "meters_found": len(doc["meters"]),
                      "elapsed_s": round(elapsed, 2), "minimum_s": round(minimum, 2),
                      "ratio": round(elapsed / minimum, 3),
                      "reply_timeout_ms": doc["reply_timeout_ms"]}))


if __name__ == "__main__":
    main()
