// The launcher interface's lenient field reader: turns the game client's JSON-like bodies (and
// the launcher's answers, for the self-test client) into dotted fields. It never fails.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace hollimar::http {

// A request's fields: dotted key ("character.Face") to value. A later value of a key
// replaces an earlier one.
using LauncherFields = std::map<std::string, std::string, std::less<>>;

// What the reader keeps of any body: a dotted key longer than FIELD_KEY_LIMIT bytes, an object
// nested deeper than FIELD_DEPTH_LIMIT and a key past the FIELD_COUNT_LIMIT-th are skipped and the
// reading goes on. Keys of nested objects repeat their parents' keys, so without these bounds a
// 60 KB body could make megabytes of keys; with them the keys hold at most 64 KiB, and the values
// are pieces of the body.
inline constexpr std::size_t FIELD_KEY_LIMIT = 256;
inline constexpr std::size_t FIELD_DEPTH_LIMIT = 16;
inline constexpr std::size_t FIELD_COUNT_LIMIT = 256;

struct FieldReading {
  LauncherFields fields;
  std::size_t skipped = 0;  // values the body holds that were not kept
};

// Reads a body; never fails. Invalid UTF-8 becomes U+FFFD, anything malformed is skipped,
// nested objects give dotted keys, bare values (numbers, true, '[...') are kept as text.
FieldReading read_fields(std::string_view body);
// The fields of read_fields.
LauncherFields parse_fields(std::string_view body);

// The text from the byte after the quotation mark at `pos` up to the next quotation mark
// (no escapes), or to the end. `pos` is left after the closing mark, or at the end.
std::string read_quoted(std::string_view text, std::size_t& pos);

// The value with Unicode white space trimmed at both ends; empty when the key is absent.
std::string field(const LauncherFields& fields, std::string_view key);

}  // namespace hollimar::http
