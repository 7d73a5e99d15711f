#!/usr/bin/env bash
# Builds the tsan preset (ThreadSanitizer, -O1) and runs, under it, the test programs of the
# async kit and the HTTP server (base), of the engine and the host's relays (server) and of the
# friend's relay (link). A race report ends its test program and fails its test; reports inside
# a library that are not ours to fix are suppressed in scripts/tsan.supp, each with its reason.
# Not part of CI: the build alone takes longer than the rest of CI together on two CPUs.
#   bash scripts/test-tsan.sh [ctest arguments...]   e.g. --repeat until-fail:5
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset tsan
cmake --build --preset tsan --target hollimar hollimar_base_tests hollimar_server_tests \
  hollimar_link_tests hollimar_fake_cloudflared
ctest --preset tsan --parallel "$(nproc)" \
  -R '^(hollimar_base_tests|hollimar_server_tests|hollimar_link_tests)(\.[0-9]+)?$' "$@"
