#!/usr/bin/env bash
# Builds the Windows program (x86-64, Release, linked statically: no DLL beside it) with the
# mingw-w64 cross compiler, installing what is missing first, and prints the path of
# hollimar.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --windows >&2
cmake --preset windows >&2
cmake --build --preset windows >&2
echo "$PWD/build/windows/cli/hollimar.exe"
