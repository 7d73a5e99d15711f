/*
 * Follows a record from filter to finished line: the level each target gets, the texts a filter
 * can be written as, the layout of a line, the escaping of fields, and last the whole way from a
 * Target to a sink. The first three run as tables of cases through parameterized suites, the rest
 * as single tests. The filter and sink given to install() are shared by the targets, so the two
 * tests that set them finish by setting the default filter and a sink that drops its lines.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "base/error.hpp"
#include "tests/support/printable.hpp"

namespace hollimar::log {
namespace {

// ---- Filter.

struct FilterCase {
  std::string target;
  Level lowest_written;  // the most detailed level that passes
};

using testsupport::visible;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FilterCase; without it a failing case would be shown as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << visible(c.target); }

class DefaultFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DefaultFilterTest, LevelPerTarget) {
  EXPECT_EQ(default_filter().level_for(GetParam().target), GetParam().lowest_written)
      << GetParam().target;
}

// The near misses matter as much as the hits: "boost" is only the beginning of the names held at
// warn, so it falls back to info, and "hollimar" stops short of "hollimar_server" and its debug
// level. An empty target gets the fallback too.
INSTANTIATE_TEST_SUITE_P(
    Targets, DefaultFilterTest,
    ::testing::Values(FilterCase{"hollimar", Level::info},
                      FilterCase{"hollimar_server", Level::debug},
                      FilterCase{"hollimar_server::engine", Level::debug},
                      // A directive covers every target that begins with its text.
                      FilterCase{"hollimar_server_extra", Level::debug},
                      FilterCase{"hollimar_link::directory", Level::info},
                      FilterCase{"cloudflared", Level::info},
                      FilterCase{"boost::beast", Level::warn},
                      FilterCase{"boost::beast::http::parser", Level::warn},
                      FilterCase{"boost::asio", Level::warn}, FilterCase{"boost", Level::info},
                      FilterCase{"", Level::info}));

struct ParseCase {
  std::string text;
  // One bad directive spoils the whole text: "hollimar=loud,info" gives no filter at all, not one
  // with just its info part.
  bool valid;
  std::vector<std::pair<std::string, Level>> levels;  // checked when valid
};

// Texts over 40 characters are cut to their first 8, so the case of 513 letters does not flood the
// test output.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << visible(c.text.size() > 40 ? c.text.substr(0, 8) + "(long)" : c.text);
}

class ParseFilterTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFilterTest, SpdlogSyntax) {
  const ParseCase& c = GetParam();
  const auto filter = parse_filter(c.text);
  // Has to be an ASSERT: the loop below reads through `filter`, which is empty for a refused text.
  ASSERT_EQ(filter.has_value(), c.valid) << c.text;
  for (const auto& [target, level] : c.levels) {
    EXPECT_EQ(filter->level_for(target), level) << c.text << " / " << target;
  }
}

// A bare word sets the global level and a word before "=" names a logger, so in "info,info=debug"
// the second "info" is a target; with nothing before the "=", as in "=debug", the level is global
// again. Case and surrounding blanks do not count, and empty parts between commas are skipped, but
// a text made of nothing else is refused. "critical" reads as off, not as error.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseFilterTest,
    ::testing::Values(
        ParseCase{"debug", true, {{"hollimar", Level::debug}, {"anything", Level::debug}}},
        ParseCase{"WARN", true, {{"hollimar", Level::warn}}},
        ParseCase{"warning", true, {{"hollimar", Level::warn}}},
        ParseCase{"err", true, {{"hollimar", Level::error}}},
        ParseCase{"off", true, {{"hollimar", Level::off}}},
        ParseCase{"critical", true, {{"hollimar", Level::off}}},
        // Named loggers are matched exactly; without a global level the rest stay at info.
        ParseCase{"hollimar=trace",
                  true,
                  {{"hollimar", Level::trace}, {"hollimar_server::engine", Level::info}}},
        ParseCase{" hollimar = debug , warn ",
                  true,
                  {{"hollimar", Level::debug}, {"hollimar_server", Level::warn}}},
        ParseCase{"info,,hollimar_server::world=trace",
                  true,
                  {{"hollimar_server::world", Level::trace}, {"hollimar_server", Level::info}}},
        ParseCase{"=debug", true, {{"x", Level::debug}}},
        ParseCase{"info,info=debug", true, {{"info", Level::debug}, {"x", Level::info}}},
        ParseCase{"", false, {}}, ParseCase{",", false, {}}, ParseCase{"verbose", false, {}},
        ParseCase{"hollimar=loud,info", false, {}}, ParseCase{"hollimar=", false, {}},
        ParseCase{" ", false, {}}, ParseCase{std::string(513, 'a'), false, {}}));

// ---- Line layout.

struct LineCase {
  // Microseconds since 1970-01-01 UTC; negative for times before it.
  std::int64_t micros;
  Level level;
  std::string target;
  std::string message;
  std::string expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.micros; }

class FormatLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(FormatLineTest, Layout) {
  const LineCase& c = GetParam();
  EXPECT_EQ(format_line(c.micros, c.level, c.target, c.message), c.expected);
}

// The level is padded on the left to five characters, so INFO and WARN stand after two blanks.
// 1'767'323'045'123'456 splits into second 1'767'323'045 and fraction 123456. The split has to
// round down: -1 is second -1 with fraction 999999, the last microsecond of 1969, where rounding
// towards zero would leave a negative fraction. The other dates try a leap day and the last
// microsecond of a day.
INSTANTIATE_TEST_SUITE_P(
    Records, FormatLineTest,
    ::testing::Values(
        LineCase{0, Level::info, "hollimar", "started",
                 "1970-01-01T00:00:00.000000Z  INFO hollimar: started\n"},
        LineCase{1'767'323'045'123'456, Level::debug, "hollimar_server::engine", "tick",
                 "2026-01-02T03:04:05.123456Z DEBUG hollimar_server::engine: tick\n"},
        LineCase{951'782'400'000'001, Level::warn, "cloudflared", "w",
                 "2000-02-29T00:00:00.000001Z  WARN cloudflared: w\n"},
        LineCase{86'399'999'999, Level::error, "hollimar", "e",
                 "1970-01-01T23:59:59.999999Z ERROR hollimar: e\n"},
        LineCase{1, Level::trace, "t", "m x=1", "1970-01-01T00:00:00.000001Z TRACE t: m x=1\n"},
        LineCase{-1, Level::info, "t", "m", "1969-12-31T23:59:59.999999Z  INFO t: m\n"}));

// ---- Fields.

TEST(FieldsTest, PlainNumbersQuotedEscapedTextDisplayedText) {
  std::string line = "msg";
  const std::string text = "a \"b\"\n\\c";
  // The two ways to pass text differ in their quotes: a plain string is quoted, even when empty,
  // and display() text is not. Both have newlines escaped, which keeps the record on one line. The
  // largest 64-bit value is there because it would turn negative if it passed through a signed
  // type.
  append_fields(line, {{"sid", 3},
                       {"port", std::uint16_t{31416}},
                       {"big", std::uint64_t{18446744073709551615ull}},
                       {"neg", -5},
                       {"ok", true},
                       {"name", text},
                       {"empty", ""},
                       Field::display("addr", "127.0.0.1:31416"),
                       Field::display("shown", "two\nlines")});
  EXPECT_EQ(line,
            "msg sid=3 port=31416 big=18446744073709551615 neg=-5 ok=true "
            "name=\"a \\\"b\\\"\\n\\\\c\" empty=\"\" addr=127.0.0.1:31416 shown=two\\nlines");
}

// ---- Records through a target: filtered before formatting, message text taken as is.

TEST(TargetTest, WritesFilteredRecordsAsLines) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The named target passes from debug up, any other from warn up. That is why the four records
  // below should leave two lines, one from each target.
  install(*parse_filter("log_test_target=debug,warn"), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  const Target target("log_test_target");
  const Target other("log_test_other");
  // The braces would be a placeholder to a formatting library; they have to come out unchanged,
  // while the newline in the field's value is escaped.
  target.debug("braces {} stay", {{"user", "x\ny"}});
  target.trace("too detailed");
  other.info("filtered out");
  other.warn("through");
  EXPECT_TRUE(target.enabled(Level::debug));
  EXPECT_FALSE(other.enabled(Level::info));

  ASSERT_EQ(lines.size(), 2u);
  // The time comes from the real clock, so only its shape can be checked. regex_match has to cover
  // the whole line, so text before the stamp or after the newline fails too.
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z ";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + "DEBUG log_test_target: braces \\{\\} stay user=\"x\\\\ny\"\n")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + " WARN log_test_other: through\n")))
      << lines[1];
  // The sink above holds references to `mutex` and `lines`, which end with this test; a later
  // record must not reach them.
  install(default_filter(), [](std::string_view) {});
}

// A task's failure: what failed, then its chain of causes on the same line, escaped, so a cause
// that came from outside cannot start a record of its own.
TEST(TargetTest, AFailureIsOneRecordWithItsChainEscaped) {
  std::mutex mutex;
  std::vector<std::string> lines;
  install(*parse_filter("log_test_target=warn"), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  const Target target("log_test_target");
  std::exception_ptr failure;
  try {
    try {
      throw std::runtime_error("peer said \"hi\"\nERROR forged: record");
    } catch (...) {
      // Thrown inside the handler on purpose: throw_with_nested picks up the exception being
      // handled as the cause, and that makes the chain of two that failure() has to walk.
      std::throw_with_nested(error::Error("reading the answer"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  target.failure(Level::warn, "the relay failed", failure, {{"relay", 3}});
  // Having an exception does not lift a record over the filter: info is below this target's warn,
  // so it leaves no line.
  target.failure(Level::info, "filtered out", failure);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN log_test_target: the relay failed: reading the answer"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\\nERROR forged: record"), std::string::npos) << lines[0];
  // The first newline is also the last character, so the one inside the cause did not split the
  // record.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" relay=3\n")) << lines[0];
  install(default_filter(), [](std::string_view) {});
}

}  // namespace
}  // namespace hollimar::log
