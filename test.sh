#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds everything and runs the whole test suite.
#   bash test.sh              normal build in build/
#   bash test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-san/
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh

build=build
flags=(-DVELMOR_WERROR=ON)
if [[ "${1:-}" == "--sanitize" ]]; then
  build=build-san
  flags+=(-DVELMOR_SANITIZE=ON -DVELMOR_BENCH=OFF)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
