// Riders seeing and talking to each other: the text cleaners used for chat and for texts that
// go back to the game client, and the chat, relay and actor-sync handlers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hollimar::social {

// Drops control characters (code points below 32 and 127 to 159) and keeps at most `limit`
// of the remaining characters (characters, not bytes).
std::string clean_chat_text(std::string_view text, std::size_t limit);

// Drops the double quote, the backslash and control characters: the result can stand between
// the quotes of a JSON string as it is.
std::string clean_json_text(std::string_view text);

// Drops the characters < and > and control characters.
std::string strip_markup(std::string_view text);

// True when every character of the text is Unicode white space (also for the empty text).
bool is_blank(std::string_view text);

}  // namespace hollimar::social
