#!/usr/bin/env bash
# Runs every Google Benchmark program of a build and keeps each one's JSON report, so that two
# builds (before and after a change) can be set side by side with bench/compare.py.
#
#   bench/run.sh [--build DIR] [--out DIR] [NAME...]    # NAME: e.g. receive_bench
#
# The collector, drain, store and scan benchmarks take arguments of their own and are run by hand
# (see their files). Run on a quiet machine: the figures are CPU and wall times.
set -euo pipefail
build=build
out=bench-results
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
programs=(automation/automation_bench decode/decode_bench kolvex/kolvex_bench
          network/network_bench network/network_flood_bench network/network_oneshot_bench
          platform/platform_bench receive/receive_bench velmorif/velmorif_bench
          velmorif_legacy/velmorif_legacy_bench velmorif_window/velmorif_window_bench)
mkdir -p "$out"
status=0
for p in "${programs[@]}"; do
  name=$(basename "$p")
  if [[ $# -gt 0 && ! " $* " =~ " $name " ]]; then continue; fi
  exe="$build/bench/$p"
  if [[ ! -x "$exe" ]]; then
    echo "run.sh: $name: not built in $build (skipped)" >&2
    continue
  fi
  echo "== $name" >&2
  if ! "$exe" --benchmark_format=console --benchmark_out="$out/$name.json" \
       --benchmark_out_format=json >&2; then
    echo "run.sh: $name failed" >&2
    status=1
  fi
done
exit "$status"
