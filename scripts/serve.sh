#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs a stable on the default data
# directory until Ctrl+C. Extra arguments go to `hollimar serve`.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
exec ./build/release/cli/hollimar serve "$@"
