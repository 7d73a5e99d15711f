// Test fixtures that write small game folders in the game client's own file formats, so the
// readers of item catalogs, quest files, name tables and the client folder are tested on
// real bytes. Every record writer takes the values a test wants to vary and defaults the rest
// to a well-formed record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace hollimar::fixture {

// A growing little-endian byte buffer.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

  Bytes& u8(std::uint8_t v);
  Bytes& u16(std::uint16_t v);
  Bytes& u32(std::uint32_t v);
  Bytes& i32(std::int32_t v);
  Bytes& f32(float v);
  Bytes& zeros(std::size_t n);
  Bytes& fill(std::size_t n, std::uint8_t byte);
  Bytes& raw(std::span<const std::uint8_t> bytes);
  Bytes& raw(std::string_view bytes);
  Bytes& append(const Bytes& other);

  // Overwrites a u32 at `offset` (which must lie inside the buffer).
  void put_u32(std::size_t offset, std::uint32_t v);

  std::size_t size() const { return data_.size(); }
  const std::vector<std::uint8_t>& data() const { return data_; }
  std::span<const std::uint8_t> span() const { return data_; }
  std::vector<std::uint8_t>& mutable_data() { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

// The client's text scrambling: each stored byte plus the key, modulo 256, is the text byte.
std::vector<std::uint8_t> scramble(std::string_view text, std::uint8_t key);

// ---- Record header shared by item, horse-type, faction and quest records ----------------

// u32 id, u16 name length, a zero byte, the key byte, then the scrambled name. The length
// field and the zero byte can be overridden to write malformed headers.
struct RecordHeader {
  std::uint32_t id = 1;
  std::string name = "Record";
  std::uint8_t key = 0x3C;
  std::optional<std::uint16_t> length;  // default: name.size()
  std::uint8_t zero = 0;
};
Bytes record_header(const RecordHeader& header);
RecordHeader header(std::uint32_t id, std::string name, std::uint8_t key = 0x3C);

// Returns `value` after `change` was applied to it: a one-line variation of a default record
// for tables of cases.
template <typename T, typename F>
T with(T value, F&& change) {
  change(value);
  return value;
}

// ---- Item files ("Manager.pxo", "PlayerSetup.pxo", "FO_AppChangeScene.pxo") ------------

inline constexpr std::uint32_t ITEM_MARKER = 101;
inline constexpr std::uint32_t HORSE_TYPE_MARKER = 166;
inline constexpr std::uint32_t FACTION_MARKER = 156;
inline constexpr std::uint32_t BLOCK_TAG = 8217;

// Marker 101, header, then a block of at least 40 bytes: first u32 with 1 in its low 24 bits,
// second u32 8217, kind at +24, two f32 prices at +32 and +36.
struct ItemRecord {
  RecordHeader header = fixture::header(1, "Item");
  std::uint32_t kind = 0;
  float money = 0;
  float stars = 0;
  // Raw price bit patterns, when a test needs one that no float literal gives.
  std::optional<std::uint32_t> money_bits;
  std::optional<std::uint32_t> stars_bits;
  std::uint32_t block_first = 1;
  std::uint32_t block_tag = BLOCK_TAG;
  std::size_t block_size = 40;  // cut shorter to write a truncated record
};
Bytes item_record(const ItemRecord& item);
ItemRecord item(std::uint32_t id, std::string name, std::uint32_t kind = 0, float money = 0,
                float stars = 0);

// Marker 166, header, then a block of at least 92 bytes: first u32 1, second 8217, a checked
// u32 at +20, price at +24, look items at +28 and +32, rider level at +88.
struct HorseTypeRecord {
  RecordHeader header = fixture::header(1, "Horse");
  std::uint32_t checked = 0;  // must be below 65536 to be kept
  std::uint32_t star_coin_price = 0;
  std::array<std::uint32_t, 2> look_items{0, 0};
  std::uint32_t rider_level = 0;
  std::uint32_t block_first = 1;
  std::uint32_t block_tag = BLOCK_TAG;
  std::size_t block_size = 92;
};
Bytes horse_type_record(const HorseTypeRecord& horse);
HorseTypeRecord horse_type(std::uint32_t id, std::string name, std::uint32_t star_coin_price = 0,
                           std::array<std::uint32_t, 2> look_items = {0, 0},
                           std::uint32_t rider_level = 0);

// Marker 156 and a header; no block.
struct FactionRecord {
  RecordHeader header = fixture::header(1, "Faction");
};
Bytes faction_record(const FactionRecord& faction);
FactionRecord faction(std::uint32_t id, std::string name);

// A whole item file: four leading bytes (never scanned), the records in the order added with
// `gap` filler bytes after each, and trailing padding so the last record is scanned.
struct ItemFile {
  ItemFile& add(const ItemRecord& item);
  ItemFile& add(const HorseTypeRecord& horse);
  ItemFile& add(const FactionRecord& faction);
  ItemFile& add(const Bytes& raw);

  std::vector<Bytes> records;
  std::size_t gap = 3;
};
Bytes item_file(const ItemFile& file);

// ---- Quest files ("QuestChain*.pxo") ----------------------------------------------------

inline constexpr std::array<std::uint8_t, 8> QUEST_MARKER{0xFF, 0xFF, 0xFF, 0xFF,
                                                          0x7B, 0x00, 0x00, 0x00};

// One text inside a quest record: empty (written as the u32 0) or a u32 header (low 24 bits
// the length, top byte the key) and the scrambled bytes.
struct QuestText {
  std::string text;
  std::uint8_t key = 0x21;
};

// A quest record laid out as the reader walks it backwards from its end. `filler` is written
// into every u32 the reader skips or does not use, so tests can show those are never read.
struct QuestRecord {
  RecordHeader header = fixture::header(1, "Quest");
  std::vector<std::uint8_t> unread_prefix;  // body bytes below `faction`, never reached
  std::uint32_t faction = 0;
  std::uint32_t repeat = 0;
  std::array<std::uint32_t, 2> levels{1, 1};
  std::uint32_t xp = 0;
  std::uint32_t horse_xp = 0;
  std::int32_t money = 0;
  std::uint32_t reputation = 0;
  // The seven texts the reader passes over, in file order (lowest first).
  std::array<QuestText, 7> texts{QuestText{"Title"},     QuestText{""},     QuestText{"Goal one"},
                                 QuestText{""},          QuestText{"Done"}, QuestText{"Talk"},
                                 QuestText{"Quest text"}};
  std::uint32_t filler = 0xA5A5A5A5;
  std::vector<std::uint32_t> trailing;  // the k entries after the count
  std::optional<std::uint32_t> count;   // default: trailing.size()
};
// Marker, header and body of one record.
Bytes quest_record(const QuestRecord& quest);
QuestRecord quest(std::uint32_t id, std::string name);
// Several records back to back after `lead` filler bytes.
Bytes quest_file(std::span<const QuestRecord> quests, std::size_t lead = 5);

// ---- Name tables ("Word_{CODE}.pxw") ----------------------------------------------------

// One entry: u16 key length, a zero byte, the key byte, the scrambled key, then the u32
// fields 0, E (text bytes), 5, 0, 0 and E bytes of UTF-16LE text. Every field can be
// overridden to write a malformed entry.
struct NameEntry {
  std::string key = "PlayerFirstName_1";
  std::u16string text = u"Anna";
  std::uint8_t key_byte = 0x11;
  std::optional<std::uint16_t> key_length;  // default: key.size()
  std::uint8_t zero = 0;
  std::array<std::uint32_t, 5> fixed{0, 0, 5, 0, 0};  // [1] is replaced by the text length
  std::optional<std::uint32_t> text_bytes;            // default: 2 * text.size()
};
Bytes name_entry(const NameEntry& entry);
NameEntry name_entry(std::string key, std::u16string text, std::uint8_t key_byte = 0x11);
Bytes name_table(std::span<const NameEntry> entries, std::size_t lead = 2);

// ---- Client executable (for folder inspection) -------------------------------------------

inline constexpr std::uint32_t BUILD_3903_TIMESTAMP = 0x56C5BB68;
// An MZ stub with the PE header at 0x80: signature, machine and time stamp.
Bytes pe_executable(std::uint32_t timestamp = BUILD_3903_TIMESTAMP, std::uint16_t machine = 0x014C,
                    std::size_t size = 512);

// ---- Folders ------------------------------------------------------------------------------

// A game folder: `root()` holds the client, `data()` its "Data" folder with the data files.
class GameFolder {
 public:
  GameFolder();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data() const { return root() / "Data"; }

  // Writes a file into the data folder.
  std::filesystem::path write_data(std::string_view name, const Bytes& bytes) const;
  std::filesystem::path write_data(std::string_view name, std::string_view bytes) const;
  std::filesystem::path write_manager(const ItemFile& file) const;
  std::filesystem::path write_player_setup(const ItemFile& file) const;
  std::filesystem::path write_app_change_scene(const ItemFile& file) const;
  std::filesystem::path write_quests(std::string_view name,
                                     std::span<const QuestRecord> quests) const;
  std::filesystem::path write_names(std::string_view code,
                                    std::span<const NameEntry> entries) const;

  // The files the client folder check expects: the executable, "Data.cch",
  // "Data/World.pxo" and "Data/Global.pxo".
  void write_client(const Bytes& executable = pe_executable()) const;

 private:
  testsupport::TempDir dir_;
};

}  // namespace hollimar::fixture
