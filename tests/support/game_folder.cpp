/*
 * Builds binary game files in memory and writes them into a temporary folder. Plain structs hold
 * the field values, the *_record and name_entry functions turn them into Bytes, and item_file,
 * quest_file and name_table join those into whole files for GameFolder to store. Lengths and
 * counts are worked out when a record is written, unless an optional override supplies another
 * number. An override changes the field and not always the data behind it, which is how malformed
 * input is made.
 */
#include "tests/support/game_folder.hpp"

#include <bit>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/bytes.hpp"

namespace hollimar::fixture {

// ---- Bytes --------------------------------------------------------------------------------

Bytes& Bytes::u8(std::uint8_t v) {
  data_.push_back(v);
  return *this;
}

Bytes& Bytes::u16(std::uint16_t v) {
  bytes::append_le(data_, v);
  return *this;
}

Bytes& Bytes::u32(std::uint32_t v) {
  bytes::append_le(data_, v);
  return *this;
}

Bytes& Bytes::i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }

// Keeps the exact bit pattern: 1.0f becomes 0x3F800000, stored as 00 00 80 3F.
Bytes& Bytes::f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }

Bytes& Bytes::zeros(std::size_t n) { return fill(n, 0); }

Bytes& Bytes::fill(std::size_t n, std::uint8_t byte) {
  data_.insert(data_.end(), n, byte);
  return *this;
}

Bytes& Bytes::raw(std::span<const std::uint8_t> bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes& Bytes::raw(std::string_view bytes) {
  for (char c : bytes) data_.push_back(static_cast<std::uint8_t>(c));
  return *this;
}

Bytes& Bytes::append(const Bytes& other) { return raw(other.span()); }

void Bytes::put_u32(std::size_t offset, std::uint32_t v) {
  // All four bytes must fit: in an 8-byte buffer, 4 is the last valid offset.
  if (offset + 4 > data_.size()) throw std::out_of_range("put_u32 beyond the buffer");
  bytes::put_u32_at(data_, offset, v);
}

// Subtracts the key from each byte, wrapping below zero: with key 0x3C, 'A' (0x41) becomes 0x05
// and '!' (0x21) becomes 0xE5, since 0xE5 + 0x3C is 0x121, or 0x21 in one byte.
std::vector<std::uint8_t> scramble(std::string_view text, std::uint8_t key) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) - key));
  return out;
}

// ---- Records ------------------------------------------------------------------------------

Bytes record_header(const RecordHeader& header) {
  Bytes b;
  // Eight fixed bytes precede the name, so "Record" gives 14 in all. An overridden length alters
  // only the field; the full name is still written.
  b.u32(header.id)
      .u16(header.length.value_or(static_cast<std::uint16_t>(header.name.size())))
      .u8(header.zero)
      .u8(header.key)
      .raw(scramble(header.name, header.key));
  return b;
}

// Leaves length unset, so a name changed later by the test still gets a matching length.
RecordHeader header(std::uint32_t id, std::string name, std::uint8_t key) {
  RecordHeader h;
  h.id = id;
  h.name = std::move(name);
  h.key = key;
  return h;
}

ItemRecord item(std::uint32_t id, std::string name, std::uint32_t kind, float money, float stars) {
  ItemRecord r;
  r.header = header(id, std::move(name));
  r.kind = kind;
  r.money = money;
  r.stars = stars;
  return r;
}

HorseTypeRecord horse_type(std::uint32_t id, std::string name, std::uint32_t star_coin_price,
                           std::array<std::uint32_t, 2> look_items, std::uint32_t rider_level) {
  HorseTypeRecord r;
  r.header = header(id, std::move(name));
  r.star_coin_price = star_coin_price;
  r.look_items = look_items;
  r.rider_level = rider_level;
  return r;
}

FactionRecord faction(std::uint32_t id, std::string name) {
  FactionRecord r;
  r.header = header(id, std::move(name));
  return r;
}

QuestRecord quest(std::uint32_t id, std::string name) {
  QuestRecord r;
  r.header = header(id, std::move(name));
  return r;
}

NameEntry name_entry(std::string key, std::u16string text, std::uint8_t key_byte) {
  NameEntry e;
  e.key = std::move(key);
  e.text = std::move(text);
  e.key_byte = key_byte;
  return e;
}

