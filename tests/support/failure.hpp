// What a test expects to fail: the messages of the error it throws.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hollimar::testsupport {

// Runs `body` and returns the message chain of what it throws, outermost first; a body that
// throws nothing is a test failure (and an empty chain).
std::vector<std::string> failure_chain(const std::function<void()>& body);

}  // namespace hollimar::testsupport
