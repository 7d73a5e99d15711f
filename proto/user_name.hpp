// The rule every user name keeps, on both sides: the stable creates accounts only under such
// names, and a friend refuses a host's answer naming another, since the name goes into the
// game's raw command line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace hollimar::accounts {

inline constexpr std::string_view user_name_length_message = "user name must be 1 to 32 characters";
inline constexpr std::string_view user_name_characters_message =
    "user name may only contain letters, digits, '_', '-' and '.'";

// Nothing, or the message of the rule the name breaks (length first, then characters).
std::expected<void, std::string> check_user_name(std::string_view name);

}  // namespace hollimar::accounts
