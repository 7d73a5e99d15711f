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
