#include "proto/launcher_fields.hpp"

#include <gtest/gtest.h>

namespace hollimar::http {
namespace {

struct ParseCase {
  const char* name;
  std::string body;
  LauncherFields expected;
};

class ParseFieldsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFieldsTest, Fields) { EXPECT_EQ(parse_fields(GetParam().body), GetParam().expected); }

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

TEST(FieldTest, TrimsUnicodeWhiteSpaceAndDefaultsToEmpty) {
  const LauncherFields fields{{"a", " \t x y \xC2\xA0"}, {"b", "\xE3\x80\x80z"}};
  EXPECT_EQ(field(fields, "a"), "x y");
  EXPECT_EQ(field(fields, "b"), "z");
  EXPECT_EQ(field(fields, "missing"), "");
  EXPECT_EQ(field(fields, "A"), "");  // keys are compared exactly
}

TEST(ReadQuotedTest, AdvancesPastTheClosingMark) {
  std::size_t pos = 2;
  const std::string_view text = R"(x "abc" rest)";
  EXPECT_EQ(read_quoted(text, pos), "abc");
  EXPECT_EQ(pos, 7u);
  pos = 0;
  EXPECT_EQ(read_quoted("\"open", pos), "open");
  EXPECT_EQ(pos, 5u);
  pos = 0;
  EXPECT_EQ(read_quoted("\"", pos), "");
  EXPECT_EQ(pos, 1u);
}

}  // namespace
}  // namespace hollimar::http
