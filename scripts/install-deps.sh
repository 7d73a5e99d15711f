#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and benchmarking Hollimar needs.
# With --windows also what the Windows cross build and its tests under wine need: the mingw-w64
# compilers (x86-64, and i686 C for the game client's 32-bit stand-in), wine with its 32-bit
# half where this system runs 32-bit programs, GoogleTest's sources and the pinned SQLite
# amalgamation.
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

# Whether the kernel runs 32-bit x86 programs: a tiny i386 program that only exits 0 is tried.
# Some virtual machines' kernels cannot (no IA-32 emulation); wine's 32-bit half would take over
# the `wine` command there and fail on every program.
runs_i386() {
  local probe
  probe=$(mktemp)
  python3 - "$probe" <<'EOF'
import struct, sys
code = bytes([0x31, 0xDB, 0xB8, 1, 0, 0, 0, 0xCD, 0x80])  # xor ebx,ebx; mov eax,1; int 0x80
base, size = 0x08048000, 52 + 32 + len(code)
header = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack(
    "<HHIIIIIHHHHHH", 2, 3, 1, base + 84, 52, 0, 0, 52, 32, 1, 0, 0, 0)
program = struct.pack("<8I", 1, 0, base, base, size, size, 5, 0x1000)
open(sys.argv[1], "wb").write(header + program + code)
EOF
  chmod +x "$probe"
  local status=0
  "$probe" 2>/dev/null || status=1
  rm -f "$probe"
  return $status
}

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 ca-certificates clang-format
)
i386=false
if $windows; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 gcc-mingw-w64-i686-posix)
  # wine starts the game client's 32-bit stand-in with its 32-bit half; without it those tests
  # skip and say why.
  if runs_i386; then
    i386=true
    packages+=(wine32:i386)
  else
    echo "note: this system does not run 32-bit programs: wine32 is left out, and the tests" \
      "that start the game client's 32-bit stand-in skip" >&2
  fi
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

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
# wine32 is an i386 package: the architecture comes first (the update below then lists it).
if $windows && $i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture" >&2
  $SUDO dpkg --add-architecture i386
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if $windows; then
  ./scripts/fetch-sqlite.sh
fi
