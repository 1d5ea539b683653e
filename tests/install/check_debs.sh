#!/usr/bin/env bash
# The Debian packages: cpack builds them from the build folder into a temporary folder; their
# names, files, dependencies and the libraries' sonames are checked, lintian finds nothing to
# report (errors or warnings; overrides carry their reasons in cmake/debian/), and, run as root,
# they install, work, and leave nothing behind when purged.
#   check_debs.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "check_debs: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack failed"; }
upstream=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
version=$upstream-$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=usr/lib/$triplet
packages=(libvelmor1 libvelmor-dev velmor-tools python3-velmor libvelmor1-gtk)

deb() { ls "$out"/"$1"_*.deb 2>/dev/null | head -n 1; }
has() {  # has PACKAGE PATH...
  local list
  list=$(dpkg-deb -c "$(deb "$1")" | awk '{print $6}')
  shift
  for path in "$@"; do grep -qx "\./$path" <<<"$list" || fail "$path is not in the package"; done
}
depends() { dpkg-deb -f "$(deb "$1")" Depends; }

for p in "${packages[@]}"; do
  [[ -n $(deb $p) ]] || fail "no package $p (built: $(ls "$out"/*.deb))"
  echo "== $p: $(dpkg-deb -f "$(deb $p)" Version) depends on $(depends $p)"
done

has libvelmor1 $libdir/libVelmorIF2.so.1 $libdir/libVelmorIF.so.1 $libdir/libKolvex.so.1 \
  $libdir/libKolvex.so $libdir/libVelmorAuto.so.1 $libdir/libVelmorDecode.so.1 \
  usr/share/velmor/classes.conf
depends libvelmor1 | grep -q 'libc6' || fail "libvelmor1: no libc6 dependency from shlibdeps"
depends libvelmor1 | grep -q 'libstdc++6' || fail "libvelmor1: no libstdc++6 dependency"
for lib in VelmorIF2 VelmorIF Kolvex VelmorAuto VelmorDecode; do
  dpkg-deb -I "$(deb libvelmor1)" shlibs | grep -q "^lib$lib 1 libvelmor1 (>= $version)" ||
    fail "libvelmor1: no shlibs entry for lib$lib"
done
# GTK stays out of the runtime package; the desktop window comes with its own.
! depends libvelmor1 | grep -q gtk || fail "libvelmor1 depends on GTK"
has libvelmor1-gtk $libdir/velmor/libVelmorWindowGtk.so
depends libvelmor1-gtk | grep -q 'libgtk-3-0' || fail "libvelmor1-gtk: no GTK dependency"

has libvelmor-dev usr/include/velmor/velmorif/Interface.hpp usr/include/velmor/Kolvex.h \
  usr/include/velmor/velmorif/legacy/Interface.hpp $libdir/cmake/Velmor/VelmorConfig.cmake \
  $libdir/pkgconfig/velmorif2.pc $libdir/pkgconfig/kolvex.pc $libdir/pkgconfig/velmorauto.pc \
  $libdir/libVelmorIF2.so usr/include/velmor/VelmorAuto.h usr/include/velmor/VelmorDecode.h \
  usr/include/velmor/velmordecode/mbus.hpp usr/include/velmor/velmordecode/iec62056.hpp \
  $libdir/pkgconfig/velmordecode.pc $libdir/libVelmorDecode.so
depends libvelmor-dev | grep -q "libvelmor1 (= $version)" || fail "libvelmor-dev: dependency"

tools=(velmorif-cli kolvex-cli kolvex-read velmor-meter-sim velmor-mbus-slave velmor-zvei-meter velmor-register
  velmor-collector)
for tool in "${tools[@]}"; do has velmor-tools "usr/bin/$tool" "usr/share/man/man1/$tool.1.gz"; done
has velmor-tools usr/lib/systemd/system/velmor-collector.service \
  usr/share/doc/velmor-tools/examples/collector.toml
has python3-velmor usr/lib/python3/dist-packages/velmor/__init__.py \
  usr/lib/python3/dist-packages/velmor/_installed.py
! dpkg-deb -c "$(deb python3-velmor)" | grep -q '__pycache__\|\.pyc$' || fail "python3-velmor ships compiled files"
depends python3-velmor | grep -q "libvelmor1 (= $version)" || fail "python3-velmor: dependency"
depends velmor-tools | grep -q "libvelmor1 (= $version)" || fail "velmor-tools: dependency"
depends velmor-tools | grep -q "python3-velmor (= $version)" || fail "velmor-tools: no python3-velmor"
depends velmor-tools | grep -q 'libc6' || fail "velmor-tools: no dependencies from shlibdeps"

mkdir "$out/root"
dpkg-deb -x "$(deb libvelmor1)" "$out/root"
for lib in VelmorIF2 VelmorIF Kolvex VelmorAuto VelmorDecode; do
  soname=$(objdump -p "$out/root/$libdir/lib$lib.so.1" | awk '$1 == "SONAME" {print $2}')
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

