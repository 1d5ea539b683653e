#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of the source tree (what git tracks, and new
# files it does not ignore), as `dpkg-buildpackage -us -uc -b` does on a fresh clone; the
# packages, .buildinfo and .changes land in OUT_DIR. CI runs it once before the suite and hands
# OUT_DIR to the install test through VELMOR_DEB_DIR.
# OUT_DIR/next then holds the same packages at a later version (a new changelog entry, packaged
# again from the same build), for the upgrade test.
#   build_debs.sh OUT_DIR [SOURCE_DIR]
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)
src=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
copy=$out/velmor
rm -rf "$copy"
mkdir "$copy"
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z -co --exclude-standard | xargs -0 cp --parents -a -t "$copy")
else
  (cd "$src" && tar --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - .) | tar -C "$copy" -xf -
fi
jobs=$(($(nproc) < 6 ? $(nproc) : 6))
start=$(date +%s)
(cd "$copy" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) \
  >"$out/build.log" 2>&1 || { tail -n 60 "$out/build.log"; echo "build_debs: dpkg-buildpackage failed" >&2; exit 1; }
echo "build_debs: $(ls "$out"/*.deb | wc -l) packages in $out ($(($(date +%s) - start)) s)"

version=$(dpkg-parsechangelog -l "$copy/debian/changelog" -S Version)
next=$version+upgrade1
{
  printf 'velmor (%s) unstable; urgency=medium\n\n  * Rebuilt to test upgrades.\n\n' "$next"
  printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$copy/debian/changelog" -S Maintainer)" "$(date -R)"
  cat "$copy/debian/changelog"
} >"$copy/debian/changelog.next"
mv "$copy/debian/changelog.next" "$copy/debian/changelog"
mkdir -p "$out/next"
(cd "$copy" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b -nc) \
  >"$out/next/build.log" 2>&1 || { tail -n 60 "$out/next/build.log"; echo "build_debs: the next version failed" >&2; exit 1; }
mv "$out"/*"_${next}_"*.deb "$out"/velmor_"${next}"_*.changes "$out"/velmor_"${next}"_*.buildinfo "$out/next/"
rm -rf "$copy"
echo "build_debs: version $next in $out/next ($(($(date +%s) - start)) s in all)"
