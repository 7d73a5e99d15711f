#!/usr/bin/env python3
"""Plants unowned work for scripts/check-threads.py and checks that it finds it, and only it.
Run: python3 scripts/tests/check_threads_test.py"""

import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_threads",
                                              os.path.join(HERE, "..", "check-threads.py"))
checker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(checker)


def problems(files):
    return checker.check({rel: checker.blank_comments_and_strings(text)
                          for rel, text in files.items()})


class Planted(unittest.TestCase):
    def test_each_construct_fails_in_production_code(self):
        cases = [
            ("link/planted.cpp", "asio::co_spawn(ex, run(), asio::detached);", "detached"),
            ("server/http/planted.cpp", "boost::asio::co_spawn(ex, f(), boost::asio::detached);",
             "detached"),
            ("cli/planted.cpp", "std::thread([] { work(); }).detach();", "detached thread"),
            ("client/planted.cpp", "worker.detach();", "detached"),
            ("server/planted.hpp", "std::jthread reader_;", "thread"),
            ("proto/planted.cpp", "std::thread t(work);", "thread"),
            ("link/planted_windows.cpp", "std::condition_variable changed;",
             "condition_variable"),
            ("base/planted.cpp", "std::condition_variable_any cv;", "condition_variable"),
            ("platform/planted.cpp",
             "std::this_thread::sleep_for(std::chrono::milliseconds(5));", "sleep"),
            ("link/planted.cpp", "std::this_thread::sleep_until(then);", "sleep"),
            ("link/planted_windows.cpp", "::Sleep(5);", "sleep"),
        ]
        for rel, line, construct in cases:
            with self.subTest(line=line):
                found = problems({rel: "void f() {\n  " + line + "\n}\n"})
                self.assertEqual([p.split(" outside")[0] for p in found],
                                 [f"{rel}:2: {c}" for c in construct.split()])

    def test_a_named_exception_covers_only_its_own_constructs(self):
        self.assertEqual(problems({
            "base/log_queue.cpp": "std::thread t_; std::condition_variable cv_;\n"
                                  "std::this_thread::sleep_for(LINGER);\n",
            "platform/file_lock.cpp": "std::this_thread::sleep_for(std::chrono::milliseconds(10));",
        }), [])
        found = problems({
            "platform/file_lock.cpp": "std::thread([] {}).detach();",
            "base/log_limit.cpp": "asio::co_spawn(ex, f(), asio::detached);",
        })
        self.assertEqual(sorted(p.split(":")[0] for p in found),
                         ["base/log_limit.cpp", "platform/file_lock.cpp", "platform/file_lock.cpp"])

    def test_the_kit_tests_benchmarks_comments_and_look_alikes_pass(self):
        self.assertEqual(problems({
            "base/async/runtime.cpp": "std::jthread worker; asio::detached;",
            "link/tests/relay_test.cpp": "std::thread peer(serve); peer.detach();",
            "tests/support/piped_child.cpp": "std::thread reader;",
            "bench/load_probe.cpp": "asio::co_spawn(ex, w(), asio::detached);",
            "platform/platform_posix.cpp":
                "return std::max(1u, std::thread::hardware_concurrency());",
            "link/planted.cpp": "// a detached spawn would lose its failure: std::thread\n"
                                "/* std::condition_variable */ auto s = \"sleep_for detached\";\n"
                                "bool undetached = false; int detached_count = 0; Sleeper s;\n"
                                "x.SleepyTime(); thread_count();\n",
        }), [])


class WholeTree(unittest.TestCase):
    def test_a_tree_is_read_from_its_production_folders(self):
        with tempfile.TemporaryDirectory() as root:
            def write(rel, text):
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            write("link/bad.cpp", "void f() { std::thread t; }\n")
            write("link/tests/fine.cpp", "void f() { std::thread t; }\n")
            write("bench/fine.cpp", "void f() { std::thread t; }\n")
            write("base/async/fine.cpp", "void f() { std::thread t; }\n")
            found = checker.check(checker.read_sources(root))
            self.assertEqual(found, ["link/bad.cpp:1: thread outside the async kit: "
                                     "void f() { std::thread t; }"])
            self.assertEqual(checker.main([root]), 1)


if __name__ == "__main__":
    unittest.main()
