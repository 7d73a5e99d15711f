#!/usr/bin/env python3
"""Fails where production code runs work that nobody owns or waits for (base/async/README.md).

Every task of the program has an owner: a `Task` or a `TaskGroup` of the async kit, which
cancels it, joins it with a bound and hears of its failure. So outside `base/async`, the
program's own code has no detached spawn (`asio::detached`, a thread's `detach()`), starts no
thread of its own (`std::thread`, `std::jthread`), and waits on no condition variable and no
sleep (`std::condition_variable`, `sleep_for`, `sleep_until`, `Sleep`): a task waits on the kit's
primitives, and a thread outside the runtime hands over with the kit's blocking send.

The few places that need a thread of their own are named below with the reason, each for the
constructs it needs; anything else fails. Tests and benchmarks are not checked: they drive the
program from outside. This is a text check: comments and the contents of string literals are
blanked first, and asking a thread type for a number (`std::thread::hardware_concurrency`) is
no thread.
Usage: scripts/check-threads.py [ROOT | FILE...]   (ROOT defaults to this repository)
"""

import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("check_coroutines",
                                               os.path.join(HERE, "check-coroutines.py"))
_coroutines = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_coroutines)
blank_comments_and_strings = _coroutines.blank_comments_and_strings

PRODUCTION_DIRS = ("base", "platform", "proto", "server", "client", "link", "cli")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")
KIT = "base/async/"

CONSTRUCTS = {
    "detached": re.compile(r"\bdetached\b|\.\s*detach\s*\(\s*\)"),
    "thread": re.compile(r"\bstd::j?thread\b(?!\s*::)"),
    "condition_variable": re.compile(r"\bcondition_variable(?:_any)?\b"),
    "sleep": re.compile(r"\bsleep_(?:for|until)\b|(?<![\w.])(?:::)?Sleep(?:Ex)?\s*\("),
}

# The named exceptions: file -> the constructs it may use, and why.
ALLOWED = {
    # The log is written from a thread of its own, so that no task ever waits on a disk.
    "base/log_queue.hpp": {"thread", "condition_variable"},
    "base/log_queue.cpp": {"thread", "condition_variable", "sleep"},
    # The limiter of repeated records closes its windows from a thread of its own, whether or
    # not another record comes.
    "base/log_limit.hpp": {"thread", "condition_variable"},
    "base/log_limit.cpp": {"thread", "condition_variable"},
    # Taking the stable's lock looks again for a moment at a holder still writing its id: at
    # the start, before any runtime exists.
    "platform/file_lock.cpp": {"sleep"},
    # The console's close handler holds the system's own thread so that the stop can run.
    "platform/platform_windows.cpp": {"sleep"},
}


def is_checked(rel):
    rel = rel.replace(os.sep, "/")
    if not rel.endswith(SOURCE_SUFFIXES) or rel.startswith(KIT):
        return False
    parts = rel.split("/")
    return parts[0] in PRODUCTION_DIRS and "tests" not in parts


def check(sources):
    """Problems in `sources` (path relative to the root -> text with comments and strings
    blanked), one line each."""
    problems = []
    for rel in sorted(sources):
        if not is_checked(rel):
            continue
        allowed = ALLOWED.get(rel, set())
        for number, line in enumerate(sources[rel].splitlines(), start=1):
            for name, pattern in CONSTRUCTS.items():
                if name not in allowed and pattern.search(line):
                    problems.append(f"{rel}:{number}: {name} outside the async kit: "
                                    f"{line.strip()}")
    return problems


def read_sources(root, files=None):
    sources = {}
    if files:
        paths = [os.path.relpath(os.path.abspath(f), root) for f in files]
    else:
        paths = []
        for top in PRODUCTION_DIRS:
            for folder, dirs, names in os.walk(os.path.join(root, top)):
                dirs[:] = sorted(d for d in dirs if d != "tests")
                paths += [os.path.relpath(os.path.join(folder, n), root) for n in sorted(names)]
    for rel in paths:
        rel = rel.replace(os.sep, "/")
        if is_checked(rel):
            with open(os.path.join(root, rel), encoding="utf-8") as f:
                sources[rel] = blank_comments_and_strings(f.read())
    return sources


def main(argv):
    root = os.path.abspath(os.path.join(HERE, ".."))
    files = None
    if len(argv) == 1 and os.path.isdir(argv[0]):
        root = os.path.abspath(argv[0])
    elif argv:
        files = argv
    problems = check(read_sources(root, files))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} place(s) run work nobody owns: use a Task or TaskGroup of the "
              "async kit (base/async/README.md)", file=sys.stderr)
        return 1
    print("every task has an owner: no detached spawn, thread, condition variable or sleep "
          "outside the async kit but the named ones")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
