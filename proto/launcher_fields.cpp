#include "proto/launcher_fields.hpp"

#include "base/text.hpp"

namespace hollimar::http {

namespace {

// White space around the ':' of a key, taken byte by byte as if the text were Latin-1.
bool is_separator_space(char c) {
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
      prefixes.push_back(std::move(key));
      ++pos;
    } else {
      std::size_t end = pos;
      while (end < text.size() && !ends_bare_value(text[end])) ++end;
      fields.insert_or_assign(full_key(prefixes, key), text.substr(pos, end - pos));
      pos = end;
    }
  }
  return fields;
}

std::string field(const LauncherFields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  return std::string(text::trim(it->second));
}

}  // namespace hollimar::http
