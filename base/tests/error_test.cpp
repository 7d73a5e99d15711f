/*
 * Checks how nested exceptions become text. Contexts wrap the error in flight, the chain is read
 * back outermost first, and its messages are laid out either as a multi-line report or as one line
 * joined by colons. The search for an internal fault goes through the same nesting. Most cases
 * carry the error out of its handler as an exception_ptr.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/printable.hpp"

namespace hollimar::error {
namespace {

struct ReportCase {
  std::vector<std::string> chain;
  std::string expected;
};

using testsupport::visible;

// GoogleTest finds this by argument lookup when it prints a parameter, so it must stay in
// ReportCase's namespace.
void PrintTo(const ReportCase& c, std::ostream* os) {
  for (const auto& m : c.chain) *os << visible(m) << '/';
}

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, Layout) { EXPECT_EQ(format_report(GetParam().chain), GetParam().expected); }

// A single cause is indented by four spaces without a number; two or more are numbered from 0.
// Further lines of a cause align with its first line's text: four spaces when unnumbered, seven
// after "0: ".
INSTANTIATE_TEST_SUITE_P(
    Chains, ReportTest,
    ::testing::Values(ReportCase{{"no such account"}, "Error: no such account\n"},
                      ReportCase{{"reading x", "denied"},
                                 "Error: reading x\n\nCaused by:\n    denied\n"},
                      ReportCase{{"a", "b", "c"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
                      ReportCase{{"a", "one\ntwo"}, "Error: a\n\nCaused by:\n    one\n    two\n"},
                      ReportCase{{"a", "one\ntwo", "c"},
                                 "Error: a\n\nCaused by:\n    0: one\n       two\n    1: c\n"}));

TEST(ChainTest, NestedContextsOutermostFirst) {
  std::exception_ptr caught;
  try {
    try {
      try {
        throw std::runtime_error("disk full");
      } catch (...) {
        // Called inside the handler, while "disk full" is still the current exception and can be
        // nested under the new context.
        throw_context("writing b");
      }
    } catch (...) {
      throw_context("saving a");
    }
  } catch (...) {
    caught = std::current_exception();
  }
  EXPECT_EQ(chain(caught), (std::vector<std::string>{"saving a", "writing b", "disk full"}));
}

TEST(ChainTest, WithContextWrapsAndPassesValues) {
  EXPECT_EQ(with_context("x", [] { return 7; }), 7);
  try {
    with_context("parsing f", []() -> int { throw Error("bad"); });
    // FAIL returns from the test by default instead of throwing, so the catch-all below does not
    // take it for the expected error.
    FAIL() << "expected a throw";
  } catch (...) {
    EXPECT_EQ(chain(std::current_exception()), (std::vector<std::string>{"parsing f", "bad"}));
  }
}

}  // namespace
}  // namespace hollimar::error

namespace hollimar::error {
namespace {

// Gives null when the body returns normally. In the chain cases that reads as an empty text, which
// matches none of the expected ones.
std::exception_ptr thrown(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

struct ChainTextCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  std::function<void()> body;
  std::string expected;
};

class ChainTextTest : public ::testing::TestWithParam<ChainTextCase> {};

TEST_P(ChainTextTest, JoinsOutermostFirst) {
  EXPECT_EQ(chain_text(thrown(GetParam().body)), GetParam().expected);
}

// A thrown int has no message to read, so it stands as "unknown error", alone or after the
// contexts around it.
INSTANTIATE_TEST_SUITE_P(
    Chains, ChainTextTest,
    ::testing::Values(
        ChainTextCase{"Single", [] { throw Error("no such table: gone"); }, "no such table: gone"},
        ChainTextCase{"TwoLevels",
                      [] { with_context("opening x", [] { throw Error("disk I/O error"); }); },
                      "opening x: disk I/O error"},
        ChainTextCase{"ThreeLevels",
                      [] {
                        with_context("saving a", [] {
                          with_context("writing b", [] { throw std::runtime_error("disk full"); });
                        });
                      },
                      "saving a: writing b: disk full"},
        ChainTextCase{"NotAnException", [] { throw 7; }, "unknown error"},
        ChainTextCase{"UnknownCause", [] { with_context("outer", [] { throw 7; }); },
                      "outer: unknown error"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ChainText, NothingForNoError) { EXPECT_EQ(chain_text(nullptr), ""); }

TEST(ChainText, TakesTheErrorInFlightByDefault) {
  try {
    with_context("loading a horse", [] { throw Error("database is locked"); });
    FAIL() << "expected a throw";
  } catch (...) {
    // Without an argument the current exception is read, so the call has to stand inside the
    // handler.
    EXPECT_EQ(chain_text(), "loading a horse: database is locked");
  }
}

TEST(InternalFaultTest, FoundAlsoBehindContexts) {
  EXPECT_TRUE(is_internal_fault(thrown([] { throw InternalFault("defect"); })));
  EXPECT_TRUE(is_internal_fault(
      thrown([] { with_context("outer", [] { throw InternalFault("defect"); }); })));
  // A context alone does not make an ordinary error a fault.
  EXPECT_FALSE(is_internal_fault(
      thrown([] { with_context("outer", [] { throw std::runtime_error("disk full"); }); })));
  EXPECT_FALSE(is_internal_fault(thrown([] { throw 7; })));
  EXPECT_FALSE(is_internal_fault(nullptr));
}

}  // namespace
}  // namespace hollimar::error
