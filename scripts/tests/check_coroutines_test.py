#!/usr/bin/env python3
"""Plants faults for scripts/check-coroutines.py and checks that it finds them, and only them.
Run: python3 scripts/tests/check_coroutines_test.py"""

import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_coroutines",
                                              os.path.join(HERE, "..", "check-coroutines.py"))
checker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(checker)

HEADER = """
#include <string>
struct Plain { int a = 0; std::optional<int> b; };
struct Named { std::string name; int n = 0; };
std::string make_name();
int count_of();
asio::awaitable<void> greet(std::string name, Named who, Plain p);
asio::awaitable<void> pause(std::string_view what, std::chrono::milliseconds d);
void plain_helper(std::string name = "x");
"""


def problems(body, extra_header=""):
    sources = {"base/planted.hpp": checker.blank_comments_and_strings(HEADER + extra_header),
               "base/planted.cpp": checker.blank_comments_and_strings(body)}
    return checker.check(sources)


class DefaultArguments(unittest.TestCase):
    def test_a_coroutine_with_a_default_argument_fails(self):
        found = problems("", "asio::awaitable<int> wait_ready(bool or_closed = true);\n")
        self.assertEqual(len(found), 1)
        self.assertIn("wait_ready has a default argument", found[0])

    def test_defaults_on_lambdas_aliases_and_awaitable_templates_fail(self):
        found = problems("""
            template <typename T> using Step = boost::asio::awaitable<T>;
            Step<int> later(int n = 3);
            auto f = [](std::string s = {}) -> asio::awaitable<void> { co_return; };
            boost::asio::awaitable<std::vector<std::pair<int, int>>> pairs(std::map<int, int> m,
                                                                           int k = 1);
        """)
        self.assertEqual(len(found), 3, found)

    def test_defaults_elsewhere_and_comparisons_pass(self):
        self.assertEqual(problems("""
            void other(int a = 1);
            asio::awaitable<bool> same(int a, int b) { co_return a == b && a != b; }
            std::function<asio::awaitable<void>(int)> handler;
            // asio::awaitable<void> commented(int a = 1);
            const char* text = "asio::awaitable<void> quoted(int a = 1);";
        """), [])

    def test_the_whole_program_fails_on_a_planted_file(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "link"))
            with open(os.path.join(root, "link", "planted.hpp"), "w") as f:
                f.write("boost::asio::awaitable<void> join(JoinOptions options = {});\n")
            with contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(checker.main(["check-coroutines.py", root]), 1)
            self.assertIn("link/planted.hpp:1: join has a default argument", err.getvalue())
            with open(os.path.join(root, "link", "planted.hpp"), "w") as f:
                f.write("boost::asio::awaitable<void> join(JoinOptions options);\n")
            self.assertEqual(checker.main(["check-coroutines.py", root]), 0)


class Temporaries(unittest.TestCase):
    def test_obvious_temporaries_with_a_destructor_fail(self):
        cases = [
            ('co_await greet("anna", who, p);', "string literal"),
            ("co_await greet(make_name(), who, p);", "returned by make_name"),
            ('co_await greet(name, Named{"anna", 1}, p);', "temporary Named"),
            ('co_await greet(name, {"anna", 1}, p);', "braced temporary"),
            ('co_await greet(base + "/x", who, p);', "built with +"),
            ("co_await greet(std::string(3, 'x'), who, p);", "std::string"),
            ("co_spawn(ex, greet(path.string(), who, p), detached);", "made by a call"),
        ]
        for call, reason in cases:
            with self.subTest(call=call):
                found = problems("void f() { " + call + " }")
                self.assertEqual(len(found), 1, found)
                self.assertIn(reason, found[0])

    def test_named_values_and_trivial_temporaries_pass(self):
        self.assertEqual(problems("""
            void f() {
              co_await greet(std::move(name), who, p);
              co_await greet(name, session.who, Plain{1, 2});
              co_await greet(name, who, {});
              co_await pause("quick", std::chrono::milliseconds(5));
              co_await pause(what, 5ms);
              co_await pause(what, std::chrono::milliseconds{count_of()});
              plain_helper("not a coroutine");
            }
        """), [])


if __name__ == "__main__":
    unittest.main()
