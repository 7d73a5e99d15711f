// The game client's name tables ("Word_{LANG}.pxw"): the texts of the first-name, surname
// and horse-name keys a new rider picks, one table per language, cached for the stable's run.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hollimar::names {

// Key to name text, from one table file.
using NameTable = std::unordered_map<std::string, std::string>;

// One table per language code, added on first use and never reloaded. Shared by every
// launcher request; the mutex also covers reading a table file on a language's first use.
class NameCache {
 public:
  // The cached table of `language`, or the one `load` gives (stored under `language`);
  // none, and nothing cached, when `load` gives none.
  std::shared_ptr<const NameTable> get_or_load(
      const std::string& language, const std::function<std::optional<NameTable>()>& load);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const NameTable>, std::less<>> tables_;
};

// What both lookups need: the client's data folder (none: no tables) and the shared cache.
struct NamesContext {
  std::optional<std::filesystem::path> folder;
  std::shared_ptr<NameCache> cache = std::make_shared<NameCache>();
};

// True for keys starting with "PlayerFirstName_", "PlayerSurnamePart" or "HorseNamePart".
bool is_name_key(std::string_view key);

// Each byte plus the key byte, modulo 256; none unless every result is A-Z, a-z, 0-9 or "_".
std::optional<std::string> decode_key(std::span<const std::uint8_t> bytes, std::uint8_t key);

// Scans a table file's bytes: every well-formed entry with a name key, the later of two
// entries with one key winning.
NameTable parse_name_table(std::span<const std::uint8_t> file);

// Reads "Word_{language}.pxw" from `folder`, the language as given. None when unreadable
// (a warning only for "EN", whose table is the fallback of every other language).
std::optional<NameTable> load_name_table(const std::filesystem::path& folder,
                                         std::string_view language);

// The language code as a file-name part: trimmed and upper-cased; the empty code, and any
// code that is not 1 to 8 characters of A-Z, 0-9, "_" and "-", becomes "EN". The code
// comes from the launcher request, so it must never name a path or grow the cache freely.
std::string normalize_language(std::string_view language);

// The text of a name key in the language's table (the "EN" table when the language has
// none); the key itself when it is no name key or has no non-empty text.
std::string name_text(const NamesContext& names, std::string_view language, std::string_view key);

// The texts of all keys joined without separator; none when a key is empty or a name key
// has no text. A key that is no name key stands for itself.
std::optional<std::string> compose_name(const NamesContext& names, std::string_view language,
                                        std::span<const std::string_view> keys);
std::optional<std::string> compose_name(const NamesContext& names, std::string_view language,
                                        std::initializer_list<std::string_view> keys);

}  // namespace hollimar::names
