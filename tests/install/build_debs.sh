#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of the source tree (what git tracks, and new
# files it does not ignore), as `dpkg-buildpackage -us -uc -b` does on a fresh clone; the
# packages, .buildinfo and .changes land in OUT_DIR. CI runs it once before the suite and hands
# OUT_DIR to the install test through VELMOR_DEB_DIR.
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
rm -rf "$copy"
echo "build_debs: $(ls "$out"/*.deb | wc -l) packages in $out ($(($(date +%s) - start)) s)"
