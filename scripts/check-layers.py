#!/usr/bin/env python3
"""Fails when an #include runs against the layer order of the source folders, or system code
stands outside the places the rule for system code gives it.

Layers, top to bottom (an include may stay in its layer or go down, never up):
  cli
  link, client, server/start
  server/http, server/world
  server/net, server/db, server/gamedata
  proto
  platform, base
Besides:
  - nothing includes from cli/ except cli/ itself;
  - the client and link libraries (client/ and link/ outside their tests) include only proto,
    platform and base: the friend side never needs the stable;
  - code in a tests/ folder has the layer of the folder it tests and may also include
    tests/support; only test code includes from a tests/ folder;
  - the files right in tests/support are built with base and platform only, so they include
    nothing above them;
  - a sub-folder of tests/support mirrors a folder of the tree and has its layer, as if it
    were that folder's tests/ (tests/support/server/db/rider.hpp is checked as
    server/db/tests/rider.hpp would be), so only tests of that layer or above include it;
  - tests/e2e, tests/fakes (stand-ins for outside programs) and bench stand above everything
    but cli; only their own files include theirs (the load tools share a kit in bench/);
  - modules (a header with its source) include each other in one direction: no circle, even
    through other modules, within a folder or across folders of one layer;
  - inside server/world, the world core (everything outside rules/) never includes rules/: it
    calls the rules through World::rules. Its tests may, as their fixture builds a whole world.
System code (README, "System code"): platform/ is the one folder that knows which system it
runs on, apart from the two sides (*_posix, *_windows) of the facilities in FACILITIES, which
have a Windows library of their own. Elsewhere in the program's code:
  - no file includes a system's header (SYSTEM_HEADER) or asks which system it is built for
    (SYSTEM_MACRO);
  - no file is named as one system's side.
Tests and benchmarks may call the system to stage or watch a case, and name their files by
system; the files of the test kit (tests/support) keep such calls in their own *_posix and
*_windows files.
Usage: scripts/check-layers.py [ROOT]   (ROOT defaults to the repository this script is in)
"""

import os
import re
import sys

