/*
 * Cleans text one code point at a time. The three cleaners share filter and differ in the
 * characters they refuse and in their limit; is_blank walks the text the same way but only tests
 * it.
 */
#include "server/social.hpp"

#include "base/text.hpp"

namespace hollimar::social {

namespace {

// Tab (9) and line feed (10) count too, so cleaned text ends up on one line.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Keeps the characters for which `keep` holds, at most `limit` of them. Text that is not
// valid UTF-8 is decoded with replacement characters first.
template <typename Keep>
std::string filter(std::string_view text, std::size_t limit, Keep keep) {
  // Owns the repaired text that the view is pointed at, so it must live as long as the loop.
  std::string decoded;
  if (!text::is_valid_utf8(text)) {
    decoded = text::decode_lossy(text);
    text = decoded;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < limit) {
    const char32_t c = text::next_code_point(text, pos);
    // A dropped character does not use up the limit: with limit 2, "a", line feed, "b", "c" gives
    // "ab".
    if (!keep(c)) continue;
    text::append_utf8(out, c);
    ++kept;
  }
  return out;
}

// The largest size_t, which the count of kept characters cannot reach before the text ends.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

}  // namespace

std::string clean_chat_text(std::string_view text, std::size_t limit) {
  return filter(text, limit, [](char32_t c) { return !is_control(c); });
}

std::string clean_json_text(std::string_view text) {
  return filter(text, kNoLimit,
                [](char32_t c) { return !is_control(c) && c != U'"' && c != U'\\'; });
}

std::string strip_markup(std::string_view text) {
  return filter(text, kNoLimit,
                [](char32_t c) { return !is_control(c) && c != U'<' && c != U'>'; });
}

bool is_blank(std::string_view text) {
  std::string decoded;
  if (!text::is_valid_utf8(text)) {
    decoded = text::decode_lossy(text);
    text = decoded;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!text::is_white_space(text::next_code_point(text, pos))) return false;
  }
  return true;
}

}  // namespace hollimar::social
