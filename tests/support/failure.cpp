/*
 * Turns whatever a callable throws into its messages; ADD_FAILURE is non-fatal, so a callable that
 * throws nothing still returns normally.
 */
#include "tests/support/failure.hpp"

#include <gtest/gtest.h>

#include <exception>

#include "base/error.hpp"

namespace hollimar::testsupport {

std::vector<std::string> failure_chain(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return error::chain(std::current_exception());
  }
  ADD_FAILURE() << "no error was thrown";
  return {};
}

}  // namespace hollimar::testsupport