Bytes item_record(const ItemRecord& item) {
  Bytes block;
  // Two words and 16 zeros put kind at +24; the 4 zeros after it put the prices at +32 and +36.
  block.u32(item.block_first).u32(item.block_tag).zeros(16).u32(item.kind).zeros(4);
  // Raw bits win over the float, so a test can store a pattern such as a particular NaN unchanged.
  if (item.money_bits) {
    block.u32(*item.money_bits);
  } else {
    block.f32(item.money);
  }
  if (item.stars_bits) {
    block.u32(*item.stars_bits);
  } else {
    block.f32(item.stars);
  }
  // Cuts as well as pads: a block_size of 36 drops the stars price, while one above 40 adds zeros.
  // Marker and header are added afterwards and stay whole.
  block.mutable_data().resize(item.block_size, 0);
  Bytes b;
  b.u32(ITEM_MARKER).append(record_header(item.header)).append(block);
  return b;
}

Bytes horse_type_record(const HorseTypeRecord& horse) {
  Bytes block;
  // Offsets within the block: checked at 20, price at 24, look items at 28 and 32, then 52 zeros
  // from 36 to 88, where the rider level ends the block at 92.
  block.u32(horse.block_first)
      .u32(horse.block_tag)
      .zeros(12)
      .u32(horse.checked)
      .u32(horse.star_coin_price)
      .u32(horse.look_items[0])
      .u32(horse.look_items[1])
      .zeros(52)
      .u32(horse.rider_level);
  block.mutable_data().resize(horse.block_size, 0);
  Bytes b;
  b.u32(HORSE_TYPE_MARKER).append(record_header(horse.header)).append(block);
  return b;
}

Bytes faction_record(const FactionRecord& faction) {
  Bytes b;
  b.u32(FACTION_MARKER).append(record_header(faction.header));
  return b;
}

// The typed overloads serialize at once, so changing the struct after add() does not affect the
// file.
ItemFile& ItemFile::add(const ItemRecord& item) { return add(item_record(item)); }
ItemFile& ItemFile::add(const HorseTypeRecord& horse) { return add(horse_type_record(horse)); }
ItemFile& ItemFile::add(const FactionRecord& faction) { return add(faction_record(faction)); }
ItemFile& ItemFile::add(const Bytes& raw) {
  records.push_back(raw);
  return *this;
}

// A single default faction takes 4 + 19 + 3 + 16 = 42 bytes, its marker starting at offset 4.
Bytes item_file(const ItemFile& file) {
  Bytes b;
  b.zeros(4);
  for (const auto& record : file.records) b.append(record).zeros(file.gap);
  // The scans stop 12 bytes before the end; padding keeps the last record inside the range.
  b.zeros(16);
  return b;
}

namespace {

void put_text(Bytes& b, const QuestText& text) {
  // An empty text is only the zero word; its key is not stored.
  if (text.text.empty()) {
    b.u32(0);
    return;
  }
  // Key and length share one word: "Done" with key 0x21 gives 0x21000004, followed by four
  // scrambled bytes.
  b.u32((static_cast<std::uint32_t>(text.key) << 24) |
        (static_cast<std::uint32_t>(text.text.size()) & 0xFFFFFF));
  b.raw(scramble(text.text, text.key));
}

void put_filler(Bytes& b, std::uint32_t filler, int count) {
  for (int i = 0; i < count; ++i) b.u32(filler);
}

}  // namespace

Bytes quest_record(const QuestRecord& q) {
  // Laid out from the body start upwards, the mirror of the reader's backward walk.
  Bytes b;
  // The prefix sits between header and body, so it lengthens the record without moving any field
  // counted from the end.
  b.raw(QUEST_MARKER).append(record_header(q.header)).raw(q.unread_prefix);
  b.u32(q.faction);
  put_filler(b, q.filler, 1);
  b.u32(q.repeat);
  put_filler(b, q.filler, 2);
  b.u32(q.levels[0]).u32(q.levels[1]);
  put_filler(b, q.filler, 6);
  put_text(b, q.texts[0]);
  // Fifteen words, 60 bytes. The filler counts in this function are part of the layout: one word
  // more or less shifts every field below it for a reader coming from the end.
  put_filler(b, q.filler, 2 + 2 + 11);  // two skipped, two read but unused, eleven skipped
  put_text(b, q.texts[1]);
  put_filler(b, q.filler, 4);
  put_text(b, q.texts[2]);
  put_filler(b, q.filler, 1);
  put_text(b, q.texts[3]);
  put_filler(b, q.filler, 1);
  put_text(b, q.texts[4]);
  put_filler(b, q.filler, 1);
  // File order differs from the struct here: reputation comes before money.
  b.u32(q.xp).u32(q.horse_xp).u32(q.reputation).i32(q.money);
  put_filler(b, q.filler, 8);
  put_text(b, q.texts[5]);
  put_filler(b, q.filler, 14);
  put_text(b, q.texts[6]);
  // An override changes only this number; the entries written still follow trailing.
  b.u32(q.count.value_or(static_cast<std::uint32_t>(q.trailing.size())));
  for (std::uint32_t v : q.trailing) b.u32(v);
  return b;
}

