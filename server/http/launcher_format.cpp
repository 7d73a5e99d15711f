#include "server/http/launcher_format.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace hollimar::http {

std::vector<std::pair<std::string, std::string>> loggable_fields(const LauncherFields& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : fields) {
    if (key != "launcher_hash") out.emplace_back(key, value);
  }
  // std::map keeps its keys in byte order already; sorting keeps that a stated property.
  std::sort(out.begin(), out.end());
  return out;
}

std::string fields_log_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out += ", ";
    first = false;
    out += '(';
    out += text::quote(key);
    out += ", ";
    out += text::quote(value);
    out += ')';
  }
  out += "]";
  return out;
}

LauncherReply ok_reply() { return {{"status", "1"}}; }

LauncherReply error_reply(std::string text) {
  return {{"status", "0"}, {"Error", std::move(text)}};
}

Response json_reply(LauncherReply reply) {
  std::string body = "{";
  bool first = true;
  for (const auto& [key, value] : reply) {
    if (!first) body += ',';
    first = false;
    const std::string clean = text::clean_json_text(value);
    body += '"';
    body += key;
    body += "\":";
    if (key == "status") {
      body += clean;
    } else {
      body += '"';
      body += clean;
      body += '"';
    }
  }
  body += '}';
  return Response::json(std::move(body));
}

Response unknown_endpoint() { return json_reply(error_reply("Unknown endpoint.")); }

}  // namespace hollimar::http
