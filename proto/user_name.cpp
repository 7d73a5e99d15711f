/*
 * Accepts 1 to 32 bytes of ASCII letters, digits and three punctuation marks, stopping at the
 * first broken rule.
 */
#include "proto/user_name.hpp"

namespace hollimar::accounts {

std::expected<void, std::string> check_user_name(std::string_view name) {
  if (name.empty() || name.size() > 32) {
    return std::unexpected(std::string(user_name_length_message));
  }
  for (char c : name) {
    // Literal ranges ignore the locale and refuse each byte of a multi-byte letter.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!allowed) return std::unexpected(std::string(user_name_characters_message));
  }
  return {};
}

}  // namespace hollimar::accounts
