// UTF-8 to UTF-16 and back on Windows, where the system speaks UTF-16 and the program UTF-8: the
// one converter of the tree, in two modes. Strict, for text that must arrive exactly as it is
// (settings, the environment, requests); replacing, for names that must always convert (paths).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hollimar::wide {

// nullopt when the text is not valid UTF-8, or too long for the system's calls (their sizes are
// int).
std::optional<std::wstring> from_utf8(std::string_view text);
// nullopt when the text is not valid UTF-16 (a lone surrogate), or too long as above.
std::optional<std::string> to_utf8(std::wstring_view text);

// Each invalid sequence becomes U+FFFD. Throws std::length_error for a text too long for the
// system's calls, which no name can be.
std::wstring from_utf8_replacing(std::string_view text);
// Each lone surrogate (which Windows names may hold) becomes U+FFFD; throws as above.
std::string to_utf8_replacing(std::wstring_view text);

}  // namespace hollimar::wide
