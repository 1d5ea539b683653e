#!/usr/bin/env bash
# Builds the package and runs the demonstration against simulated meters.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "(the demonstration comes with the command-line hosts)"