Bytes quest_file(std::span<const QuestRecord> quests, std::size_t lead) {
  Bytes b;
  // Nonzero filler puts the first marker at offset lead, 5 by default, so a reader has to search
  // for it.
  b.fill(lead, 0x5A);
  for (const auto& q : quests) b.append(quest_record(q));
  return b;
}

Bytes name_entry(const NameEntry& e) {
  // Counts UTF-16 units, not characters: "Anna" gives 8 bytes, and a character needing a surrogate
  // pair takes 4. Overridden to 6, the entry holds "Ann"; with 10, a zero unit follows the text.
  const std::uint32_t text_bytes =
      e.text_bytes.value_or(static_cast<std::uint32_t>(2 * e.text.size()));
  Bytes b;
  b.u16(e.key_length.value_or(static_cast<std::uint16_t>(e.key.size())))
      .u8(e.zero)
      .u8(e.key_byte)
      .raw(scramble(e.key, e.key_byte));
  // fixed[1] is never written; use text_bytes to vary that field.
  b.u32(e.fixed[0]).u32(text_bytes).u32(e.fixed[2]).u32(e.fixed[3]).u32(e.fixed[4]);
  Bytes text;
  for (char16_t unit : e.text) text.u16(static_cast<std::uint16_t>(unit));
  // An overridden length may cut the text short or ask for more than was written; pad with
  // zero units so the entry's size matches the length field.
  text.mutable_data().resize(text_bytes, 0);
  b.append(text);
  return b;
}

Bytes name_table(std::span<const NameEntry> entries, std::size_t lead) {
  Bytes b;
  b.fill(lead, 0xEE);
  for (const auto& e : entries) b.append(name_entry(e));
  // Three bytes are fewer than the four that open an entry (key length, zero, key byte), so no
  // further entry can begin here.
  b.zeros(3);
  return b;
}

Bytes pe_executable(std::uint32_t timestamp, std::uint16_t machine, std::size_t size) {
  constexpr std::size_t header = 0x80;
  Bytes b;
  b.raw("MZ");
  // Offset 0x3C of the DOS header holds the position of the PE header, so the stub is padded up to
  // there, and then on to 0x80 where the signature goes.
  b.mutable_data().resize(0x3C, 0);
  b.u32(header);
  b.mutable_data().resize(header, 0);
  // The explicit length keeps the two NUL bytes, which a view made from the bare literal would
  // lose. Machine lands at 0x84, the section count at 0x86 and the time stamp at 0x88.
  b.raw(std::string_view("PE\0\0", 4)).u16(machine).u16(1).u32(timestamp);
  // Only ever grows the file: the headers take 140 bytes, so a size of 100 still gives 140.
  if (b.size() < size) b.mutable_data().resize(size, 0);
  return b;
}

// ---- Folders ------------------------------------------------------------------------------

GameFolder::GameFolder() { std::filesystem::create_directories(data()); }

std::filesystem::path GameFolder::write_data(std::string_view name, const Bytes& bytes) const {
  return dir_.write(std::filesystem::path("Data") / name, bytes.span());
}

std::filesystem::path GameFolder::write_data(std::string_view name, std::string_view bytes) const {
  return dir_.write(std::filesystem::path("Data") / name, bytes);
}

std::filesystem::path GameFolder::write_manager(const ItemFile& file) const {
  return write_data("Manager.pxo", item_file(file));
}

std::filesystem::path GameFolder::write_player_setup(const ItemFile& file) const {
  return write_data("PlayerSetup.pxo", item_file(file));
}

std::filesystem::path GameFolder::write_app_change_scene(const ItemFile& file) const {
  return write_data("FO_AppChangeScene.pxo", item_file(file));
}

std::filesystem::path GameFolder::write_quests(std::string_view name,
                                               std::span<const QuestRecord> quests) const {
  return write_data(name, quest_file(quests));
}

std::filesystem::path GameFolder::write_names(std::string_view code,
                                              std::span<const NameEntry> entries) const {
  // The code "EN" gives "Word_EN.pxw".
  return write_data("Word_" + std::string(code) + ".pxw", name_table(entries));
}

// Only the executable has real structure; the other three files hold a single word, enough to
// exist but without any records. World.pxo and Global.pxo go through write_data and so land in
// "Data", while the first two go to the root.
void GameFolder::write_client(const Bytes& executable) const {
  dir_.write("PXStudioRuntimeMMO.exe", executable.span());
  dir_.write("Data.cch", std::string_view("cache"));
  write_data("World.pxo", std::string_view("world"));
  write_data("Global.pxo", std::string_view("global"));
}

}  // namespace hollimar::fixture
