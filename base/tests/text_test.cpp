/*
 * Checks decoding, trimming, escaping, case change and percent-decoding against exact expected
 * bytes. Several tests tie functions together: what decode_lossy returns must satisfy
 * is_valid_utf8, and what clean_json_text returns must pass through json_string unchanged. Such a
 * test can therefore fail after a change to either of its two functions.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "tests/support/printable.hpp"

namespace hollimar::text {
namespace {

// As a string it joins to literals with +, and a letter after it can't be read as part of a hex
// escape.
const std::string FFFD = "\xEF\xBF\xBD";

struct LossyCase {
  std::string bytes;
  std::string expected;
};

using testsupport::visible;

void PrintTo(const LossyCase& c, std::ostream* os) { *os << visible(c.bytes); }

class DecodeLossyTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(DecodeLossyTest, EachMaximalInvalidSubsequenceBecomesOneReplacement) {
  const LossyCase& c = GetParam();
  EXPECT_EQ(decode_lossy(c.bytes), c.expected);
  // Valid input must come back unchanged. Invalid input can't, because the output is always valid,
  // which the next check confirms.
  EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
  EXPECT_TRUE(is_valid_utf8(decode_lossy(c.bytes)));
}

// E0 80 AF gives three replacements: 80 is below A0, the least second byte after E0, so E0 stands
// alone and the two other bytes count one each. F1 80 80 E1 80 C2 also gives three, since each new
// lead byte ends the sequence before it. The last row passes its length to keep the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Bytes, DecodeLossyTest,
    ::testing::Values(LossyCase{"", ""}, LossyCase{"plain", "plain"},
                      LossyCase{"gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x90\x8E",
                                "gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x90\x8E"},
                      LossyCase{"a\xFF"
                                "b",
                                "a" + FFFD + "b"},
                      LossyCase{"\x80\x80", FFFD + FFFD},  // lone continuation bytes, one each
                      LossyCase{"\xC3", FFFD},             // truncated at the end
                      LossyCase{"\xE2\x82"
                                "a",
                                FFFD + "a"},               // truncated three-byte sequence
                      LossyCase{"\xF0\x9F\x90", FFFD},     // truncated four-byte sequence
                      LossyCase{"\xC0\xAF", FFFD + FFFD},  // overlong lead never starts one
                      LossyCase{"\xE0\x80\xAF", FFFD + FFFD + FFFD},  // overlong three-byte form
                      LossyCase{"\xED\xA0\x80", FFFD + FFFD + FFFD},  // surrogate
                      LossyCase{"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
                      LossyCase{"\xF5\x80", FFFD + FFFD},
                      LossyCase{"\xF1\x80\x80\xE1\x80\xC2", FFFD + FFFD + FFFD},
                      LossyCase{std::string("a\0b", 3), std::string("a\0b", 3)}));

struct TrimCase {
  std::string text;
  std::string trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << visible(c.text); }

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

// White space between other characters must stay, as in "a b", and a text of nothing but spaces
// becomes empty.
TEST_P(TrimTest, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimTest,
    ::testing::Values(
        TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{" a b ", "a b"},
        TrimCase{"\t\n\v\f\r x \r\n", "x"},
        TrimCase{"\xC2\x85x\xC2\xA0", "x"},          // NEL, no-break space
        TrimCase{"\xE1\x9A\x80x\xE2\x80\x8A", "x"},  // ogham space, hair space
        TrimCase{"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // line and paragraph separators
        TrimCase{"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},
        // Not white space: zero-width space, byte order mark, Mongolian vowel separator.
        TrimCase{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, TrimCase{"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        TrimCase{"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"}, TrimCase{"\xC3\xA9 ", "\xC3\xA9"}));

TEST(EscapeTest, ControlCharactersQuotesAndBackslashes) {
  // Codes have no leading zero: 01 is written with one hex digit, 7F with two.
  EXPECT_EQ(escape("a\"b\\c\nd\re\tf\x01g\x7F"), "a\\\"b\\\\c\\nd\\re\\tf\\u{1}g\\u{7f}");
  EXPECT_EQ(escape("gr\xC3\xBCn"), "gr\xC3\xBCn");
  // The length of 4 is given because a plain C string would end at the zero byte.
  EXPECT_EQ(escape(std::string_view("a\0b\x1F", 4)), "a\\0b\\u{1f}");
}

TEST(EscapeTest, QuoteEscapesBetweenDoubleQuotes) {
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(JsonStringTest, EscapesOfTheJsonStandard) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Unlike escape, json_string leaves 7F as it is, and a slash needs no escape either.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\tc", R"("a\"b\tc")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xc2\x85", "\"\xc2\x85\""},  // C1 controls stay as they are
      {"Bl\xc3\xa4sse \xf0\x9f\x90\xb4 /", "\"Bl\xc3\xa4sse \xf0\x9f\x90\xb4 /\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json) << visible(c.text);
  // Invalid UTF-8 is refused here, not replaced: once for a byte that can't start a sequence, once
  // for a sequence cut off at the end.
  EXPECT_THROW(json_string("bad\xff"), error::Error);
  EXPECT_THROW(json_string("\xc3"), error::Error);
}

// The launcher interface writes cleaned texts as JSON strings and relies on their bytes
// staying the cleaned text: nothing the cleaner keeps may need an escape.
TEST(JsonStringTest, ACleanedTextNeedsNoEscape) {
  // The last text holds broken bytes and a surrogate; the cleaner turns them into U+FFFD, which
  // JSON can carry as it is.
  const std::string texts[] = {
      "say \"hi\" \\o/",
      std::string("\0\x01\b\t\n\f\r\x1f\x7f", 9),
      "\xc2\x80\xc2\x9f\xc2\xa0 Bl\xc3\xa4sse \xf0\x9f\x90\xb4",
      "bad\xff\xc3 and \xed\xa0\x80",
  };
  for (const std::string& t : texts) {
    const std::string clean = clean_json_text(t);
    // This fails if the cleaner lets through a quote, a backslash or a byte below 0x20, as
    // json_string would then add bytes.
    EXPECT_EQ(json_string(clean), "\"" + clean + "\"") << visible(t);
  }
}

TEST(AsciiCaseTest, OnlyAsciiLettersChange) {
  // C3 A9 is é, whose upper-case form would be C3 89; the bytes must stay the same.
  EXPECT_EQ(to_upper_ascii("nl-\xC3\xA9z"), "NL-\xC3\xA9Z");
  EXPECT_EQ(to_lower_ascii("EN_\xC3\x89Z"), "en_\xC3\x89z");
}

TEST(TextTest, PercentEscapesAreDecodedAndPlusIsASpaceOnlyInForms) {
  struct Case {
    std::string text, percent, form;
  };
  // A percent sign without two hex digits after it stays as text, and the case of the digits
  // doesn't matter.
  const std::vector<Case> cases = {
      {"a+b%20c", "a+b c", "a b c"},
      {"%2e%2E%2f%5C", "../\\", "../\\"},
      {"%zz%4", "%zz%4", "%zz%4"},
      {"100%", "100%", "100%"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.percent) << visible(c.text);
    EXPECT_EQ(form_decode(c.text), c.form) << visible(c.text);
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The empty piece in && adds no pair, b gets an empty value, and =v keeps its empty name. %3D is
  // decoded after the split, so its equals sign stays in the value.
  EXPECT_EQ(form_pairs("a=1&&b&c=x%3Dy+z&=v"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y z"}, {"", "v"}}));
}

}  // namespace
}  // namespace hollimar::text
