#!/usr/bin/env bash
# The Debian packages: cpack builds them from the build folder into a temporary folder; their
# names, files, dependencies and the libraries' sonames are checked.
#   check_debs.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "check_debs: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack failed"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")

deb() { ls "$out"/"$1"_*.deb 2>/dev/null | head -n 1; }
has() {  # has PACKAGE PATH...
  local list
  list=$(dpkg-deb -c "$(deb "$1")" | awk '{print $6}')
  shift
  for path in "$@"; do grep -qx "\./$path" <<<"$list" || fail "$path is not in the package"; done
}
depends() { dpkg-deb -f "$(deb "$1")" Depends; }

for p in libvelmor1 libvelmor-dev velmor-tools libvelmor1-gtk; do
  [[ -n $(deb $p) ]] || fail "no package $p (built: $(ls "$out"/*.deb))"
  echo "== $p: $(dpkg-deb -f "$(deb $p)" Version) depends on $(depends $p)"
done

has libvelmor1 usr/lib/libVelmorIF2.so.1 usr/lib/libVelmorIF.so.1 usr/lib/libKolvex.so.1 \
  usr/lib/libKolvex.so usr/lib/libVelmorAuto.so.1 usr/lib/libVelmorDecode.so.1 \
  usr/share/velmor/classes.conf
depends libvelmor1 | grep -q 'libc6' || fail "libvelmor1: no libc6 dependency from shlibdeps"
depends libvelmor1 | grep -q 'libstdc++6' || fail "libvelmor1: no libstdc++6 dependency"
for lib in VelmorIF2 VelmorIF Kolvex VelmorAuto VelmorDecode; do
  dpkg-deb -I "$(deb libvelmor1)" shlibs | grep -q "^lib$lib 1 libvelmor1 (>= $version)" ||
    fail "libvelmor1: no shlibs entry for lib$lib"
done
# GTK stays out of the runtime package; the desktop window comes with its own.
! depends libvelmor1 | grep -q gtk || fail "libvelmor1 depends on GTK"
has libvelmor1-gtk usr/lib/libVelmorWindowGtk.so
depends libvelmor1-gtk | grep -q 'libgtk-3-0' || fail "libvelmor1-gtk: no GTK dependency"

has libvelmor-dev usr/include/velmor/velmorif/Interface.hpp usr/include/velmor/Kolvex.h \
  usr/include/velmor/velmorif/legacy/Interface.hpp usr/lib/cmake/Velmor/VelmorConfig.cmake \
  usr/lib/pkgconfig/velmorif2.pc usr/lib/pkgconfig/kolvex.pc usr/lib/pkgconfig/velmorauto.pc \
  usr/lib/libVelmorIF2.so usr/include/velmor/VelmorAuto.h usr/include/velmor/VelmorDecode.h \
  usr/include/velmor/velmordecode/mbus.hpp usr/include/velmor/velmordecode/iec62056.hpp \
  usr/lib/pkgconfig/velmordecode.pc usr/lib/libVelmorDecode.so
depends libvelmor-dev | grep -q "libvelmor1 (= $version)" || fail "libvelmor-dev: dependency"

tools=(velmorif-cli kolvex-cli kolvex-read velmor-meter-sim velmor-mbus-slave velmor-zvei-meter velmor-register)
for tool in "${tools[@]}"; do has velmor-tools "usr/bin/$tool" "usr/share/man/man1/$tool.1.gz"; done
has velmor-tools usr/lib/python3/dist-packages/velmor/__init__.py \
  usr/lib/python3/dist-packages/velmor/_installed.py
depends velmor-tools | grep -q "libvelmor1 (= $version)" || fail "velmor-tools: dependency"
depends velmor-tools | grep -q 'libc6' || fail "velmor-tools: no dependencies from shlibdeps"

mkdir "$out/root"
dpkg-deb -x "$(deb libvelmor1)" "$out/root"
for lib in VelmorIF2 VelmorIF Kolvex VelmorAuto VelmorDecode; do
  soname=$(objdump -p "$out/root/usr/lib/lib$lib.so.1" | awk '$1 == "SONAME" {print $2}')
  [[ $soname == lib$lib.so.1 ]] || fail "lib$lib: soname '$soname'"
done
# Internal headers and static parts never ship.
! dpkg-deb -c "$(deb libvelmor-dev)" | grep -Eq 'serial_device\.hpp|members\.hpp|\.a$' ||
  fail "libvelmor-dev ships internal files"
# Under /usr the tools need no run path, and Debian's policy wants none.
dpkg-deb -x "$(deb velmor-tools)" "$out/root"
for tool in velmorif-cli kolvex-cli velmor-meter-sim velmor-mbus-slave velmor-zvei-meter velmor-register; do
  ! readelf -d "$out/root/usr/bin/$tool" | grep -Eq 'R(UN)?PATH' || fail "$tool has a run path"
done
echo "Debian packages: all checks passed"
