#include <gtest/gtest.h>

#include "base/text.hpp"

namespace hollimar::text {
namespace {

// Cut-off and invalid sequences must never be read past their end.
TEST(TextSafetyTest, InvalidInputIsReadWithinBounds) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \xE2\x82", "\xE2\x82"},          {"\xF0", "\xF0"}, {"\xC3", "\xC3"}, {"  \xFF  ", "\xFF"},
      {"\xE2\x80\x83x\xE2\x80\x83", "x"},  // em space on both ends
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
  }
  std::string cut = "a\xF0\x9F";
  std::size_t pos = 1;
  EXPECT_EQ(next_code_point(cut, pos), U'\xFFFD');
  EXPECT_EQ(pos, cut.size());
}

}  // namespace
}  // namespace hollimar::text
