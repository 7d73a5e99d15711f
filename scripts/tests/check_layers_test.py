#!/usr/bin/env python3
"""Runs scripts/check-layers.py on small trees built in a temporary folder: a tree that keeps
the rules passes, and each planted include against them, or system code out of its place, makes
the check fail, naming it.

Add a case as a row of CASES: the files to plant beside the base tree and, for a tree that
must fail, the text the report must hold.
Usage: python3 scripts/tests/check_layers_test.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                     "check-layers.py")

# A tree that keeps every rule: each file includes its own header and one header below it.
BASE_TREE = {
    "base/text.hpp": "",
    "platform/platform.hpp": '#include "base/text.hpp"\n',
    "proto/stream.hpp": '#include "base/text.hpp"\n#include <vector>\n',
    "server/db/accounts.hpp": '#include "proto/stream.hpp"\n',
    "server/world/world.hpp": '#include "server/db/accounts.hpp"\n',
    "server/start.hpp": '#include "server/world/world.hpp"\n',
    "link/friend.hpp": '#include "proto/stream.hpp"\n',
    "link/friend.cpp": '#include "link/friend.hpp"\n',
    "cli/run.cpp": '#include "link/friend.hpp"\n#include "server/start.hpp"\n',
    "tests/support/files.hpp": '#include "platform/platform.hpp"\n',
    "server/db/tests/accounts_test.cpp":
        '#include "server/db/accounts.hpp"\n#include "tests/support/files.hpp"\n',
}

# (name, planted files, text the failure report holds; None: the tree passes)
CASES = [
    ("the base tree", {}, None),
    ("an include that goes down a layer", {
        "server/world/spawn.cpp": '#include "server/db/accounts.hpp"\n',
    }, None),
    ("an include that runs up a layer", {
        "server/db/handle.cpp": '#include "server/world/world.hpp"\n',
    }, 'server/db/handle.cpp:1: #include "server/world/world.hpp"'),
    ("an include from cli/", {
        "link/directory.cpp": '#include "cli/run.hpp"\n',
        "cli/run.hpp": "",
    }, "nothing outside cli/ includes from cli/"),
    ("library code that includes test code", {
        "server/db/handle.cpp": '#include "server/db/tests/accounts_test.hpp"\n',
        "server/db/tests/accounts_test.hpp": "",
    }, "only test code includes test code"),
    ("modules of one folder that include each other one way", {
        "server/http/share.cpp": (
            '#include "server/http/share.hpp"\n#include "server/http/relay.hpp"\n'),
        "server/http/share.hpp": "",
        "server/http/relay.hpp": "",
    }, None),
    ("modules of one folder that include each other both ways", {
        "server/http/share.cpp": (
            '#include "server/http/share.hpp"\n#include "server/http/relay.hpp"\n'),
        "server/http/share.hpp": "",
        "server/http/relay.hpp": '#include "server/http/share.hpp"\n',
    }, 'server/http/relay.hpp:1: #include "server/http/share.hpp": server/http/share leads back'),
    ("a circle through a third module of the folder", {
        "server/http/server.cpp": '#include "server/http/upgrade.hpp"\n',
        "server/http/upgrade.hpp": '#include "server/http/stream.hpp"\n',
        "server/http/stream.hpp": '#include "server/http/server.hpp"\n',
        "server/http/server.hpp": "",
    }, 'server/http/server.cpp:1: #include "server/http/upgrade.hpp"'),
    ("a circle between modules of two folders", {
        "server/http/share.hpp": '#include "server/world/roster.hpp"\n',
        "server/world/roster.hpp": "",
        "server/world/roster.cpp": (
            '#include "server/world/roster.hpp"\n#include "server/http/share.hpp"\n'),
    }, 'server/http/share.hpp:1: #include "server/world/roster.hpp": server/world/roster leads'),
    ("a rule that includes the world core, and a world test that includes a rule", {
        "server/world/rules/stable.hpp": '#include "server/world/world.hpp"\n',
        "server/world/tests/world_fixture.cpp": '#include "server/world/rules/stable.hpp"\n',
        "tests/support/server/world/world_fixture.cpp":
            '#include "server/world/rules/stable.hpp"\n',
    }, None),
    ("the world core into the rules", {
        "server/world/world.cpp": (
            '#include "server/world/world.hpp"\n#include "server/world/rules/stable.hpp"\n'),
        "server/world/rules/stable.hpp": "",
    }, 'server/world/world.cpp:2: #include "server/world/rules/stable.hpp": the world core'),
    ("the friend side into the database", {
        "link/friend.cpp": '#include "link/friend.hpp"\n#include "server/db/accounts.hpp"\n',
    }, 'link/friend.cpp:2: #include "server/db/accounts.hpp": the link library includes only'),
    ("the client library into the stable", {
        "client/probe.cpp": '#include "server/start.hpp"\n',
    }, "the client library includes only proto, platform and base"),
    ("a test of the client that starts a stable", {
        "client/tests/probe_test.cpp": '#include "server/start.hpp"\n',
    }, None),
    ("the test kit above base and platform", {
        "tests/support/fake_directory.cpp": '#include "server/db/accounts.hpp"\n',
    }, "tests/support is built with base and platform only"),
    ("a benchmark that includes the kit the load tools share", {
        "bench/probe_kit.hpp": '#include "server/db/accounts.hpp"\n',
        "bench/load_probe.cpp": '#include "bench/probe_kit.hpp"\n',
    }, None),
    ("a library that includes from bench", {
        "bench/probe_kit.hpp": "",
        "server/db/handle.cpp": '#include "bench/probe_kit.hpp"\n',
    }, 'server/db/handle.cpp:1: #include "bench/probe_kit.hpp": nothing includes from bench'),
    ("a source in a folder the check does not know", {
        "server/clock.cpp": '#include "base/text.hpp"\n',
    }, "outside every known folder"),
    ("system code in platform/, the facilities' sides, tests and benchmarks", {
        "platform/process.hpp": '#ifdef _WIN32\n#else\n#include <sys/types.h>\n#endif\n',
        "platform/process_posix.cpp": '#include <spawn.h>\n#include <unistd.h>\n',
        "platform/process_windows.cpp": '#include <windows.h>\n',
        "base/digest_windows.cpp": '#include <windows.h>\n#include <bcrypt.h>\n',
        "link/winhttp_windows.hpp": '#include <windows.h>\n#include <winhttp.h>\n',
        "link/relay_connection_posix.cpp": '#include "link/friend.hpp"\n',
        "server/db/tests/open_test.cpp": '#include <sys/stat.h>\n#ifndef _WIN32\n#endif\n',
        "cli/tests/runtime_windows_test.cpp": '#include <windows.h>\n',
        "tests/fakes/test_child_windows.cpp": '#include <windows.h>\n',
        "tests/support/os_posix.cpp": '#include <poll.h>\n#include <signal.h>\n',
        "bench/engine_bench.cpp": '#include <sched.h>\n#if defined(__linux__)\n#endif\n',
        "server/net/engine.cpp": '#include <csignal>\n#include <cstdio>\n#include <thread>\n',
    }, None),
    ("a POSIX header in a plain file", {
        "server/db/handle.cpp": '#include "server/db/accounts.hpp"\n#include <unistd.h>\n',
    }, "server/db/handle.cpp:2: #include <unistd.h>: system code lives in platform/"),
    ("a Windows header in a plain file of a facility's folder", {
        "link/listing.cpp": '#include <winhttp.h>\n',
    }, "link/listing.cpp:1: #include <winhttp.h>: system code lives in platform/"),
    ("a socket header in base", {
        "base/address_text.cpp": '#include <arpa/inet.h>\n',
    }, "base/address_text.cpp:1: #include <arpa/inet.h>: system code lives in platform/"),
    ("a plain file that asks which system it is built for", {
        "server/net/engine.cpp": '#include <cstdio>\n#if defined(_WIN32)\n#endif\n',
    }, "server/net/engine.cpp:2: #if _WIN32: system code lives in platform/"),
    ("a Windows side outside platform/ and the facilities", {
        "server/net/engine_windows.cpp": '#include "proto/stream.hpp"\n',
    }, "server/net/engine_windows.cpp: a system's side outside platform/"),
    ("a POSIX side of a facility the rule does not name", {
        "link/listing_posix.cpp": "",
    }, "link/listing_posix.cpp: a system's side outside platform/"),
    ("a system call in a plain file of the test kit", {
        "tests/support/run_program.cpp": '#include <sys/wait.h>\n',
    }, "tests/support/run_program.cpp:1: #include <sys/wait.h>: the test kit keeps its system"),
]


def run_check(files):
    """The exit code and standard error of check-layers.py on a tree of `files`."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayersTest(unittest.TestCase):

    def test_cases(self):
        for name, planted, failure in CASES:
            with self.subTest(name):
                code, report = run_check({**BASE_TREE, **planted})
                if failure is None:
                    self.assertEqual((code, report), (0, ""))
                else:
                    self.assertEqual(code, 1, report)
                    self.assertIn(failure, report)


if __name__ == "__main__":
    unittest.main()
