/*
 * Reads the launcher's loosely formed request bodies into a flat map and writes its flat JSON
 * answers. Parsing is one forward scan: the helpers share a position that they move on, and a
 * stack of enclosing keys supplies the dotted prefix. Logging takes the map through a filter and
 * then an escaping formatter, while replies are built as ordered pairs and serialized in one
 * place.
 */
#include "server/launcher_format.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "server/social.hpp"

namespace hollimar::http {

namespace {

// White space around the ':' of a key, taken byte by byte as if the text were Latin-1.
bool is_separator_space(char c) {
  // Where char is signed, 0x85 and 0xA0 would be negative and never match without this cast.
  const auto b = static_cast<unsigned char>(c);
  return (b >= 9 && b <= 13) || b == 32 || b == 0x85 || b == 0xA0;
}

bool ends_bare_value(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '}';
}

void skip_separator_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_separator_space(text[pos])) ++pos;
}

std::string full_key(const std::vector<std::string>& prefixes, const std::string& key) {
  std::string out;
  for (const auto& prefix : prefixes) {
    out += prefix;
    out += '.';
  }
  out += key;
  return out;
}

}  // namespace

// Expects `pos` on the opening mark and moves it forward even when the closing mark is absent, so
// the parsing loop makes progress. For `"ab":1` from 0 it returns ab and leaves `pos` at 4, on the
// colon.
std::string read_quoted(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos + 1;
  if (start >= text.size()) {
    pos = text.size();
    return {};
  }
  const std::size_t end = text.find('"', start);
  if (end == std::string_view::npos) {
    pos = text.size();
    return std::string(text.substr(start));
  }
  pos = end + 1;
  return std::string(text.substr(start, end - start));
}

LauncherFields parse_fields(std::string_view body) {
  const std::string text = text::decode_lossy(body);
  LauncherFields fields;
  std::vector<std::string> prefixes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '"') {
      // The outermost '{' follows no key and pushes nothing, so its '}' finds the stack empty and
      // is skipped.
      if (text[pos] == '}' && !prefixes.empty()) prefixes.pop_back();
      ++pos;
      continue;
    }
    std::string key = read_quoted(text, pos);
    skip_separator_space(text, pos);
    if (pos >= text.size() || text[pos] != ':') continue;  // not a key: the byte is re-read
    ++pos;
    skip_separator_space(text, pos);
    if (pos >= text.size()) break;
    const char c = text[pos];
    if (c == '"') {
      std::string value = read_quoted(text, pos);
      fields.insert_or_assign(full_key(prefixes, key), std::move(value));
    } else if (c == '{') {
      // The object's key becomes only a prefix, so an empty object leaves no field.
      prefixes.push_back(std::move(key));
      ++pos;
    } else {
      // The ending byte is left for the main loop, since a '}' there must still pop its prefix:
      // `{"a":{"b":1},"c":2}` gives a.b and c, not a.c. With nothing before the ending byte, the
      // value is stored empty.
      std::size_t end = pos;
      while (end < text.size() && !ends_bare_value(text[end])) ++end;
      fields.insert_or_assign(full_key(prefixes, key), text.substr(pos, end - pos));
      pos = end;
    }
  }
  return fields;
}

// Trimming happens on lookup, so the map and the log keep the value as parsed. A caller cannot
// tell an absent key from a blank value.
std::string field(const LauncherFields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  return std::string(text::trim(it->second));
}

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
    out += "(\"";
    out += text::escape(key);
    out += "\", \"";
    out += text::escape(value);
    out += "\")";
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
    // Values are cleaned because nothing is escaped below; keys are written as they are, so they
    // must need no escaping.
    const std::string clean = social::clean_json_text(value);
    body += '"';
    body += key;
    body += "\":";
    // Written without quotation marks, so the status must be valid bare JSON: an error reply of
    // "No" gives {"status":0,"Error":"No"}.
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
