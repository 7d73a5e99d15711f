/*
 * Finds records in the client's binary files by trying byte positions for a marker number and then
 * checking what follows, since the scanners use no index or record table. A scan reads the marker,
 * lets read_record_header check and decode the name, and takes its values at fixed offsets behind
 * it. load_catalog runs the scans over the files in a set order and decides which record wins when
 * an id appears twice. The Catalog handle delays that work until a lookup needs it and does it
 * once for all its copies.
 */
#include "server/gamedata/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "platform/file.hpp"

namespace hollimar::catalog {

namespace {

using bytes::u16_at;
using bytes::u32_at;

const log::Target& log_target() {
  static const log::Target target("hollimar_server::catalog");
  return target;
}

constexpr std::uint32_t BLOCK_TAG = 8217;
// The block sizes reach to the end of the last value read: an item's second price at offset 36
// ends at 40, a horse's level at offset 88 ends at 92. Reading further into a block needs a larger
// size here.
constexpr std::size_t ITEM_BLOCK = 40;
constexpr std::size_t HORSE_BLOCK = 92;

// The block that follows an item or horse-type name: at least `size` bytes, a first u32 with
// 1 in its low 24 bits (the top byte varies) and the tag 8217.
bool block_at(std::span<const std::uint8_t> file, std::size_t b, std::size_t size) {
  // The length test must come first, as it keeps the two reads inside the file. A first value of
  // 0x05000001 passes, because the mask leaves 1.
  return b + size <= file.size() && (u32_at(file, b) & 0xFFFFFF) == 1 &&
         u32_at(file, b + 4) == BLOCK_TAG;
}

// A positive finite price, subnormals included; zero, negatives, infinity and NaN give 0.
float price_at(std::span<const std::uint8_t> file, std::size_t p) {
  // As an unsigned number a float with the sign bit set is 0x80000000 or more, infinity is
  // 0x7F800000 and NaNs lie above it, so one range test sorts them all out. 0x3F800000 passes and
  // gives 1.0.
  const std::uint32_t bits = u32_at(file, p);
  return bits >= 1 && bits <= 0x7F7FFFFF ? std::bit_cast<float>(bits) : 0.0f;
}

}  // namespace

std::optional<std::string> decode_name(std::span<const std::uint8_t> bytes, std::uint8_t key) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    // The cast back to eight bits does the wrapping: byte 250 with key 71 sums to 321, which
    // becomes 65, the letter A.
    const auto c = static_cast<std::uint8_t>(b + key);
    // Space is 32 and so refuses the whole name. Random bytes seldom pass this test, which helps
    // the scanners reject chance matches.
    if (c < 33 || c > 126) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<RecordHeader> read_record_header(std::span<const std::uint8_t> file, std::size_t p) {
  // p is compared first because the subtraction is unsigned and would wrap to a huge number for a
  // p past the end.
  if (p > file.size() || file.size() - p < 8) return std::nullopt;
  const std::uint16_t length = u16_at(file, p + 4);
  if (length < 1 || length > 128 || file[p + 6] != 0) return std::nullopt;
  const std::uint8_t key = file[p + 7];
  if (file.size() - (p + 8) < length) return std::nullopt;
  auto name = decode_name(file.subspan(p + 8, length), key);
  if (!name) return std::nullopt;
  // The body may lie exactly at the end of the file, so a caller must check the length before
  // reading from it.
  return RecordHeader{u32_at(file, p), std::move(*name), p + 8 + length};
}

std::vector<CatalogItem> scan_items(std::span<const std::uint8_t> file) {
  std::vector<CatalogItem> out;
  if (file.size() < 16) return out;
  std::size_t i = 4;  // the first four bytes of a file are never a record
  while (i + 12 <= file.size()) {
    if (u32_at(file, i) == 101) {
      auto header = read_record_header(file, i + 4);
      // The upper bound keeps the narrowing to 16 bits below from turning one id into another.
      if (header && header->id >= 1 && header->id <= 0xFFFF &&
          block_at(file, header->body, ITEM_BLOCK)) {
        const std::size_t b = header->body;
        out.push_back(CatalogItem{static_cast<std::uint16_t>(header->id),
                                  std::move(header->name),
                                  u32_at(file, b + 24),
                                  {price_at(file, b + 32), price_at(file, b + 36)}});
        // Resume at the record's first name byte rather than past its block, so a record
        // that begins inside another one's block is still found.
        i += 12;
        continue;
      }
    }
    // Records are not aligned, so a failed match moves on by a single byte.
    ++i;
  }
  return out;
}

// Unlike scan_items this moves one byte on after a match too, so records overlapping in any way
// are found.
std::vector<HorseType> scan_horse_types(std::span<const std::uint8_t> file) {
  std::vector<HorseType> out;
  for (std::size_t i = 4; i + 12 < file.size(); ++i) {
    if (u32_at(file, i) != 166) continue;
    auto header = read_record_header(file, i + 4);
    if (!header || header->id < 1 || header->id > 0xFFFF) continue;
    const std::size_t b = header->body;
    if (!block_at(file, b, HORSE_BLOCK)) continue;
    const std::uint32_t price = u32_at(file, b + 24);
    const std::uint32_t level = u32_at(file, b + 88);
    // Further checks against chance matches: a price of 999,999 or a level of 1000 still passes.
    // The value at offset 20 is only tested, not kept.
    if (u32_at(file, b + 20) >= 65536 || price >= 1'000'000 || level > 1000) continue;
    out.push_back(HorseType{static_cast<std::uint16_t>(header->id),
                            std::move(header->name),
                            price,
                            {u32_at(file, b + 28), u32_at(file, b + 32)},
                            level});
  }
  return out;
}

std::vector<CatalogFaction> scan_factions(std::span<const std::uint8_t> file) {
  std::vector<CatalogFaction> out;
  for (std::size_t i = 4; i + 12 < file.size(); ++i) {
    if (u32_at(file, i) != 156) continue;
    auto header = read_record_header(file, i + 4);
    // No block is checked for factions, so the marker, the header and this narrow id range are all
    // that tells a record from other bytes.
    if (!header || header->id < 1 || header->id > 999) continue;
    out.push_back(CatalogFaction{static_cast<std::uint16_t>(header->id), std::move(header->name)});
  }
  return out;
}

std::string debug_text(const QuestReward& r) {
  return fmt::format(
      "QuestReward {{ xp: {}, horse_xp: {}, money: {}, faction: {}, reputation: {} }}", r.xp,
      r.horse_xp, r.money, r.faction, r.reputation);
}

namespace {

// Turns a failed read into a warning and an empty result, so one bad file costs only its own
// records.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string_view warning) {
  try {
    return file::read_all(path);
  } catch (const std::exception& e) {
    log_target().warn(fmt::format("{}: {}", warning, e.what()), {{"path", file::utf8(path)}});
    return std::nullopt;
  }
}

// The span only borrows the string's bytes; the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Tables load_catalog(const std::optional<std::filesystem::path>& folder) {
  Tables t;
  if (!folder) return t;

