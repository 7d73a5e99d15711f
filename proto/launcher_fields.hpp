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

// Reads a body; never fails. Invalid UTF-8 becomes U+FFFD, anything malformed is skipped,
// nested objects give dotted keys, bare values (numbers, true, '[...') are kept as text.
LauncherFields parse_fields(std::string_view body);

// The text from the byte after the quotation mark at `pos` up to the next quotation mark
// (no escapes), or to the end. `pos` is left after the closing mark, or at the end.
std::string read_quoted(std::string_view text, std::size_t& pos);

// The value with Unicode white space trimmed at both ends; empty when the key is absent.
std::string field(const LauncherFields& fields, std::string_view key);

}  // namespace hollimar::http
