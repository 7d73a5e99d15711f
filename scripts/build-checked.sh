#!/usr/bin/env bash
# Builds a preset's program as a user gets it, with warnings as errors, and fails when the build
# prints a warning all the same (the linker's, or one a flag lets through). CI runs it for the
# release preset and for the Windows Release program, whose optimiser finds warnings that the
# sanitized test build's -O0 does not.
# build-checked.sh PRESET
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: $0 PRESET}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake --preset "$preset" -DHOLLIMAR_WERROR=ON >/dev/null
status=0
cmake --build --preset "$preset" 2>&1 | tee "$log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "error: the $preset build failed" >&2
  exit "$status"
fi
if grep -qi 'warning:' "$log"; then
  echo "error: the $preset build printed warnings:" >&2
  grep -i 'warning:' "$log" >&2
  exit 1
fi
echo "the $preset build printed no warning"
