#!/usr/bin/env bash
# The wheel as a user of another Python gets it: a fresh virtualenv without the system's
# packages, an offline pip install, then the package reads a simulated meter and names the
# libraries it loaded (found through VELMOR_LIBRARY_PATH, set by CTest to the build folders).
#   check_wheel.sh PYTHON WHEEL
set -euo pipefail
python=$1
wheel=$2
work=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_wheel: $*" >&2; exit 1; }

"$python" -m venv "$work/venv"
venv_python=$work/venv/bin/python
now() { date +%s.%N; }
t0=$(now)
"$venv_python" -m pip install --quiet --no-index --no-deps "$wheel"
t1=$(now)
cd "$work"  # nothing of the source tree on the path
"$venv_python" -c "import velmor"
t2=$(now)
"$python" -c "print('pip install: %.2f s, import velmor: %.2f s' % ($t1 - $t0, $t2 - $t1))"

"$VELMOR_METER_SIM" --seconds 60 --meter-id VENV0001 </dev/null >"$work/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.05; done
device=$(head -n 1 "$work/sim.out")
[[ $device == /dev/* ]] || fail "the simulator said '$device'"

DEVICE=$device "$venv_python" - <<'PY' || fail "the installed package could not read the meter"
import os
import sys

import velmor

site = os.path.dirname(velmor.__file__)
assert site.startswith(sys.prefix), f"velmor came from {site}, not the virtualenv"
assert os.path.isfile(os.path.join(site, "py.typed")), "py.typed is missing"
paths = velmor.library_paths()
for name, path in paths.items():
    print(f"{name}: {path}")
    assert any(path.startswith(os.path.realpath(d))
               for d in os.environ["VELMOR_LIBRARY_PATH"].split(":")), path
meter = velmor.CreateObject("VelmorIF2.Interface", port=os.environ["DEVICE"])
assert meter.PortInit() == 1, "PortInit failed"
assert meter.GetMeterID() == (1, b"VENV0001"), meter.GetMeterID()
print("read VENV0001 through", paths["VelmorAuto"])
PY