# The libraries' package: co-installable across architectures, the linker cache updated by the
# ldconfig trigger rather than by maintainer scripts.
for p in libvelmor1 libvelmor1-gtk; do
  [[ $(dpkg-deb -f "$(deb $p)" Multi-Arch) == same ]] || fail "$p: not Multi-Arch: same"
done
dpkg-deb -I "$(deb libvelmor1)" triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "libvelmor1: no ldconfig trigger"
for script in postinst postrm; do
  ! dpkg-deb -I "$(deb libvelmor1)" $script >/dev/null 2>&1 || fail "libvelmor1 has a $script"
done
# Shipped code is hardened: immediate binding everywhere it is linked by us.
for f in "$out/root/$libdir"/lib*.so.1 "$out/root/usr/bin/velmorif-cli"; do
  readelf -d "$f" | grep -q 'BIND_NOW\|FLAGS.*NOW' || fail "${f#"$out/root/"}: not linked with -z now"
done

echo "== lintian"
# Errors and warnings fail; informational tags are shown for the record. (--show-overrides
# would make lintian 2.116 fail on overridden tags too.)
lintian --display-info --tag-display-limit 0 --fail-on error,warning \
  "$out"/*.deb | tee "$out/lintian.log" || fail "lintian reports errors or warnings"

echo "== install, use and purge (as root)"
if [[ $(id -u) -ne 0 ]]; then
  echo "check_debs: not root, the packages are not installed"
else
  # Other build folders may run this test at the same time: one installation at a time, and
  # never over packages that someone else installed.
  exec 9>/tmp/velmor-check-debs.lock
  flock 9
  if dpkg-query -W -f '${Status}\n' "${packages[@]}" 2>/dev/null | grep -q 'installed'; then
    fail "the Velmor packages are installed on this machine already; purge them first"
  fi
  ours() { find /usr /etc /var/lib/dpkg/info \( -iname '*velmor*' -o -iname '*kolvex*' \) -print 2>/dev/null | sort; }
  ours >"$out/before"
  purge() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=300 "${packages[@]}" >"$out/purge.log" 2>&1; }
  trap 'purge || true; rm -rf "$out"' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "$out"/*.deb >"$out/apt.log" 2>&1 || { cat "$out/apt.log"; fail "apt-get install"; }
  [[ -n $(find /usr/lib/python3/dist-packages/velmor -name '*.pyc') ]] ||
    fail "python3-velmor: not byte-compiled on installation"
  /usr/bin/python3 -c 'import velmor.mbus' || fail "the system's python3 does not import velmor"
  for tool in velmorif-cli kolvex-cli velmor-mbus-slave velmor-zvei-meter velmor-meter-sim; do
    "/usr/bin/$tool" --version >/dev/null || fail "$tool --version from the package"
  done
  cache=$(ldconfig -p)
  grep -q "libKolvex.so.1 .*=> .*/lib/$triplet/libKolvex.so.1$" <<<"$cache" ||
    fail "libKolvex.so.1 is not in the linker cache after installation"
  # A C host built as a user builds it creates both classes, with the loader found as the
  # linker finds it (the cache names /lib/<triplet> first on a merged /usr) and through
  # /lib/<triplet> by name where that is the installed folder.
  # shellcheck disable=SC2046
  gcc -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/../automation/c_host.c" -o "$out/auto_host" \
    $(pkg-config --cflags --libs velmorauto) || fail "the C host does not build"
  ldd "$out/auto_host" | grep 'libVelmorAuto' || fail "the C host does not link the loader"
  dirs=("")
  named=/usr/lib/$triplet
  if [[ /lib/$triplet -ef /usr/lib/$triplet ]]; then
    named=/lib/$triplet
    dirs+=("$named")
  fi
  for dir in "${dirs[@]}"; do
    host=$(env -u VELMOR_CLASSES LD_LIBRARY_PATH="$dir" "$out/auto_host" 2>&1) ||
      fail "the C host (loader from ${dir:-the linker cache}): $host"
    for class in "VelmorIF2 1.0: 49 members" "VelmorIF 1.0: 45 members"; do
      grep -q "$class" <<<"$host" || fail "the C host (loader from ${dir:-the linker cache}) printed: $host"
    done
  done
  # A host's registration goes into the drop-in folder: no file of a package changes. It names
  # the soname's file, which an upgrade keeps, in the installed folder.
  velmor-register "$named/libVelmorIF.so" >/dev/null || fail "velmor-register"
  grep -qx "VelmorIF.Interface [0-9A-F-]* /usr/lib/$triplet/libVelmorIF.so.1" \
    /etc/velmor/classes.d/velmorif.interface.conf ||
    fail "velmor-register wrote: $(cat /etc/velmor/classes.d/velmorif.interface.conf 2>&1)"
  dpkg --verify "${packages[@]}" || fail "dpkg --verify reports changes after velmor-register"
  velmor-register --unregister "/usr/lib/$triplet/libVelmorIF.so.1" || fail "velmor-register --unregister"
  purge || { cat "$out/purge.log"; fail "apt-get purge"; }
  trap 'rm -rf "$out"' EXIT
  ours >"$out/after"
  diff "$out/before" "$out/after" || fail "purge left the files above behind"
fi
echo "Debian packages: all checks passed"
