#!/usr/bin/env python3
"""Sets two runs of bench/run.sh side by side: one Markdown row per benchmark and figure found
in both, with the change in per cent.

    bench/compare.py BEFORE_DIR AFTER_DIR [BEFORE_DIR2 AFTER_DIR2 ...]

Given several pairs (repeated runs), each cell shows the lowest and highest value seen."""
import json
import sys
from pathlib import Path


def load(folder):
    rows = {}
    for f in sorted(Path(folder).glob("*.json")):
        report = json.loads(f.read_text())
        for b in report.get("benchmarks", []):
            if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                continue
            figures = {"real_time": b["real_time"], "cpu_time": b["cpu_time"]}
            for k, v in b.items():
                if k not in figures and isinstance(v, (int, float)) and k not in (
                        "family_index", "per_family_instance_index", "repetition_index",
                        "threads", "iterations", "repetitions"):
                    figures[k] = v
            rows[(f.stem, b["name"])] = (figures, b.get("time_unit", "ns"))
    return rows


def span(values):
    lo, hi = min(values), max(values)
    fmt = lambda v: f"{v:.4g}"
    return fmt(lo) if lo == hi else f"{fmt(lo)}-{fmt(hi)}"


def main(argv):
    if len(argv) < 2 or len(argv) % 2:
        print(__doc__, file=sys.stderr)
        return 2
    pairs = [(load(argv[i]), load(argv[i + 1])) for i in range(0, len(argv), 2)]
    print("| program | benchmark | figure | before | after | change |")
    print("|---|---|---|---|---|---|")
    for key in sorted(pairs[0][0]):
        if not all(key in b and key in a for b, a in pairs):
            continue
        figures, unit = pairs[0][0][key]
        for fig in figures:
            before = [b[key][0][fig] for b, _ in pairs if fig in b[key][0]]
            after = [a[key][0][fig] for _, a in pairs if fig in a[key][0]]
            if not before or not after:
                continue
            name = fig + (f" ({unit})" if fig in ("real_time", "cpu_time") else "")
            mid_b = sorted(before)[len(before) // 2]
            mid_a = sorted(after)[len(after) // 2]
            change = f"{100 * (mid_a - mid_b) / mid_b:+.0f} %" if mid_b else ""
            print(f"| {key[0]} | {key[1]} | {name} | {span(before)} | {span(after)} | {change} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