  // The order matters: the first record of an item id is kept, so Manager.pxo outranks the other
  // two. Factions and horse types come from it alone.
  constexpr std::array<std::string_view, 3> ITEM_FILES{"Manager.pxo", "PlayerSetup.pxo",
                                                       "FO_AppChangeScene.pxo"};
  for (std::size_t f = 0; f < ITEM_FILES.size(); ++f) {
    const auto content =
        read_file(*folder / ITEM_FILES[f], "cannot read the client's item catalog");
    if (!content) continue;
    const auto bytes = bytes_of(*content);
    const bool manager = f == 0;
    for (CatalogItem& item : scan_items(bytes)) {
      // Done before storing, so that a kind of 0 in the table can only come from Manager.pxo.
      if (!manager && item.kind == 0) item.kind = NO_KIND;
      t.items.try_emplace(item.id, std::move(item));  // the first record of an id wins
    }
    if (manager) {
      for (CatalogFaction& faction : scan_factions(bytes)) {
        t.factions.try_emplace(faction.id, std::move(faction));
      }
      for (HorseType& horse : scan_horse_types(bytes)) {
        t.horse_types.insert_or_assign(horse.id, std::move(horse));  // the last one wins
      }
    }
  }

  std::vector<std::uint32_t> unreadable;
  for (const auto& path : quest_files(*folder)) {
    const auto content = read_file(path, "cannot read a quest file");
    if (!content) continue;
    QuestScan scan = scan_quest_file(bytes_of(*content));
    // Here the later record replaces the earlier one, so the order of quest_files decides between
    // two files with the same quest id.
    for (CatalogQuest& quest : scan.quests) t.quests.insert_or_assign(quest.id, std::move(quest));
    unreadable.insert(unreadable.end(), scan.unreadable.begin(), scan.unreadable.end());
  }
  if (!unreadable.empty()) {
    // The ids are gathered over all quest files and sorted for a single warning.
    std::sort(unreadable.begin(), unreadable.end());
    log_target().warn(
        "quest records whose rewards could not be read; they pay nothing",
        {{"count", static_cast<std::uint64_t>(unreadable.size())},
         log::Field::display("ids", fmt::format("[{}]", fmt::join(unreadable, ", ")))});
  }

