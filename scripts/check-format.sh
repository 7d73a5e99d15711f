#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it. The files are
# checked by as many clang-format processes as there are CPUs, twenty files each.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 -P "$(nproc)" -n 20 clang-format --dry-run -Werror