LAYERS = [
    ["cli"],
    ["link", "client", "server/start"],
    ["server/http", "server/world"],
    ["server/net", "server/db", "server/gamedata"],
    ["proto"],
    ["platform", "base"],
]
LAYER_OF = {part: depth for depth, parts in enumerate(LAYERS) for part in parts}
TOP = -1  # tests/e2e, tests/fakes and bench: above every library, yet not cli
LIBRARIES_MAY_USE = {
    "client": {"client", "proto", "platform", "base"},
    "link": {"link", "proto", "platform", "base"},
}
SUPPORT_MAY_USE = {"tests/support", "platform", "base"}
KNOWN_TOPS = {"cli", "link", "client", "server", "proto", "platform", "base", "tests", "bench"}
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c")
SKIPPED_DIRS = {".git", "build", ".cache"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')

SYSTEM_FOLDER = "platform/"
# The facilities with a Windows library of their own, one interface with a side a system:
# HTTP and websockets on WinHTTP (winhttp_windows is what the two Windows sides share), digests
# and random numbers on BCrypt.
FACILITIES = ["link/http_client", "link/relay_connection", "link/winhttp", "base/digest",
              "base/random"]
SIDE = re.compile(r"^(.*)_(posix|windows)$")
# The headers of POSIX and of Windows that the C++ library does not stand for.
SYSTEM_HEADER = re.compile(
    r"^\s*#\s*include\s*<("
    r"(sys|arpa|netinet|net|linux|asm)/[^>]+"
    r"|(unistd|fcntl|pthread|spawn|signal|poll|termios|dirent|dlfcn|sched|netdb|ifaddrs|pwd"
    r"|grp|syslog|semaphore|io|conio|direct|process|bcrypt|ntstatus|shlobj|shellapi"
    r"|knownfolders|objbase|combaseapi|tlhelp32|psapi|mswsock|ws2tcpip|ws2def|afunix)\.h"
    r"|(?i:win[a-z0-9_]*)\.h|[a-z]+api\.h"
    r")>")
SYSTEM_MACRO = re.compile(
    r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b.*\b(_WIN32|_WIN64|__MINGW32__"
    r"|__MINGW64__|__CYGWIN__|__linux__|__linux|__unix__|__unix|__APPLE__)\b")


def part_of(path):
    """The folder a repository path belongs to, as named in LAYERS, or None when unknown."""
    pieces = path.split("/")
    top = pieces[0]
    if top in ("cli", "link", "client", "proto", "platform", "base", "bench"):
        return top
    if top == "tests":
        if len(pieces) > 3 and pieces[1] == "support":
            # A kit sub-folder: the layer of the folder it mirrors.
            return part_of("/".join(pieces[2:-1] + ["tests", pieces[-1]]))
        if len(pieces) > 1 and pieces[1] in ("support", "e2e", "fakes"):
            return "tests/" + pieces[1]
        return None
    if top == "server":
        if len(pieces) < 2:
            return None
        second = pieces[1]
        if second in ("http", "world", "net", "db", "gamedata"):
            return "server/" + second
        if second == "tests":
            return "server/start"  # tests of the stable's start and stop
        if second.split(".")[0] == "start":
            return "server/start"
    return None


WORLD_RULES = "server/world/rules/"


def is_world_core(path):
    return (path.startswith("server/world/") and not path.startswith(WORLD_RULES)
            and not is_test_code(path))


def is_test_code(path):
    return "/tests/" in "/" + path


def layer(part):
    if part in ("tests/e2e", "tests/fakes", "bench"):
        return TOP
    return LAYER_OF.get(part)


def check_include(source, target):
    """The reason the include of `target` from `source` is wrong, or None."""
    source_part = part_of(source)
    target_part = part_of(target)
    if source_part is None:
        return "a file outside every known folder; add its folder to scripts/check-layers.py"
    if target_part is None:
        return "a header outside every known folder"
    if target_part == "cli" and source_part != "cli":
        return "nothing outside cli/ includes from cli/"
    if is_test_code(target) and not is_test_code(source):
        return "only test code includes test code"
    if source_part == "tests/support":
        if target_part not in SUPPORT_MAY_USE:
            return "tests/support is built with base and platform only"
        return None
    if target_part == "tests/support":
        return None
    if source_part in LIBRARIES_MAY_USE and not is_test_code(source):
        if target_part not in LIBRARIES_MAY_USE[source_part]:
            return "the {} library includes only proto, platform and base".format(source_part)
    if target_part in ("tests/e2e", "tests/fakes", "bench") and target_part != source_part:
        return "nothing includes from " + target_part
    if layer(target_part) < layer(source_part):
        return "{} is a higher layer than {}".format(target_part, source_part)
    if is_world_core(source) and target.startswith(WORLD_RULES):
        return "the world core reaches the rules only through World::rules"
    return None


def is_system_side(path):
    return SIDE.match(module_of(path)) is not None


def is_facility_side(path):
    side = SIDE.match(module_of(path))
    return side is not None and side.group(1) in FACILITIES


def system_code_problem(path, line):
    """The reason `line` of `path` breaks the rule for system code, or None."""
    header = SYSTEM_HEADER.match(line)
    macro = SYSTEM_MACRO.match(line)
    if not header and not macro:
        return None
    what = ("#include <{}>".format(header.group(1)) if header
            else "#{} {}".format(macro.group(1), macro.group(2)))
    if path.startswith("tests/support/"):
        if is_system_side(path):
            return None
        return "{}: the test kit keeps its system calls in its *_posix and *_windows files".format(
            what)
    if is_test_code(path) or path.startswith("bench/"):
        return None
    if path.startswith(SYSTEM_FOLDER) or is_facility_side(path):
        return None
    return ("{}: system code lives in platform/ (and in the two sides of a facility named in "
            "scripts/check-layers.py)".format(what))


def side_problem(path):
    """The reason `path` may not be named as one system's side, or None."""
    if not is_system_side(path) or is_test_code(path) or path.startswith("bench/"):
        return None
    if path.startswith(SYSTEM_FOLDER) or is_facility_side(path):
        return None
    return ("a system's side outside platform/: only the facilities named in "
            "scripts/check-layers.py keep their sides beside their interface")


def module_of(path):
    return os.path.splitext(path)[0]


def circles(includes):
    """The includes that close a circle between modules, given every (source, line number,
    target) include: the target's module leads back to the source's."""
    leads_to = {}
    for source, _, target in includes:
        if module_of(source) != module_of(target):
            leads_to.setdefault(module_of(source), set()).add(module_of(target))

    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            here = todo.pop()
            if here == goal:
                return True
            if here not in seen:
                seen.add(here)
                todo.extend(leads_to.get(here, ()))
        return False

    return [(source, number, target) for source, number, target in includes
            if module_of(source) != module_of(target)
            and reaches(module_of(target), module_of(source))]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    problems = []
    includes = []
    for directory, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
            if path.split("/")[0] not in KNOWN_TOPS:
                continue
            reason = side_problem(path)
            if reason:
                problems.append("{}: {}".format(path, reason))
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    reason = system_code_problem(path, line)
                    if reason:
                        problems.append("{}:{}: {}".format(path, number, reason))
                    m = INCLUDE.match(line)
                    if not m or m.group(1).split("/")[0] not in KNOWN_TOPS:
                        continue  # a system or library header
                    includes.append((path, number, m.group(1)))
                    reason = check_include(path, m.group(1))
                    if reason:
                        problems.append("{}:{}: #include \"{}\": {}".format(
                            path, number, m.group(1), reason))
    for path, number, target in circles(includes):
        problems.append("{}:{}: #include \"{}\": {} leads back here; modules include each "
                        "other in one direction".format(path, number, target, module_of(target)))
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print("{} place(s) against the layer order or the rule for system code".format(
            len(problems)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
