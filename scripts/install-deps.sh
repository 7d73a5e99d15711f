#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and benchmarking Hollimar needs.
# With --windows also what the Windows cross build and its tests under wine need: the mingw-w64
# compiler, wine, GoogleTest's sources and the pinned SQLite amalgamation.
# Idempotent: does nothing when all packages are already present.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=false
for arg in "$@"; do
  case "$arg" in
    --windows) windows=true ;;
    *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 ca-certificates clang-format
)
if $windows; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64)
  # npm fetches the SQLite amalgamation; a Node.js installed otherwise brings its own.
  if ! command -v npm >/dev/null; then
    packages+=(npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "installing: ${missing[*]}" >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if $windows; then
  ./scripts/fetch-sqlite.sh
fi
