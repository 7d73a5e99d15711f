// The launcher interface's wire format: the lenient reader that turns the game client's
// JSON-like bodies into dotted fields, and the small writer of its flat JSON answers.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.hpp"

namespace hollimar::http {

// A request's fields: dotted key ("character.Face") to value. A later value of a key
// replaces an earlier one.
using LauncherFields = std::map<std::string, std::string, std::less<>>;

// An answer: ("status", "1" or "0") first, then the route's pairs in order.
using LauncherReply = std::vector<std::pair<std::string, std::string>>;

// Reads a body; never fails. Invalid UTF-8 becomes U+FFFD, anything malformed is skipped,
// nested objects give dotted keys, bare values (numbers, true, '[...') are kept as text.
LauncherFields parse_fields(std::string_view body);

// The text from the byte after the quotation mark at `pos` up to the next quotation mark
// (no escapes), or to the end. `pos` is left after the closing mark, or at the end.
std::string read_quoted(std::string_view text, std::size_t& pos);

// The value with Unicode white space trimmed at both ends; empty when the key is absent.
std::string field(const LauncherFields& fields, std::string_view key);

// Every field but "launcher_hash", by key in byte order.
std::vector<std::pair<std::string, std::string>> loggable_fields(const LauncherFields& fields);

// The pairs as a log value: [("key", "value"), ...] with quotes, backslashes and control
// characters escaped, so a client cannot forge log lines.
std::string fields_log_text(const std::vector<std::pair<std::string, std::string>>& pairs);

LauncherReply ok_reply();
LauncherReply error_reply(std::string text);

// The answer as HTTP 200 with application/json: {"status":1,"Key":"value",...}; values are
// cleaned of quotation marks, backslashes and control characters, "status" is written bare.
Response json_reply(LauncherReply reply);

// The answer for every path that is not a route: error "Unknown endpoint.".
Response unknown_endpoint();

}  // namespace hollimar::http
