#include "proto/launcher_fields.hpp"

#include <algorithm>
#include <vector>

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

// The text from the byte after the quotation mark at `pos` up to the next quotation mark, or to
// the end; `pos` is left after the closing mark, or at the end.
std::string_view quoted_view(std::string_view text, std::size_t& pos) {
  const std::size_t start = std::min(pos + 1, text.size());
  const std::size_t end = text.find('"', start);
  if (end == std::string_view::npos) {
    pos = text.size();
    return text.substr(start);
  }
  pos = end + 1;
  return text.substr(start, end - start);
}

// The keys of the open objects, as the dotted prefix of their fields ("character."). Objects
// past the bounds are only counted, so that their '}' still closes the right one.
class Prefixes {
 public:
  std::size_t full_size(std::string_view key) const { return text_.size() + key.size(); }
  bool inside_skipped() const { return skipped_depth_ > 0; }
  std::string full_key(std::string_view key) const {
    std::string out = text_;
    out += key;
    return out;
  }

  void open(std::string_view key) {
    if (inside_skipped() || ends_.size() >= FIELD_DEPTH_LIMIT || full_size(key) > FIELD_KEY_LIMIT) {
      ++skipped_depth_;
      return;
    }
    ends_.push_back(text_.size());
    text_ += key;
    text_ += '.';
  }

  void close() {
    if (inside_skipped()) {
      --skipped_depth_;
    } else if (!ends_.empty()) {
      text_.resize(ends_.back());
      ends_.pop_back();
    }
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // the size of `text_` before each open object's key
  std::size_t skipped_depth_ = 0;
};

void keep(FieldReading& out, const Prefixes& prefixes, std::string_view key,
          std::string_view value) {
  if (prefixes.inside_skipped() || prefixes.full_size(key) > FIELD_KEY_LIMIT) {
    ++out.skipped;
    return;
  }
  std::string full = prefixes.full_key(key);
  if (out.fields.size() >= FIELD_COUNT_LIMIT && !out.fields.contains(full)) {
    ++out.skipped;
    return;
  }
  out.fields.insert_or_assign(std::move(full), std::string(value));
}

}  // namespace

std::string read_quoted(std::string_view text, std::size_t& pos) {
  return std::string(quoted_view(text, pos));
}

FieldReading read_fields(std::string_view body) {
  const std::string text = text::decode_lossy(body);
  FieldReading out;
  Prefixes prefixes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '"') {
      if (text[pos] == '}') prefixes.close();
      ++pos;
      continue;
    }
    const std::string_view key = quoted_view(text, pos);
    skip_separator_space(text, pos);
    if (pos >= text.size() || text[pos] != ':') continue;  // not a key: the byte is re-read
    ++pos;
    skip_separator_space(text, pos);
    if (pos >= text.size()) break;
    const char c = text[pos];
    if (c == '"') {
      keep(out, prefixes, key, quoted_view(text, pos));
    } else if (c == '{') {
      prefixes.open(key);
      ++pos;
    } else {
      std::size_t end = pos;
      while (end < text.size() && !ends_bare_value(text[end])) ++end;
      keep(out, prefixes, key, std::string_view(text).substr(pos, end - pos));
      pos = end;
    }
  }
  return out;
}

LauncherFields parse_fields(std::string_view body) { return read_fields(body).fields; }

std::string field(const LauncherFields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  return std::string(text::trim(it->second));
}

}  // namespace hollimar::http
