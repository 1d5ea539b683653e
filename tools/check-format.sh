#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what .clang-format makes of it; lists them.
#   bash tools/check-format.sh        check
#   bash tools/check-format.sh --fix  reformat in place
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
