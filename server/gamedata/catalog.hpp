// What the server knows of the game client's own content: items, horse types, factions and
// quests, scanned out of the client's data files once, on first use, and read without a lock
// afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/gamedata/catalog_quest.hpp"

namespace hollimar::catalog {

// Kind stored for a kind-0 item of the two scene files: the item has no kind.
inline constexpr std::uint32_t NO_KIND = 0xFFFFFFFF;

struct CatalogItem {
  std::uint16_t id = 0;
  std::string name;
  std::uint32_t kind = 0;
  // [0] price in shillings, [1] in star coins; 0 or a positive finite number.
  std::array<float, 2> price{0, 0};

  bool operator==(const CatalogItem&) const = default;
};

struct HorseType {
  std::uint16_t id = 0;
  std::string name;
  std::uint32_t star_coin_price = 0;
  // Catalog item ids whose names give a new horse's body and hair.
  std::array<std::uint32_t, 2> look_items{0, 0};
  std::uint32_t rider_level = 0;

  bool operator==(const HorseType&) const = default;
};

struct CatalogFaction {
  std::uint16_t id = 0;
  std::string name;

  bool operator==(const CatalogFaction&) const = default;
};

struct Tables {
  std::unordered_map<std::uint16_t, CatalogItem> items;
  std::unordered_map<std::uint16_t, CatalogQuest> quests;
  std::unordered_map<std::uint16_t, HorseType> horse_types;
  std::map<std::uint16_t, CatalogFaction> factions;
};

// ---- Record scanning (the client's ".pxo" files, held whole in memory) --------------------

struct RecordHeader {
  std::uint32_t id = 0;
  std::string name;
  std::size_t body = 0;  // first byte after the name
};

// The header at `p`: u32 id, u16 name length 1..128, a zero byte, the key byte and the
// scrambled name, which must decode to 33..126. None when invalid or cut off by the end.
std::optional<RecordHeader> read_record_header(std::span<const std::uint8_t> file, std::size_t p);
// Each byte plus the key, modulo 256; none unless every result is in 33..126.
std::optional<std::string> decode_name(std::span<const std::uint8_t> bytes, std::uint8_t key);

// Every well-formed record in file order, duplicates included (the loader decides which
// record of an id wins). Item kinds are returned as stored.
std::vector<CatalogItem> scan_items(std::span<const std::uint8_t> file);
std::vector<HorseType> scan_horse_types(std::span<const std::uint8_t> file);
std::vector<CatalogFaction> scan_factions(std::span<const std::uint8_t> file);

// ---- Quest files ----------------------------------------------------------------------------

// Entries of `folder` named "QuestChain*.pxo" (case-sensitive), sorted case-insensitively
// as Windows lists them, so a quest id found twice resolves the same on every machine.
std::vector<std::filesystem::path> quest_files(const std::filesystem::path& folder);

// Each byte plus the key, modulo 256; none unless every result is in 32..126.
std::optional<std::string> decode_quest_text(std::span<const std::uint8_t> bytes, std::uint8_t key);

struct QuestScan {
  std::vector<CatalogQuest> quests;       // in file order
  std::vector<std::uint32_t> unreadable;  // ids of records whose rewards could not be read
};
QuestScan scan_quest_file(std::span<const std::uint8_t> file);

// ---- The catalog ------------------------------------------------------------------------

// Reads the three item files and the quest files of `folder` into the four tables; empty
// tables without a folder. Never fails: unreadable files are logged and skipped.
Tables load_catalog(const std::optional<std::filesystem::path>& folder);

// A shared handle: copies see the same tables, built once by whichever caller asks first.
class Catalog {
 public:
  // Lookups build the catalog on first use, except for ids above 0xFFFF, which give none
  // at once. Pointers stay valid as long as any copy of the handle lives.
  const CatalogItem* item(std::uint32_t id) const;
  const HorseType* horse_type(std::uint32_t id) const;
  const CatalogQuest* quest(std::uint32_t id) const;
  bool has_faction(std::uint32_t id) const;
  // True when no item and no quest was read (horse types and factions do not count).
  bool is_empty() const;
  // All four tables; builds first.
  const Tables& tables() const;

  // A catalog built from given tables, for tests of the rules that consult it.
  static Catalog from_tables(Tables tables);

 private:
  struct State;
  explicit Catalog(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Catalog new_catalog(std::optional<std::filesystem::path> folder);
  std::shared_ptr<State> state_;
};

// Stores the folder; nothing is read until the first lookup.
Catalog new_catalog(std::optional<std::filesystem::path> folder);

}  // namespace hollimar::catalog
