// UTF-8 text helpers: validation, lossy decoding, Unicode white space, log escaping and the
// JSON string writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollimar::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_lossy(std::string_view bytes);
std::string decode_lossy(std::span<const std::uint8_t> bytes);

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes Unicode white space at both ends (invalid sequences count as text).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Escapes control characters, quotes and backslashes so outside text cannot forge log lines:
// \" \\ \n \r \t \0, any other control character as \u{hex}.
std::string escape(std::string_view text);
// The escaped text between double quotes: how texts appear in log fields and debug forms.
std::string quote(std::string_view text);

// The one JSON string writer: the text between double quotes with the escapes of RFC 8259
// (\" \\ \b \t \n \f \r, other characters below 0x20 as \u00 and two lower-case hex
// digits); everything else, DEL and non-ASCII included, stays as it is. Text that is not valid
// UTF-8 throws error::Error, as the JSON library's writer would.
std::string json_string(std::string_view text);

// ASCII-only case helpers.
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Percent escapes decoded; a '%' without two hex digits stays as it is. The decoded bytes are
// not checked as UTF-8.
std::string percent_decode(std::string_view text);
// As percent_decode, with '+' read as a space (form encoding, a URL's query).
std::string form_decode(std::string_view text);

// The pairs of an application/x-www-form-urlencoded text (a URL's query): split at '&' (empty
// pieces skipped), key and value split at the first '=' (no '=': an empty value), '+' read as
// a space and percent escapes decoded; a '%' without two hex digits stays as it is. The
// decoded bytes are not checked as UTF-8.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

// Decodes one code point at `pos` and advances `pos`; an invalid sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t c);
// Number of code points of valid UTF-8 text.
std::size_t code_point_count(std::string_view text);

// The first `limit` characters (not bytes) of the text; text that is not valid UTF-8 is decoded
// with replacement characters first.
std::string first_chars(std::string_view text, std::size_t limit);

// Drops the C0 controls, DEL and the C1 controls (code points below 32 and 127 to 159) and keeps
// at most `limit` of the remaining characters (characters, not bytes); bytes that are not
// UTF-8 become U+FFFD. The one cleaner of outside text (a client's chat, the tunnel tool's
// output, a friend's or host's answers, the directory's) before it is shown to a player, the
// console or a log field: a terminal acts on C1 controls as it does on escape sequences.
std::string strip_controls(std::string_view text, std::size_t limit = std::string::npos);

// How much of an outside text one log field shows, in bytes.
inline constexpr std::size_t LOG_FIELD_BYTES = 256;

// An outside text cut for a log field, so that no peer decides how long a record grows: the
// text as it is when it fits in `limit` bytes as the log writes it (escaped), else its first
// characters that fit, "…" and the number of bytes left out ("abc… (1021 bytes left out)").
// Escaping stays with the log's fields; strip_controls first where C1 controls may come.
std::string cut_for_log(std::string_view text, std::size_t limit = LOG_FIELD_BYTES);

// Drops the double quote, the backslash and control characters: the result can stand between
// the quotes of a JSON string as it is.
std::string clean_json_text(std::string_view text);

// Drops the characters < and > and control characters.
std::string strip_markup(std::string_view text);

// True when every character of the text is Unicode white space (also for the empty text).
bool is_blank(std::string_view text);

}  // namespace hollimar::text