  log_target().debug("client catalog loaded",
                     {{"dir", folder->string()},
                      {"items", static_cast<std::uint64_t>(t.items.size())},
                      {"quests", static_cast<std::uint64_t>(t.quests.size())},
                      {"factions", static_cast<std::uint64_t>(t.factions.size())},
                      {"horses", static_cast<std::uint64_t>(t.horse_types.size())}});
  return t;
}

// ---- Catalog handle -------------------------------------------------------------------------

struct Catalog::State {
  std::optional<std::filesystem::path> folder;
  // A once_flag can't be copied or moved; holding it behind the shared pointer lets Catalog be
  // copied while the copies share one flag.
  std::once_flag once;
  Tables tables;
};

Catalog new_catalog(std::optional<std::filesystem::path> folder) {
  auto state = std::make_shared<Catalog::State>();
  state->folder = std::move(folder);
  return Catalog(std::move(state));
}

Catalog Catalog::from_tables(Tables tables) {
  auto state = std::make_shared<State>();
  state->tables = std::move(tables);
  // Uses up the flag with an empty call. Otherwise the first lookup would run load_catalog without
  // a folder and replace the given tables with empty ones.
  std::call_once(state->once, [] {});
  return Catalog(std::move(state));
}

// Can fill the tables although it is const, because only the pointer to the state is const here.
// If the load throws, the flag stays unused and the next caller tries again.
const Tables& Catalog::tables() const {
  // The first caller loads; callers arriving meanwhile wait; afterwards the tables are only
  // read, so no lock is needed.
  std::call_once(state_->once, [this] { state_->tables = load_catalog(state_->folder); });
  return state_->tables;
}

namespace {

template <typename Map>
auto find_in(const Map& map, std::uint32_t id) -> const typename Map::mapped_type* {
  // The cast drops the upper bits, so 65537 would find id 1; callers must turn away ids above
  // 0xFFFF first.
  const auto it = map.find(static_cast<std::uint16_t>(id));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

const CatalogItem* Catalog::item(std::uint32_t id) const {
  if (id > 0xFFFF) return nullptr;
  return find_in(tables().items, id);
}

const HorseType* Catalog::horse_type(std::uint32_t id) const {
  if (id > 0xFFFF) return nullptr;
  return find_in(tables().horse_types, id);
}

const CatalogQuest* Catalog::quest(std::uint32_t id) const {
  if (id > 0xFFFF) return nullptr;
  return find_in(tables().quests, id);
}

bool Catalog::has_faction(std::uint32_t id) const {
  if (id > 0xFFFF) return false;
  return find_in(tables().factions, id) != nullptr;
}

bool Catalog::is_empty() const {
  const Tables& t = tables();
  return t.items.empty() && t.quests.empty();
}

}  // namespace hollimar::catalog
