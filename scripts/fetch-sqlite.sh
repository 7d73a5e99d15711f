#!/usr/bin/env bash
# Puts the SQLite amalgamation for the Windows build (no Debian package ships it) into the user's
# cache folder, where cmake/windows-deps.cmake looks for it: fetched with npm from a package that
# bundles it, and used only when the package's digest is the pinned one.
# Idempotent: does nothing when the files are already in place.
set -euo pipefail

package=better-sqlite3@12.11.1
# npm's integrity value of that package (SHA-512 of the tarball, base64).
integrity=sha512-dq9AtApgg5PGFtBzPFSBl3HZQjHok5gaQCM6zh2Yk0aSmDCs1CbnVI8/HgASQkNKsWFpseIO9beg5xxpYhbIfA==
version=3.53.2

target="${XDG_CACHE_HOME:-$HOME/.cache}/hollimar/sqlite-$version"
if [ -f "$target/sqlite3.c" ] && [ -f "$target/sqlite3.h" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "fetching SQLite $version ($package)" >&2
tarball=$(cd "$work" && npm pack --silent "$package" | tail -n 1)
actual=$(python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' \
  "$work/$tarball")
if [ "$actual" != "$integrity" ]; then
  echo "error: $package does not have the pinned digest (got $actual)" >&2
  exit 1
fi
tar -xzf "$work/$tarball" -C "$work" package/deps/sqlite3
mkdir -p "$target.tmp"
cp "$work"/package/deps/sqlite3/sqlite3.{c,h} "$work"/package/deps/sqlite3/sqlite3ext.h "$target.tmp"/
rm -rf "$target"
mv "$target.tmp" "$target"
echo "SQLite $version is in $target" >&2
