/*
 * Bodies of loose JSON text go through the field reader, and the resulting map of dotted keys to
 * text values is compared with a written-out expectation. The first table holds bodies within the
 * reader's bounds, where the count of skipped values must be 0. The second goes past the bounds on
 * key length, nesting and field count, and checks both what is kept and how many values are
 * dropped. Its bodies are built by small helpers whose level letters must agree, since one writes
 * the nested objects and another the dotted keys expected from them. The last two tests call the
 * lookup and the quoted-text reader directly.
 */
#include "proto/launcher_fields.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace hollimar::http {
namespace {

// The name becomes part of the gtest test name through the lambda at the end of the table, so it
// must be unique in its table and hold only letters, digits and underscores.
struct ParseCase {
  const char* name;
  std::string body;
  LauncherFields expected;
};

class ParseFieldsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFieldsTest, Fields) {
  EXPECT_EQ(parse_fields(GetParam().body), GetParam().expected);
  EXPECT_EQ(read_fields(GetParam().body).skipped, 0u);  // within the bounds nothing is lost
}

// Two rows need tracing. In BackslashDoesNotEscape the value ends at the mark after the backslash,
// so the later marks pair up differently: the next strings are a comma with a space and a colon
// with a space, neither is followed by a colon, and "b" is lost. In ArrayIsABareValue the bare
// value runs to the first comma, which leaves ["p" as the text, and "q" is then a string without a
// colon and is passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFieldsTest,
    ::testing::Values(
        ParseCase{"Empty", "", {}}, ParseCase{"NotJson", "launcher_hash=abc", {}},
        ParseCase{"Flat",
                  R"({"launcher_hash": "abc", "language_code":"en"})",
                  {{"launcher_hash", "abc"}, {"language_code", "en"}}},
        ParseCase{"SpacesKeptInValues",
                  R"({"launcher_hash": "  abc  "})",
                  {{"launcher_hash", "  abc  "}}},
        ParseCase{
            "Nested",
            R"({"character": {"Face": "f1", "Hair": "h2"}, "horse": {"Body": "HorseBody_3"}})",
            {{"character.Face", "f1"}, {"character.Hair", "h2"}, {"horse.Body", "HorseBody_3"}}},
        ParseCase{"ThreeLevels",
                  R"({"a": {"b": {"c": "x"}, "d": "y"}, "e": "z"})",
                  {{"a.b.c", "x"}, {"a.d", "y"}, {"e", "z"}}},
        ParseCase{"BareValues",
                  R"({"n": 1, "t": true, "z": null, "f": -2.5e3})",
                  {{"n", "1"}, {"t", "true"}, {"z", "null"}, {"f", "-2.5e3"}}},
        ParseCase{
            "BareValueClosesItsObject", R"({"a": {"b": 7}, "c": "d"})", {{"a.b", "7"}, {"c", "d"}}},
        ParseCase{"ColonThenBrace", R"({"a": {"k":}, "c": "d"})", {{"a.k", ""}, {"c", "d"}}},
        ParseCase{"BackslashDoesNotEscape", R"({"a": "x\"y", "b": "z"})", {{"a", "x\\"}}},
        ParseCase{"ArrayIsABareValue",
                  R"({"list": ["p", "q"], "k": "v"})",
                  {{"list", "[\"p\""}, {"k", "v"}}},
        ParseCase{"DuplicateKeepsLast", R"({"k": "1", "k": "2"})", {{"k", "2"}}},
        ParseCase{"DottedKeyCollidesWithNested",
                  R"({"character": {"Face": "nested"}, "character.Face": "flat"})",
                  {{"character.Face", "flat"}}},
        ParseCase{"UnterminatedValue", R"({"k": "runs to the end)", {{"k", "runs to the end"}}},
        ParseCase{"UnterminatedKey", R"({"k": "v", "runaway)", {{"k", "v"}}},
        ParseCase{"KeyAtEndAfterColon", R"({"k": )", {}},
        ParseCase{"StringWithoutColonSkipped", R"({"stray" "k": "v"})", {{"k", "v"}}},
        ParseCase{"WhiteSpaceAroundColon", "{\"k\"\t\n :\x0b\x0c \"v\"}", {{"k", "v"}}},
        ParseCase{"InvalidUtf8Replaced",
                  "{\"k\": \"a\xff"
                  "b\"}",
                  {{"k",
                    "a\xEF\xBF\xBD"
                    "b"}}},
        ParseCase{"OuterBraceIsIgnored", R"("k": "v"}}})", {{"k", "v"}}},
        ParseCase{
            "BareValueEndsAtSpaceOrComma", R"({"a": 12 34, "b": x,y})", {{"a", "12"}, {"b", "x"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Bodies past the reader's bounds: what is kept, and how many values were skipped.
struct BoundCase {
  const char* name;
  std::string body;
  LauncherFields expected;
  // Counts values, not objects: a dropped object adds one for each plain value inside it, at
  // whatever depth.
  std::size_t skipped;
};

// gtest finds this by argument-dependent lookup and prints the short name for a failing case
// instead of the whole struct, whose body can hold hundreds of fields.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BoundsTest : public ::testing::TestWithParam<BoundCase> {};

// Adds the marks and escapes nothing, so the text must not contain a quotation mark itself.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Objects under the keys "a", "b", ... nested `depth` deep; `inside(level)` is written at the
// start of each level and `after(level)` once its inner object has closed.
template <typename Inside, typename After>
std::string nested(std::size_t depth, Inside inside, After after) {
  // The opening half grows from the outside in and the closing half from the inside out. Depth 2
  // gives {"a": { inside(1) "b": { inside(2) after(2) } after(1) }, "after": "x"}. The final
  // "after" key shows whether the reader found its way back to the top level.
  std::string open, close;
  for (std::size_t level = 1; level <= depth; ++level) {
    // Level 1 is 'a', so a depth over 26 would run past the letters. inside(level) stands before
    // the next key, so any text it returns must end with a comma.
    open += in_quotes(std::string(1, static_cast<char>('a' + level - 1))) + ": {" + inside(level);
  }
  for (std::size_t level = depth; level >= 1; --level) close += after(level) + "}";
  return "{" + open + close + ", \"after\": \"x\"}";
}

// The key the reader should give for a value that nested() put at this depth: dotted(2, "v") is
// "a.b.v". The letters must follow the same rule as in nested().
std::string dotted(std::size_t depth, std::string_view key) {
  std::string out;
  for (std::size_t level = 1; level <= depth; ++level) {
    out += static_cast<char>('a' + level - 1);
    out += '.';
  }
  return out + std::string(key);
}

BoundCase field_count_case() {
  // 300 keys, the first of them again at the end, then one more new key.
  std::string body = "{";
  LauncherFields expected;
  for (std::size_t i = 0; i < 300; ++i) {
    body += in_quotes("k" + std::to_string(i)) + ": " + std::to_string(i) + ", ";
    // Only the first FIELD_COUNT_LIMIT keys are expected. The values are bare numbers in the body
    // and come back as text.
    if (i < FIELD_COUNT_LIMIT) expected["k" + std::to_string(i)] = std::to_string(i);
  }
  body += R"("k0": "again", "late": "x"})";
  expected["k0"] = "again";  // a kept key still takes its later value
  // With a limit of 256, keys k256 to k299 make 44 skipped values and "late" makes 45. The
  // repeated "k0" is not counted, because it replaces a field that is already kept.
  return {"FieldsPastThe256thSkipped", body, expected, 300 - FIELD_COUNT_LIMIT + 1};
}

// The longest key that is kept, and below it the shortest that is skipped.
const std::string K256(256, 'k');
const std::string K257(257, 'k');

// The length bound applies to the joined key: 200 + 1 + 55 = 256 is kept, while 200 + 1 + 56 = 257
// is skipped, and the shorter sibling "c" after it still gets in. Under the 257-byte key the
// values of "x" and "z" are both lost, hence 2.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundsTest,
    ::testing::Values(
        BoundCase{"KeyOver256BytesSkipped",
                  "{" + in_quotes(K256) + ": 1, " + in_quotes(K257) + R"(: "2", "after": "x"})",
                  {{K256, "1"}, {"after", "x"}},
                  1},
        BoundCase{"DottedKeyCountsWhole",
                  "{" + in_quotes(std::string(200, 'p')) + ": {" + in_quotes(std::string(55, 'c')) +
                      ": 1, " + in_quotes(std::string(56, 'c')) + R"(: 2, "c": 3}, "after": "x"})",
                  {{std::string(200, 'p') + "." + std::string(55, 'c'), "1"},
                   {std::string(200, 'p') + ".c", "3"},
                   {"after", "x"}},
                  1},
        BoundCase{"ObjectUnderALongKeySkippedWhole",
                  "{" + in_quotes(K257) + R"(: {"x": 1, "y": {"z": 2}}, "after": "x"})",
                  {{"after", "x"}},
                  2},
        // Sixteen levels are kept, the seventeenth and deeper are skipped, and their closing
        // braces bring the reading back to the sixteenth and out to the top.
        BoundCase{"NestingPast16Skipped",
                  nested(
                      20,
                      [](std::size_t level) {
                        // Level 17 holds the only value below the kept levels, so exactly one is
                        // skipped although the objects go on to level 20.
                        return level == 16 || level == 17
                                   ? R"("v": )" + std::to_string(level) + ", "
                                   : std::string();
                      },
                      [](std::size_t level) {
                        // Written after level 17 has closed, hence the leading comma. It is kept
                        // only if the reader has counted the closing braces of the skipped levels
                        // too.
                        return level == 16 ? std::string(R"(, "w": "back")") : std::string();
                      }),
                  {{dotted(16, "v"), "16"}, {dotted(16, "w"), "back"}, {"after", "x"}},
                  1},
        field_count_case()),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(BoundsTest, KeptAndSkipped) {
  const FieldReading read = read_fields(GetParam().body);
  EXPECT_EQ(read.fields, GetParam().expected);
  EXPECT_EQ(read.skipped, GetParam().skipped);
}

TEST(FieldTest, TrimsUnicodeWhiteSpaceAndDefaultsToEmpty) {
  // C2 A0 is the UTF-8 form of the no-break space and E3 80 80 that of the ideographic space, so
  // trimming must take whole characters and not just ASCII blanks. The space between x and y
  // stays.
  const LauncherFields fields{{"a", " \t x y \xC2\xA0"}, {"b", "\xE3\x80\x80z"}};
  EXPECT_EQ(field(fields, "a"), "x y");
  EXPECT_EQ(field(fields, "b"), "z");
  EXPECT_EQ(field(fields, "missing"), "");
  EXPECT_EQ(field(fields, "A"), "");  // keys are compared exactly
}

TEST(ReadQuotedTest, AdvancesPastTheClosingMark) {
  // The position must stand on the opening mark. Here that is index 2, the closing mark is at 6,
  // and reading leaves the position at 7.
  std::size_t pos = 2;
  const std::string_view text = R"(x "abc" rest)";
  EXPECT_EQ(read_quoted(text, pos), "abc");
  EXPECT_EQ(pos, 7u);
  pos = 0;
  // Without a closing mark the text runs to the end and the position stops at the size of the
  // input, not one past it.
  EXPECT_EQ(read_quoted("\"open", pos), "open");
  EXPECT_EQ(pos, 5u);
  pos = 0;
  EXPECT_EQ(read_quoted("\"", pos), "");
  EXPECT_EQ(pos, 1u);
}

}  // namespace
}  // namespace hollimar::http
