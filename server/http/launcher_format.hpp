// The launcher interface's answers and request log: the small writer of its flat JSON answers
// and the log forms of a request's fields (the reader is in proto/launcher_fields.hpp).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/server.hpp"
#include "proto/launcher_fields.hpp"

namespace hollimar::http {

// An answer: ("status", "1" or "0") first, then the route's pairs in order.
using LauncherReply = std::vector<std::pair<std::string, std::string>>;

// Every field but "launcher_hash", by key in byte order.
std::vector<std::pair<std::string, std::string>> loggable_fields(const LauncherFields& fields);

// How many pairs the request record shows, and about how many bytes of them, so one record
// stays under a kilobyte whatever the body: ten a second of them, which anyone can make, add
// under 10 KB a second. Each key and value is cut at text::LOG_FIELD_BYTES. A rider's create
// request may lose its last pairs here; its looks are logged whole once the rider is made.
inline constexpr std::size_t LOGGED_FIELDS = 64;
inline constexpr std::size_t LOGGED_FIELDS_BYTES = 768;

// The pairs as a log value: [("key", "value"), ...] with quotes, backslashes and control
// characters escaped, so a client cannot forge log lines. Each text is cut for the log; past
// LOGGED_FIELDS pairs or LOGGED_FIELDS_BYTES the list ends with the count of the rest
// ([("a", "1"), and 192 more]).
std::string fields_log_text(const std::vector<std::pair<std::string, std::string>>& pairs);

LauncherReply ok_reply();
LauncherReply error_reply(std::string text);

// The answer as HTTP 200 with application/json: {"status":1,"Key":"value",...}; values are
// cleaned of quotation marks, backslashes and control characters, "status" is written bare.
Response json_reply(LauncherReply reply);

// The answer for every path that is not a route: error "Unknown endpoint.".
Response unknown_endpoint();

}  // namespace hollimar::http
