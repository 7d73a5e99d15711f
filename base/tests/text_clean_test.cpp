/*
 * Checks the functions that filter, cut or measure outside text by feeding them raw bytes, valid
 * or not, and comparing the exact bytes that come back. Limits come in two units: characters for
 * strip_controls and first_chars, escaped bytes for cut_for_log. Tables of cases run through
 * parameterised suites, while the last check of the cut takes its limit from the output of escape,
 * which ties the two functions to the same byte widths. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace hollimar::text {
namespace {

TEST(StripControls, KeepsAtMostLimitCharactersNotBytes) {
  // 400 two-byte characters are cut to 300 characters (600 bytes).
  std::string umlauts;
  for (int i = 0; i < 400; ++i) umlauts += "\xC3\xA4";
  const std::string cut = strip_controls(umlauts, 300);
  EXPECT_EQ(code_point_count(cut), 300u);
  EXPECT_EQ(cut.size(), 600u);

  // One-byte characters go through the filter's ASCII run path, so the limit is checked there too;
  // a limit of 0 gives an empty text.
  EXPECT_EQ(strip_controls(std::string(400, 'a'), 300), std::string(300, 'a'));
  EXPECT_EQ(strip_controls("abc", 0), "");
}

TEST(FirstChars, CutsCharactersNotBytesAndKeepsControls) {
  // The newline counts as a character: a, newline and ä make three, so the cut falls after four
  // bytes.
  EXPECT_EQ(first_chars("a\n\xC3\xA4"
                        "bc",
                        3),
            "a\n\xC3\xA4");
  EXPECT_EQ(first_chars("ab", 64), "ab");
  // FF can't start a sequence, so each one becomes its own U+FFFD. The two replacements use up the
  // limit and x is cut.
  EXPECT_EQ(first_chars("\xFF\xFFx", 2), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StripControls, ControlCharactersAreDroppedBeforeCounting) {
  // C0 controls, DEL and the C1 range 0x80-0x9F go; 0xA0 (no-break space) stays.
  const std::string in = std::string("a\tb\nc\x7F") + "\xC2\x80" + "\xC2\x9F" + "\xC2\xA0" + "d";
  EXPECT_EQ(strip_controls(in, 300), std::string("abc") + "\xC2\xA0" + "d");
  // The limit counts kept characters only.
  EXPECT_EQ(strip_controls("\x01\x02\x03xyz", 2), "xy");
  EXPECT_EQ(strip_controls("\t\r\n", 300), "");
}

TEST(StripControls, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because b would otherwise be read as one more hex digit of the escape.
  // The U+FFFD made from FF is not a control, so it stays.
  EXPECT_EQ(strip_controls("a\xFF"
                           "b",
                           300),
            "a\xEF\xBF\xBD"
            "b");
}

// One input with the expected result of both cleaners, so a row shows where they differ.
struct StripCase {
  std::string in;
  std::string json;
  std::string markup;
};

// Googletest finds this overload by the argument's namespace; printing the size keeps the
// 5000-byte text out of the output.
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.in.size() << " bytes"; }

class StripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTest, Cleaners) {
  EXPECT_EQ(clean_json_text(GetParam().in), GetParam().json);
  EXPECT_EQ(strip_markup(GetParam().in), GetParam().markup);
}

// The row with the ESC byte loses just that byte and the newline: [31m is ordinary text.
INSTANTIATE_TEST_SUITE_P(Texts, StripTest,
                         ::testing::Values(StripCase{"plain", "plain", "plain"},
                                           StripCase{"say \"hi\"\\", "say hi", "say \"hi\"\\"},
                                           StripCase{"<b>bold</b>", "<b>bold</b>", "bbold/b"},
                                           StripCase{"a\x1b[31mb\n", "a[31mb", "a[31mb"},
                                           StripCase{std::string(5000, 'x'), std::string(5000, 'x'),
                                                     std::string(5000, 'x')}));

// The name becomes part of the test's name, so it must be unique within the table and free of
// spaces.
struct CutCase {
  const char* name;
  std::string in;
  std::size_t limit;
  std::string out;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutForLogTest : public ::testing::TestWithParam<CutCase> {};

// The limit applies to escaped bytes, the note counts raw ones. In ControlsKept, a, newline, b and
// 01 take 1 + 2 + 1 + 5 = 9 bytes and just fit. For 300 bytes of 02, 51 take 255 bytes and one
// more would make 260, so 249 are left out.
TEST_P(CutForLogTest, KeepsWholeCharactersWithinTheLimitAndCountsTheRest) {
  EXPECT_EQ(cut_for_log(GetParam().in, GetParam().limit), GetParam().out);
}

// "ä" is two bytes, "€" three, U+1F40E four.
INSTANTIATE_TEST_SUITE_P(
    Table, CutForLogTest,
    ::testing::Values(
        CutCase{"Short", "abc", 256, "abc"},
        CutCase{"ExactlyTheLimit", std::string(256, 'a'), 256, std::string(256, 'a')},
        CutCase{"OneByteOver", std::string(257, 'a'), 256,
                std::string(256, 'a') + "\u2026 (1 byte left out)"},
        CutCase{"DefaultLimitIs256Bytes", std::string(1000, 'v'), LOG_FIELD_BYTES,
                std::string(256, 'v') + "\u2026 (744 bytes left out)"},
        CutCase{"TwoByteCharacterNotSplit", "\u00e4\u00e4\u00e4", 5,
                "\u00e4\u00e4\u2026 (2 bytes left out)"},
        CutCase{"ThreeByteCharacterNotSplit", "ab\u20ac", 3, "ab\u2026 (3 bytes left out)"},
        CutCase{"FourByteCharacterNotSplit", "a\U0001F40E", 4, "a\u2026 (4 bytes left out)"},
        // Controls are the log's to escape; the cut keeps them, each as long as its escape.
        CutCase{"ControlsKept", "a\nb\x01" + std::string(10, 'c'), 9,
                "a\nb\x01\u2026 (10 bytes left out)"},
        CutCase{"ControlsCountAsTheirEscapes", "a\nb\x01" + std::string(10, 'c'), 8,
                "a\nb\u2026 (11 bytes left out)"},
        // 256 bytes of control characters would be a field of 1.5 KB.
        CutCase{"AFieldOfControlsStaysWithinTheLimit", std::string(300, '\x02'), LOG_FIELD_BYTES,
                std::string(51, '\x02') + "\u2026 (249 bytes left out)"},
        CutCase{"QuotesAndBackslashesAreTwoBytes", std::string(200, '"'), LOG_FIELD_BYTES,
                std::string(128, '"') + "\u2026 (72 bytes left out)"},
        CutCase{"NothingFits", "xyz", 0, "\u2026 (3 bytes left out)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The cut measures a text as `escape` writes it: the text stays whole exactly when its escaped
// form fits the limit. Each byte alone, every byte in one text, and UTF-8 among escapes.
TEST(CutForLogEscapesTest, KeepsATextWholeExactlyWhenItsEscapedFormFits) {
  std::vector<std::string> texts;
  std::string every_byte;
  for (int b = 0; b < 256; ++b) {
    // Length and character are passed so that the zero byte makes a text of one byte, not an empty
    // one.
    texts.emplace_back(1, static_cast<char>(b));
    every_byte += static_cast<char>(b);
  }
  texts.push_back(every_byte);
  texts.emplace_back("gr\xC3\xBCn \"\xE2\x82\xAC\" \\ \t\x01\x1F\x7F \xF0\x9F\x90\x8E\n");
  // 0F and 10 lie on both sides of the step from one hex digit to two, five and six bytes when
  // escaped.
  texts.emplace_back("\xC3\xA4\x7F\xC3\xA4\x0F\xE2\x82\xAC\x10\xC3\xA4");
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // No text here is empty, so written is at least 1 and written - 1 can't wrap round to a huge
    // limit.
    const std::size_t written = escape(text).size();
    EXPECT_EQ(cut_for_log(text, written), text);
    EXPECT_NE(cut_for_log(text, written - 1), text);
  }
}

TEST(IsBlank, WhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  // C2 A0 is the no-break space and E3 80 80 the ideographic space, so the check must work on
  // characters, not bytes.
  EXPECT_TRUE(is_blank(" \t\n\xC2\xA0\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" a "));
}

}  // namespace
}  // namespace hollimar::text
