/*
 * Runs check_user_name over good and bad names and compares each refusal with the shared message
 * constant.
 */
#include "proto/user_name.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace hollimar::accounts {
namespace {

TEST(UserNameTest, Rule) {
  const std::string length(user_name_length_message);
  const std::string characters(user_name_characters_message);
  struct Case {
    std::string name;
    std::string error;  // empty: good
  };
  std::string accented17;
  // Each é takes two bytes, so 17 make 34 and break the limit of 32. The name also has forbidden
  // characters, which proves length is judged first and in bytes.
  for (int i = 0; i < 17; ++i) accented17 += "\xc3\xa9";
  const Case cases[] = {
      {"", length},
      {std::string(33, 'a'), length},
      {std::string(32, 'a'), ""},
      {".", ""},
      {"_", ""},
      {"Anna-Lena_2.x", ""},
      {"an na", characters},
      {"a\xc3\xa9z", characters},
      {accented17, length},
      {"anna;", characters},
      {"anna'--", characters},
      {std::string("a\0b", 3), characters},
  };
  // An empty `error` marks a name that must pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(text::escape(c.name));
    const auto result = check_user_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace hollimar::accounts
