#!/usr/bin/env bash
# Installs what is missing, builds the test preset (Debug, AddressSanitizer, UBSan) and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset test
cmake --build --preset test
ctest --preset test --parallel "$(nproc)"
