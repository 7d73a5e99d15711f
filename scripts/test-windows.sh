#!/usr/bin/env bash
# The Windows leg of CI: builds the windows-test preset (mingw-w64, Release flags) and runs every
# Windows test program under wine, then builds the Release program as players get it (no warning,
# no debug section; the compiler cache holds every object of it from the test tree) and
# smoke-tests it under wine: the DLLs it imports, its version, and a stable with the self-test
# client logging in from a second wine process, on free loopback ports.
# Every step has a time limit: a step past it ends the leg with an error naming it, and what the
# leg started is stopped.
# The parallel build and test jobs follow CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL
# when set (the machine's CPU count otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --windows

jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
export WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all

# Every 64-bit Windows program of this leg runs under wine's 64-bit loader. Where wine's 32-bit
# half is installed, plain `wine` is the 32-bit loader, which starts a 64-bit program in a second
# process: a signal sent to `wine` then never reaches the program, and a wait on it never ends.
# Debian keeps `wine64` in wine's library folder, not on PATH.
wine64=""
for candidate in "$(command -v wine64 || true)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine64=$candidate; break; fi
done
if [ -z "$wine64" ]; then
  wine64=$(command -v wine || true)
  [ -n "$wine64" ] || { echo "error: wine is not installed" >&2; exit 1; }
  echo "note: no 64-bit wine loader found; running the Windows programs with $wine64" >&2
fi
echo "the Windows programs run under $wine64"

# Runs a step with a bound: past SECONDS it is stopped and the leg ends with an error naming it.
# bounded SECONDS STEP COMMAND...
bounded() {
  local seconds=$1 step=$2 status=0
  shift 2
  timeout --kill-after=10 "$seconds" "$@" || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "error: $step did not end within ${seconds} s" >&2
  fi
  return "$status"
}
# A prefix made before wine's 32-bit half was installed (or removed) lacks (or keeps) its 32-bit
# system folder: it is made afresh when that changed.
wine32=no
if dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'; then
  wine32=yes
fi
if [ "$(cat "$WINEPREFIX/.hollimar-wine32" 2>/dev/null)" != "$wine32" ]; then
  # A server still running for the old prefix would outlive it, unused.
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"

