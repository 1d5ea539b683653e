#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a fixed time.
#   bash fuzz/run.sh                     every target for FUZZ_SECONDS (default 300) each
#   bash fuzz/run.sh --ci                every target for 6 s (about a minute in all)
#   bash fuzz/run.sh kolvex_hex_fuzz ... only the targets named
# Each target starts from fuzz/corpus/<target>/ (read only) and keeps what it finds in
# build-fuzz/corpus/<target>/. A crash stops the script; its input is saved in
# build-fuzz/crashes/: fix the fault, add a unit test, and add the input to fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-300}
if [[ "${1:-}" == "--ci" ]]; then
  seconds=6
  shift
fi
bash tools/install-deps.sh
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMOR_FUZZ=ON -DBUILD_TESTING=OFF -DVELMOR_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

mkdir -p "$build/crashes" "$build/logs"
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "fuzz/corpus/$t"
  rm -f "$build/crashes/$t-"*
  # Bounded: total time, time and memory per input; one process (the machine is shared).
  status=0
  "$build/fuzz/$t" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" \
    >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$t: ${runs:-?} runs in ${seconds} s, exit $status"
  if ((status != 0)) || ls "$build/crashes/$t-"* >/dev/null 2>&1; then
    tail -n 60 "$log" >&2
    echo "!! $t found a fault; its input is in $build/crashes/ (whole log: $log)" >&2
    exit 1
  fi
done
