#!/usr/bin/env bash
# The demonstration: builds the package, starts simulated meters on pseudo-terminals and reads
# them through the three libraries, as host programs in C++, C and Python would. No hardware.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh
# The same folder and flags as test.sh, so the suite afterwards rebuilds nothing.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target \
  VelmorIF2 VelmorIF Kolvex velmorif-cli kolvex-cli velmor-meter-sim mbus_slave zvei_meter

tools=build/tools
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# An interruption ends the script through its EXIT trap, which stops the meters.
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a simulated meter in the background of this shell (so its pid is kept for the
# clean-up; a command substitution would record it in a subshell).
start() {
  local name=$1; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
}

# Echoes the device path a started meter prints first.
device_of() {
  local name=$1
  for _ in $(seq 100); do
    [[ -s "$work/$name.out" ]] && { head -n 1 "$work/$name.out"; return; }
    sleep 0.05
  done
  echo "demo: $name did not start: $(cat "$work/$name.err")" >&2
  exit 1
}

# The trace texts are Windows-1252; show them in the terminal's UTF-8.
show_cp1252() { iconv -f WINDOWS-1252 -t UTF-8 "$1" 2>/dev/null || cat "$1"; }

start register "$tools/meter_register/velmor-meter-sim" --meter-id 12345678 \
  --factory-id VM-DEMO-01 --text "Demo meter" --unit 0 --angle 1234
start mbus "$tools/kolvex_peers/mbus_slave" --address 1 --ci 72 \
  --data "78 56 34 12 A7 32 01 04 02 00 00 00 0C 13 89 04 00 00 0B 3B 00 00 00"
start zvei "$tools/kolvex_peers/zvei_meter" --rate-letter C
export COM1 COM2 COM3
COM1=$(device_of register)
COM2=$(device_of mbus)
COM3=$(device_of zvei)

echo
echo "== Meter register on port 1 ($COM1), read with libVelmorIF2 (velmorif-cli) =="
"$tools/velmorif_cli/velmorif-cli" --port 1 info set-clock now clock \
  nowa-start nowa-read nowa-stop angle --trace

echo
echo "== The same register with the legacy edition, libVelmorIF.so (velmorif-cli --legacy) =="
"$tools/velmorif_cli/velmorif-cli" --port 1 --legacy version meter-id clock --trace

echo
echo "== M-Bus slave on port 2 ($COM2), read with libKolvex from C (kolvex-cli) =="
KOLVEX_DEBUG_OUTPUT="$work/trace.txt" "$tools/kolvex_cli/kolvex-cli" --port 2 --address 1 \
  --mode 0x22 normalize request send 0x51 0F00
echo "-- trace of the link library --"
show_cp1252 "$work/trace.txt"

echo
echo "== The same slave from Python (ctypes) =="
python3 tools/python/kolvex_read.py --lib build/kolvex/libKolvex.so --port 2 --address 1

echo
echo "== ZVEI meter on port 3 ($COM3): sign-on and read-out at 300 baud, switching to 2400 =="
"$tools/kolvex_cli/kolvex-cli" --port 3 --baud 300 --mode 0x06 zvei "/?!"
echo
echo "Demonstration finished."
