/*
 * Turns the name keys of players and horses into text in a requested language, using the client's
 * word files. A request's language is first reduced to a short code, which selects both the cache
 * entry and the file; a file that cannot be read gives way to the default language. Files are
 * scanned for records, and only name keys are kept. A key without text comes back unchanged, which
 * the composing functions take as failure.
 */
#include "server/gamedata/names.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"

namespace hollimar::names {

namespace {

const log::Target& log_target() {
  static const log::Target target("hollimar_server::names");
  return target;
}

constexpr std::string_view DEFAULT_LANGUAGE = "EN";
// A language code comes from a launcher request and names a file; longer codes are no
// language and fall back to the default.
constexpr std::size_t MAX_LANGUAGE = 8;
constexpr std::size_t MAX_KEY = 127;
constexpr std::uint32_t TEXT_KIND = 5;

using bytes::u16_at;
using bytes::u32_at;

bool key_char(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// UTF-16LE code units up to the first unit 0; an unpaired surrogate becomes U+FFFD.
std::string decode_utf16(std::span<const std::uint8_t> bytes) {
  std::string out;
  // An odd last byte is ignored.
  const std::size_t units = bytes.size() / 2;
  for (std::size_t u = 0; u < units; ++u) {
    const char16_t unit = u16_at(bytes, 2 * u);
    if (unit == 0) break;
    // A pair is joined into one code point: D83D and DE00 give 1F600. A high half without its
    // partner falls through to the replacement below, and the unit after it is then decoded on its
    // own.
    if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
      const char16_t low = u16_at(bytes, 2 * (u + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                   (static_cast<char32_t>(low) - 0xDC00));
        ++u;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      text::append_utf8(out, U'\uFFFD');
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const NameTable> NameCache::get_or_load(
    const std::string& language, const std::function<std::optional<NameTable>()>& load) {
  // Held while loading, so two first requests of one language read the file once.
  std::lock_guard lock(mutex_);
  if (const auto it = tables_.find(language); it != tables_.end()) return it->second;
  // Runs under the lock, so a slow load also delays requests for other languages.
  auto table = load();
  // A failed load is not stored, so the next request tries again.
  if (!table) return nullptr;
  auto shared = std::make_shared<const NameTable>(std::move(*table));
  tables_.emplace(language, shared);
  return shared;
}

std::size_t NameCache::size() const {
  std::lock_guard lock(mutex_);
  return tables_.size();
}

bool is_name_key(std::string_view key) {
  return key.starts_with("PlayerFirstName_") || key.starts_with("PlayerSurnamePart") ||
         key.starts_with("HorseNamePart");
}

// Each stored byte is shifted by `key`, wrapping at 256: byte 0xFF with shift 0x42 gives 0x41,
// "A". One result outside letters, digits and underscore rejects the whole key, which helps the
// scanner tell records from other data.
std::optional<std::string> decode_key(std::span<const std::uint8_t> bytes, std::uint8_t key) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    const auto c = static_cast<std::uint8_t>(b + key);
    if (!key_char(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Searches for records at every offset, without relying on a header. A record is a 16-bit key
// length, a zero byte, the shift, the key, five 32-bit words (zero, text size in bytes, kind,
// zero, zero) and the text. A failed check moves on by one byte; a match jumps past the whole
// record.
NameTable parse_name_table(std::span<const std::uint8_t> file) {
  NameTable table;
  const std::size_t size = file.size();
  std::size_t i = 0;
  while (i + 4 < size) {
    const std::size_t length = u16_at(file, i);
    // Ensures that the key and the five words lie inside the file before they are read.
    const bool fixed_fits =
        length >= 1 && length <= MAX_KEY && file[i + 2] == 0 && i + 24 + length <= size;
    if (!fixed_fits) {
      ++i;
      continue;
    }
    auto key = decode_key(file.subspan(i + 4, length), file[i + 3]);
    const std::size_t f = i + 4 + length;
    // Held in 64 bits so that adding a large size from the file to the offset cannot wrap in the
    // bounds check.
    const std::uint64_t text_bytes = u32_at(file, f + 4);
    if (!key || u32_at(file, f) != 0 || text_bytes % 2 != 0 || u32_at(file, f + 8) != TEXT_KIND ||
        u32_at(file, f + 12) != 0 || u32_at(file, f + 16) != 0 ||
        i + 24 + length + text_bytes > size) {
      ++i;
      continue;
    }
    const std::size_t text_start = i + 24 + length;
    if (is_name_key(*key)) {
      // A later record with the same key replaces the earlier one.
      table.insert_or_assign(
          std::move(*key),
          decode_utf16(file.subspan(text_start, static_cast<std::size_t>(text_bytes))));
    }
    // A record at 100 with a 3-byte key and 8 bytes of text has its text at 127, and the scan
    // resumes at 135.
    i = text_start + static_cast<std::size_t>(text_bytes);
  }
  return table;
}

std::optional<NameTable> load_name_table(const std::filesystem::path& folder,
                                         std::string_view language) {
  const auto path = folder / fmt::format("Word_{}.pxw", language);
  std::string content;
  try {
    content = file::read_all(path);
  } catch (const std::exception& e) {
    // Only the default language warns, as it has no further fallback.
    if (language == DEFAULT_LANGUAGE) {
      log_target().warn(fmt::format("cannot read the client's name table: {}", e.what()),
                        {{"path", file::utf8(path)}});
    }
    return std::nullopt;
  }
  NameTable table =
      parse_name_table({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  log_target().debug("name table loaded", {{"path", file::utf8(path)},
                                           {"entries", static_cast<std::uint64_t>(table.size())}});
  return table;
}

// The result becomes part of a file name, so only capitals, digits, underscore and hyphen pass:
// "de" becomes "DE", while "a/b" gives the default. Lower case must be raised before the check.
std::string normalize_language(std::string_view language) {
  if (!text::is_valid_utf8(language)) return std::string(DEFAULT_LANGUAGE);
  const std::string code = text::to_upper_ascii(text::trim(language));
  if (code.empty() || code.size() > MAX_LANGUAGE) return std::string(DEFAULT_LANGUAGE);
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return std::string(DEFAULT_LANGUAGE);
    }
  }
  return code;
}

std::string name_text(const NamesContext& names, std::string_view language, std::string_view key) {
  if (!is_name_key(key)) return std::string(key);
  if (names.folder && names.cache) {
    const std::string code = normalize_language(language);
    const auto table = names.cache->get_or_load(code, [&]() -> std::optional<NameTable> {
      auto own = load_name_table(*names.folder, code);
      // The default table is then cached under the requested code, so the missing file is not
      // tried on each request.
      if (own || code == DEFAULT_LANGUAGE) return own;
      return load_name_table(*names.folder, DEFAULT_LANGUAGE);
    });
    // The lookup runs on our own reference, after the cache's lock is released.
    if (table) {
      // An empty text counts as missing. The default language is not consulted for a single absent
      // key.
      if (const auto it = table->find(std::string(key));
          it != table->end() && !it->second.empty()) {
        return it->second;
      }
    }
  }
  log_target().debug("no text for name key", {{"key", key}});
  return std::string(key);
}

// Joins the parts without separators; parts that are not name keys are used literally. One empty
// key or one name key without text voids the whole name, so no partial name is returned. An empty
// list gives an empty string.
std::optional<std::string> compose_name(const NamesContext& names, std::string_view language,
                                        std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (key.empty()) return std::nullopt;
  }
  std::vector<std::string> parts;
  parts.reserve(keys.size());
  for (std::string_view key : keys) parts.push_back(name_text(names, language, key));
  std::string joined;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // A name key that comes back as itself had no text.
    if (parts[k] == keys[k] && is_name_key(keys[k])) return std::nullopt;
    joined += parts[k];
  }
  return joined;
}

std::optional<std::string> compose_name(const NamesContext& names, std::string_view language,
                                        std::initializer_list<std::string_view> keys) {
  return compose_name(names, language,
                      std::span<const std::string_view>(keys.begin(), keys.size()));
}

}  // namespace hollimar::names
