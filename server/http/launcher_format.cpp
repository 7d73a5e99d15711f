#include "server/http/launcher_format.hpp"

#include <fmt/format.h>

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
  std::size_t shown = 0;
  for (const auto& [key, value] : pairs) {
    if (shown == LOGGED_FIELDS) break;
    std::string pair = shown == 0 ? "(" : ", (";
    pair += text::quote(text::cut_for_log(key));
    pair += ", ";
    pair += text::quote(text::cut_for_log(value));
    pair += ')';
    // The first pair is always shown: two cut texts, even escaped throughout, stay below the
    // budget.
    if (shown > 0 && out.size() + pair.size() > LOGGED_FIELDS_BYTES) break;
    out += pair;
    ++shown;
  }
  if (shown < pairs.size()) out += fmt::format(", and {} more", pairs.size() - shown);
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
    // Values are cleaned, not escaped, as the launcher interface has them; a cleaned text needs
    // no escape, so its JSON string is the text between quotes.
    const std::string clean = text::clean_json_text(value);
    body += '"';
    body += key;
    body += "\":";
    body += key == "status" ? clean : text::json_string(clean);
  }
  body += '}';
  return Response::json(std::move(body));
}

Response unknown_endpoint() { return json_reply(error_reply("Unknown endpoint.")); }

}  // namespace hollimar::http
