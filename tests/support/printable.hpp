// Test texts in a form fit for test names and failure messages.
#pragma once

#include <string>
#include <string_view>

namespace hollimar::testsupport {

// Printable ASCII stays as it is; every other byte (and the backslash) becomes \xNN; an empty
// text reads "(empty)".
std::string visible(std::string_view s);

}  // namespace hollimar::testsupport
