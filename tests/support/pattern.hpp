// Text matchers with ECMAScript regular expressions (std::regex), the same on every system:
// GoogleTest's own regex matchers use POSIX regexes on Linux and a small syntax of their own on
// Windows that has no brackets, counts or groups.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace hollimar::testsupport {

// The text holds a match of `pattern` somewhere.
MATCHER_P(ContainsPattern, pattern,
          std::string(negation ? "has no" : "has a") + " match of the pattern " +
              ::testing::PrintToString(std::string(pattern))) {
  return std::regex_search(std::string(arg), std::regex(std::string(pattern)));
}

// The whole text matches `pattern`.
MATCHER_P(MatchesPattern, pattern,
          std::string(negation ? "does not match" : "matches") + " the pattern " +
              ::testing::PrintToString(std::string(pattern))) {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace hollimar::testsupport
