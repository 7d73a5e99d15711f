// UTF-8 to UTF-16 and back for the Windows side of the platform layer: the system speaks UTF-16,
// the program UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hollimar::platform::wide {

// nullopt when the text is not valid UTF-8.
std::optional<std::wstring> from_utf8(std::string_view text);
// nullopt when the text is not valid UTF-16 (a lone surrogate).
std::optional<std::string> to_utf8(std::wstring_view text);

}  // namespace hollimar::platform::wide