# The wine server and the prefix come up before any test program runs: started by the first
# program instead, wine's own service processes would inherit its pipes and ctest would wait on
# them after every program. A server already running for this prefix (one left from an earlier
# run) serves as well: wineserver then ends with 2, finding the prefix's lock taken. Either way
# the server is stopped at the end.
stop_wine() { timeout 30 wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
started=0
timeout 60 wineserver -p >/dev/null 2>&1 || started=$?
if [ "$started" -ne 0 ] && [ "$started" -ne 2 ]; then
  echo "error: the wine server did not start (wineserver exited with $started)" >&2
  exit 1
fi
bounded 300 "making the wine prefix (wineboot -i)" wineboot -i >/dev/null 2>&1
echo "$wine32" >"$WINEPREFIX/.hollimar-wine32"

cmake --preset windows-test -DHOLLIMAR_WINE="$wine64"
cmake --build --preset windows-test

# Asio makes its internal threads POSIX or Windows threads depending on what a file included
# first. A program holding both kinds joins one kind as the other and leaves threads running on
# freed memory; CMakeLists.txt settles the kind for every file, and this keeps it settled.
for program in $(find build/windows-test -name '*.exe' -not -path '*/CMakeFiles/*'); do
  kinds=$(x86_64-w64-mingw32-nm "$program" |
    { grep -oE 'asio6detail(10win|12posix)_thread' || true; } | sort -u | wc -l)
  if [ "$kinds" -gt 1 ]; then
    echo "error: $program holds both of Asio's thread kinds" >&2
    exit 1
  fi
done

# ctest stops a test program past its own time limit (300 s, CMakePresets.json); this bounds the
# whole run as well.
bounded 2400 "the Windows test programs (ctest)" ctest --preset windows-test --parallel "$jobs"

# The program players get: the Release build, with warnings as errors, stripped.
bash scripts/build-checked.sh windows
exe="$PWD/build/windows/cli/hollimar.exe"
echo "smoke test: hollimar.exe is stripped ($(stat -c %s "$exe") bytes)"
if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_'; then
  echo "error: hollimar.exe carries debug sections" >&2
  exit 1
fi

echo "smoke test: the DLLs hollimar.exe imports"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
echo "$dlls"
if grep -qiE '^(libstdc|libgcc|libwinpthread)' <<<"$dlls"; then
  echo "error: hollimar.exe needs a compiler runtime DLL beside it" >&2
  exit 1
fi

# A free TCP and UDP port pair on loopback, chosen by the system.
free_port() {
  python3 -c 'import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

echo "smoke test: hollimar.exe -V"
version=$(bounded 60 "hollimar.exe -V" "$wine64" "$exe" -V | tr -d '\r')
echo "$version"
[[ "$version" == hollimar\ * ]] || { echo "error: unexpected version text" >&2; exit 1; }

echo "smoke test: serve and probe on loopback"
smoke=$(mktemp -d)
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ]; then kill -KILL "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$smoke"
  stop_wine
}
# Waits at most SECONDS for the background process PID to end and returns its exit code; past
# that it is killed and the leg ends with an error naming STEP.
# wait_bounded PID SECONDS STEP
wait_bounded() {
  local pid=$1 seconds=$2 step=$3
  for _ in $(seq 1 $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "error: $step did not end within ${seconds} s" >&2
    ps -o pid,ppid,cmd --ppid "$pid" -p "$pid" >&2 || true
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 124
  fi
  local status=0
  wait "$pid" || status=$?
  return "$status"
}
trap cleanup EXIT
udp=$(free_port udp)
http=$(free_port tcp)
"$wine64" "$exe" --data-dir "$smoke/data" serve --udp-port "$udp" --http-port "$http" \
  >"$smoke/serve.out" 2>"$smoke/serve.err" </dev/null &
serve_pid=$!
for _ in $(seq 1 300); do
  if grep -q "press Ctrl+C to stop" "$smoke/serve.out" "$smoke/serve.err" 2>/dev/null; then
    break
  fi
  if ! kill -0 "$serve_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! bounded 120 "the self-test client (probe)" "$wine64" "$exe" --data-dir "$smoke/data" probe \
  --udp-port "$udp" --http-port "$http" >"$smoke/probe.out" 2>&1; then
  cat "$smoke/serve.out" "$smoke/serve.err" "$smoke/probe.out" >&2
  echo "error: the self-test client failed against the Windows stable" >&2
  exit 1
fi
tr -d '\r' <"$smoke/probe.out"
grep -q "spawned\|server reachable" "$smoke/probe.out" ||
  { echo "error: the self-test client did not log in" >&2; exit 1; }
# The database commands on the same data folder, while the stable runs.
bounded 60 "launchline" "$wine64" "$exe" --data-dir "$smoke/data" launchline --user selftest |
  tr -d '\r' |
  grep -q "PXStudioRuntimeMMO.exe" || { echo "error: launchline printed no launch line" >&2; exit 1; }
bounded 60 "accounts" "$wine64" "$exe" --data-dir "$smoke/data" accounts | tr -d '\r' |
  grep -q "selftest" ||
  { echo "error: accounts does not list the self-test account" >&2; exit 1; }
bounded 60 "reset-character" "$wine64" "$exe" --data-dir "$smoke/data" reset-character \
  --user selftest >/dev/null
# The signal reaches hollimar.exe itself: under the 64-bit loader the process started here is the
# program, not a launcher that hands it on.
kill -INT "$serve_pid"
stopped=0
wait_bounded "$serve_pid" 60 "the Windows stable's stop after Ctrl+C" || stopped=$?
serve_pid=""
if [ "$stopped" -ne 0 ]; then
  cat "$smoke/serve.out" "$smoke/serve.err" >&2
  echo "error: the Windows stable did not stop cleanly (exit code $stopped)" >&2
  exit 1
fi
grep -q "peer input dropped" "$smoke/data/logs/server.log" ||
  { echo "error: the Windows stable wrote no stop records" >&2; exit 1; }

# Without --data-dir the data folder is LocalAppData's, inside the wine prefix.
local_data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Hollimar"
rm -rf "$local_data"
bounded 60 "accounts on LocalAppData" "$wine64" "$exe" accounts >/dev/null
[ -f "$local_data/logs/server.log" ] ||
  { echo "error: no log file in $local_data" >&2; exit 1; }
echo "the Windows leg passed"
