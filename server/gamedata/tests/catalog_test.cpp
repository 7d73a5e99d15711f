/*
 * Checks the scanners that pick item, horse-type and faction records out of raw file bytes, and
 * the catalog handle that builds its tables from them on first use. The scan tests start from a
 * good record, change a field with the fixture helpers, and look at which records come back and in
 * what order. The handle tests write files into a game folder, then count the "client catalog
 * loaded" log lines to learn whether and how often the tables were built. A file must be written
 * before the first lookup that builds, or the catalog does not see it.
 */
#include "server/gamedata/catalog.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "tests/support/game_folder.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::catalog {
namespace {

using fixture::Bytes;
using fixture::with;

// Takes any list whose records have an id, and keeps order and repeats, so one comparison covers
// which records were found and in what sequence.
std::vector<std::uint16_t> ids_of(const auto& records) {
  std::vector<std::uint16_t> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// ---- Record header -------------------------------------------------------------------------

struct HeaderCase {
  std::string name;
  fixture::RecordHeader header;
  std::size_t cut = 0;  // bytes removed from the end of the written header
  // None means the reader must refuse the header.
  std::optional<std::string> expected_name;
};

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, Reads) {
  // Three filler bytes put the header at position 3, so a reader that ignored the position it is
  // given would fail.
  Bytes file;
  file.fill(3, 0x77).append(fixture::record_header(GetParam().header));
  file.mutable_data().resize(file.size() - GetParam().cut);
  const auto header = read_record_header(file.span(), 3);
  if (!GetParam().expected_name) {
    EXPECT_FALSE(header);
    return;
  }
  ASSERT_TRUE(header);
  EXPECT_EQ(header->name, *GetParam().expected_name);
  EXPECT_EQ(header->id, GetParam().header.id);
  // The body position counts from the start of the file, filler included. The file ends right
  // after the name, so here it equals the file size.
  EXPECT_EQ(header->body, file.size());
}

// A name has 1 to 128 bytes, each from 33 to 126, so a space (32) and 127 are refused. The header
// reader puts no limit on the id; 0xFFFFFFFF passes here and is left to the scans. Key 0xF0 forces
// a wrap, as 'W' (0x57) plus 0xF0 is 0x147, more than a byte holds. Cutting two bytes from a
// one-letter name takes the name and one byte of the fixed part.
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderTest,
    ::testing::Values(
        HeaderCase{"Plain", fixture::header(7, "Saddle"), 0, "Saddle"},
        HeaderCase{"AnyIdHere", fixture::header(0xFFFFFFFF, "X"), 0, "X"},
        HeaderCase{"Printable33To126", fixture::header(1, "!~"), 0, "!~"},
        HeaderCase{"KeyWrapsModulo256", fixture::header(1, "Wrap", 0xF0), 0, "Wrap"},
        HeaderCase{"Name128", fixture::header(1, std::string(128, 'n')), 0, std::string(128, 'n')},
        HeaderCase{"Name129", fixture::header(1, std::string(129, 'n')), 0, std::nullopt},
        HeaderCase{"LengthZero", with(fixture::header(1, "A"), [](auto& h) { h.length = 0; }), 0,
                   std::nullopt},
        HeaderCase{"NonZeroThirdByte", with(fixture::header(1, "A"), [](auto& h) { h.zero = 1; }),
                   0, std::nullopt},
        HeaderCase{"Space", fixture::header(1, "Two words"), 0, std::nullopt},
        HeaderCase{"Del", fixture::header(1, "A\x7f"), 0, std::nullopt},
        HeaderCase{"NameCutByEnd", fixture::header(1, "Bridle"), 1, std::nullopt},
        HeaderCase{"FixedPartCut", fixture::header(1, "B"), 2, std::nullopt}),
    [](const auto& c) { return c.param.name; });

// Ten past the end matters as well as the end itself: size minus position would wrap to a huge
// unsigned number there and make the header seem to fit.
TEST(HeaderTest, PositionBeyondTheEnd) {
  const Bytes file = fixture::record_header(fixture::header(1, "A"));
  EXPECT_FALSE(read_record_header(file.span(), file.size()));
  EXPECT_FALSE(read_record_header(file.span(), file.size() + 10));
}

// ---- Items -----------------------------------------------------------------------------------

struct ItemCase {
  std::string name;
  fixture::ItemRecord item;
  bool read;
};

class ItemScanTest : public ::testing::TestWithParam<ItemCase> {};

// A refused record must leave the list empty. A read one must come back once, with the id, name
// and kind that were written.
TEST_P(ItemScanTest, OneRecord) {
  const auto file = fixture::item_file(fixture::ItemFile().add(GetParam().item));
  const auto items = scan_items(file.span());
  if (!GetParam().read) {
    EXPECT_TRUE(items.empty());
    return;
  }
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, GetParam().item.header.id);
  EXPECT_EQ(items[0].name, GetParam().item.header.name);
  EXPECT_EQ(items[0].kind, GetParam().item.kind);
}

// The good record that the item cases vary. It is const, so each case changes a copy and cannot
// affect the next.
const fixture::ItemRecord saddle = fixture::item(12, "Saddle", 3, 250.0f, 4.0f);

// Ids 1 to 65535 are read; 0 and 65536 are dropped, not cut to 16 bits. The block's first word
// needs 1 in its low 24 bits while its top byte is free: 0xAB000001 passes, 0x00010001 does not.
// The tag must be 8217, and the kind is kept whatever its value.
INSTANTIATE_TEST_SUITE_P(
    Records, ItemScanTest,
    ::testing::Values(
        ItemCase{"Plain", saddle, true},
        ItemCase{"IdZero", with(saddle, [](auto& r) { r.header.id = 0; }), false},
        ItemCase{"Id65535", with(saddle, [](auto& r) { r.header.id = 65535; }), true},
        ItemCase{"Id65536", with(saddle, [](auto& r) { r.header.id = 65536; }), false},
        ItemCase{"Name129", with(saddle, [](auto& r) { r.header.name = std::string(129, 'x'); }),
                 false},
        ItemCase{"ZeroByteSet", with(saddle, [](auto& r) { r.header.zero = 2; }), false},
        ItemCase{"NameWithSpace", with(saddle, [](auto& r) { r.header.name = "Red saddle"; }),
                 false},
        ItemCase{"NameWith127", with(saddle, [](auto& r) { r.header.name = "Sad\x7f"; }), false},
        ItemCase{"TagNot8217", with(saddle, [](auto& r) { r.block_tag = 8218; }), false},
        ItemCase{"FirstTopByteFree", with(saddle, [](auto& r) { r.block_first = 0xAB000001; }),
                 true},
        ItemCase{"FirstLowBitsNotOne", with(saddle, [](auto& r) { r.block_first = 0x00010001; }),
                 false},
        ItemCase{"FirstZero", with(saddle, [](auto& r) { r.block_first = 0; }), false},
        ItemCase{"KindKept", with(saddle, [](auto& r) { r.kind = 0xDEADBEEF; }), true}),
    [](const auto& c) { return c.param.name; });

TEST(ItemScanTest, ReadsKindAndPrices) {
  const auto file = fixture::item_file(fixture::ItemFile().add(saddle));
  const auto items = scan_items(file.span());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (CatalogItem{12, "Saddle", 3, {250.0f, 4.0f}}));
}

// Only positive finite prices are kept, bit for bit, from the smallest denormal to the largest
// float. Negative values, infinities and not-a-number become plain zero, and the item itself is
// still read.
TEST(ItemScanTest, PriceBitPatterns) {
  struct Case {
    std::uint32_t bits;
    float expected;
  };
  const Case cases[] = {
      {std::bit_cast<std::uint32_t>(-1.0f), 0.0f},
      {0x00000000, 0.0f},
      {0x80000000, 0.0f},  // negative zero
      {0x7F800000, 0.0f},  // infinity
      {0xFF800000, 0.0f},  // negative infinity
      {0x7FC00000, 0.0f},  // not a number
      {0x00000001, std::numeric_limits<float>::denorm_min()},
      {0x7F7FFFFF, std::numeric_limits<float>::max()},
      {std::bit_cast<std::uint32_t>(1.5f), 1.5f},
  };
  for (const Case& c : cases) {
    auto record = saddle;
    // Both price fields get the same bits, so each pattern tests the rule on both.
    record.money_bits = c.bits;
    record.stars_bits = c.bits;
    const auto items = scan_items(fixture::item_file(fixture::ItemFile().add(record)).span());
    ASSERT_EQ(items.size(), 1u) << c.bits;
    // Compared as bits because -0.0f equals 0.0f as a float, which would hide a negative zero that
    // was let through.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(items[0].price[0]),
              std::bit_cast<std::uint32_t>(c.expected))
        << std::hex << c.bits;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(items[0].price[1]),
              std::bit_cast<std::uint32_t>(c.expected))
        << std::hex << c.bits;
  }
}

// The record is the last thing in the file, so a block of 39 bytes ends one byte short of the 40
// an item needs.
TEST(ItemScanTest, BlockMustFitInTheFile) {
  for (std::size_t block : {std::size_t{39}, std::size_t{40}}) {
    Bytes file;
    file.zeros(4).append(
        fixture::item_record(with(saddle, [&](auto& r) { r.block_size = block; })));
    EXPECT_EQ(scan_items(file.span()).size(), block == 40 ? 1u : 0u) << block;
  }
}

// Records starting at offsets 0 to 3 are passed over and offset 4 is the first that counts. This
// is why the hand-built files in the other scan tests begin with four zero bytes.
TEST(ItemScanTest, FirstFourBytesAreNeverARecord) {
  for (std::size_t lead = 0; lead <= 4; ++lead) {
    Bytes file;
    file.zeros(lead).append(fixture::item_record(saddle)).zeros(8);
    EXPECT_EQ(scan_items(file.span()).size(), lead == 4 ? 1u : 0u) << lead;
  }
}

TEST(ItemScanTest, ShortFilesAreSafe) {
  // Nothing shorter than a whole record can be one; the scan must not read past the end.
  Bytes markers;
  // Sixteen words make 64 bytes, and each prefix from 0 to 64 bytes goes through all three
  // scanners, so the data also ends in the middle of a word.
  for (int n = 0; n < 16; ++n) markers.u32(101);
  for (std::size_t size = 0; size <= markers.size(); ++size) {
    EXPECT_TRUE(scan_items(markers.span().first(size)).empty()) << size;
    EXPECT_TRUE(scan_horse_types(markers.span().first(size)).empty()) << size;
    EXPECT_TRUE(scan_factions(markers.span().first(size)).empty()) << size;
  }
}

TEST(ItemScanTest, ScanResumesInsideTheRecord) {
  // The second record lies inside the first one's block; resuming at the first record's
  // name instead of after its block finds both.
  const Bytes inner = fixture::item_record(fixture::item(2, "Inner", 5));
  auto outer = fixture::item(1, "Outer", 4);
  // The extra room keeps the outer record's own 40 bytes intact when the inner record is copied
  // over the end of its block.
  outer.block_size = 40 + inner.size();
  Bytes file;
  file.zeros(4).append(fixture::item_record(outer));
  auto& data = file.mutable_data();
  // Must run before the closing zeros are added, while the end of the data is still the end of the
  // outer block.
  std::copy(inner.data().begin(), inner.data().end(), data.end() - inner.size());
  file.zeros(4);
  EXPECT_EQ(ids_of(scan_items(file.span())), (std::vector<std::uint16_t>{1, 2}));
}

// The scan reports both records with id 9. Choosing between them is the catalog's job, not the
// scanner's.
TEST(ItemScanTest, KeepsFileOrderAndDuplicates) {
  const auto file = fixture::item_file(fixture::ItemFile()
                                           .add(fixture::item(9, "B"))
                                           .add(fixture::item(3, "A"))
                                           .add(fixture::item(9, "C")));
  EXPECT_EQ(ids_of(scan_items(file.span())), (std::vector<std::uint16_t>{9, 3, 9}));
}

// ---- Horse types -----------------------------------------------------------------------------

struct HorseCase {
  std::string name;
  fixture::HorseTypeRecord horse;
  bool read;
};

class HorseScanTest : public ::testing::TestWithParam<HorseCase> {};

const fixture::HorseTypeRecord arabian = fixture::horse_type(4, "Arabian", 350, {700, 701}, 12);

// Checks just whether the record is found; the field values are compared in ReadsAllFields.
TEST_P(HorseScanTest, OneRecord) {
  const auto horses =
      scan_horse_types(fixture::item_file(fixture::ItemFile().add(GetParam().horse)).span());
  EXPECT_EQ(horses.size(), GetParam().read ? 1u : 0u);
}

// The upper limits are inclusive: price 999,999, rider level 1000, and 65535 for both the id and
// the checked field. One more drops the whole record instead of clamping the value.
INSTANTIATE_TEST_SUITE_P(
    Records, HorseScanTest,
    ::testing::Values(
        HorseCase{"Plain", arabian, true},
        HorseCase{"IdZero", with(arabian, [](auto& r) { r.header.id = 0; }), false},
        HorseCase{"Id65536", with(arabian, [](auto& r) { r.header.id = 65536; }), false},
        HorseCase{"Price999999", with(arabian, [](auto& r) { r.star_coin_price = 999'999; }), true},
        HorseCase{"Price1000000", with(arabian, [](auto& r) { r.star_coin_price = 1'000'000; }),
                  false},
        HorseCase{"Level1000", with(arabian, [](auto& r) { r.rider_level = 1000; }), true},
        HorseCase{"Level1001", with(arabian, [](auto& r) { r.rider_level = 1001; }), false},
        HorseCase{"Checked65535", with(arabian, [](auto& r) { r.checked = 65535; }), true},
        HorseCase{"Checked65536", with(arabian, [](auto& r) { r.checked = 65536; }), false},
        HorseCase{"TagWrong", with(arabian, [](auto& r) { r.block_tag = 1; }), false},
        HorseCase{"FirstTopByteFree", with(arabian, [](auto& r) { r.block_first = 0xFF000001; }),
                  true},
        HorseCase{"BadName", with(arabian, [](auto& r) { r.header.name = "Ara bian"; }), false}),
    [](const auto& c) { return c.param.name; });

TEST(HorseScanTest, ReadsAllFields) {
  // The file bytes are a temporary that is gone after this statement, so the records compared
  // below must own their names.
  const auto horses = scan_horse_types(fixture::item_file(fixture::ItemFile().add(arabian)).span());
  ASSERT_EQ(horses.size(), 1u);
  EXPECT_EQ(horses[0], (HorseType{4, "Arabian", 350, {700, 701}, 12}));
}

// Same end-of-file check as for items, but a horse type needs a 92-byte block.
TEST(HorseScanTest, BlockOf91BytesAtTheEndIsNotRead) {
  for (std::size_t block : {std::size_t{91}, std::size_t{92}}) {
    Bytes file;
    file.zeros(4).append(
        fixture::horse_type_record(with(arabian, [&](auto& r) { r.block_size = block; })));
    EXPECT_EQ(scan_horse_types(file.span()).size(), block == 92 ? 1u : 0u) << block;
  }
}

TEST(HorseScanTest, RecordInsideAnotherIsFound) {
  const Bytes inner = fixture::horse_type_record(fixture::horse_type(6, "Pony"));
  auto outer = arabian;
  // The first 92 bytes stay the outer record's own; the inner one is laid over the rest.
  outer.block_size = 92 + inner.size();
  Bytes file;
  file.zeros(4).append(fixture::horse_type_record(outer));
  auto& data = file.mutable_data();
  std::copy(inner.data().begin(), inner.data().end(), data.end() - inner.size());
  file.zeros(16);
  EXPECT_EQ(ids_of(scan_horse_types(file.span())), (std::vector<std::uint16_t>{4, 6}));
}

// ---- Factions --------------------------------------------------------------------------------

TEST(FactionScanTest, IdsAndOrder) {
  // Faction ids run from 1 to 999, so 0 and 1000 drop out, and "Bad name" fails on its space. Both
  // records with id 5 stay, in file order.
  const auto file = fixture::item_file(fixture::ItemFile()
                                           .add(fixture::faction(5, "Riders"))
                                           .add(fixture::faction(0, "Zero"))
                                           .add(fixture::faction(999, "Last"))
                                           .add(fixture::faction(1000, "TooHigh"))
                                           .add(fixture::faction(5, "Again"))
                                           .add(fixture::faction(1, "Bad name")));
  const auto factions = scan_factions(file.span());
  EXPECT_EQ(ids_of(factions), (std::vector<std::uint16_t>{5, 999, 5}));
  EXPECT_EQ(factions[0].name, "Riders");
}

TEST(FactionScanTest, ShortestRecordAtTheEndIsRead) {
  Bytes file;
  file.zeros(4).append(fixture::faction_record(fixture::faction(2, "A")));
  EXPECT_EQ(ids_of(scan_factions(file.span())), (std::vector<std::uint16_t>{2}));
  // With a one-letter name and nothing behind it, losing a single byte must make the record
  // unreadable.
  file.mutable_data().pop_back();
  EXPECT_TRUE(scan_factions(file.span()).empty());
}

// ---- Loader and handle -------------------------------------------------------------------------

class CatalogTest : public ::testing::Test {
 protected:
  // Declared before the game folder, so capturing starts before the folder is set up and ends
  // after it is gone.
  testsupport::LogCapture logs;
  fixture::GameFolder game;
};

// Having no folder is a normal setup, not a failure: even the "loaded" line is absent.
TEST_F(CatalogTest, WithoutAFolderEverythingIsEmptyAndNothingIsLogged) {
  const Catalog catalog = new_catalog(std::nullopt);
  EXPECT_TRUE(catalog.is_empty());
  EXPECT_EQ(catalog.item(1), nullptr);
  EXPECT_EQ(catalog.quest(1), nullptr);
  EXPECT_EQ(catalog.horse_type(1), nullptr);
  EXPECT_FALSE(catalog.has_faction(1));
  EXPECT_TRUE(logs.lines().empty());
}

// Each of the three item files gets its own warning, and their absence does not stop the quest
// files from being read.
TEST_F(CatalogTest, MissingItemFilesAreWarnedAndQuestsStillRead) {
  const fixture::QuestRecord quests[] = {fixture::quest(40, "FirstRide")};
  game.write_quests("QuestChain01.pxo", quests);
  const Catalog catalog = new_catalog(game.data());
  EXPECT_FALSE(catalog.is_empty());
  ASSERT_NE(catalog.quest(40), nullptr);
  EXPECT_EQ(catalog.tables().items.size(), 0u);
  for (const char* file : {"Manager.pxo", "PlayerSetup.pxo", "FO_AppChangeScene.pxo"}) {
    EXPECT_EQ(logs.count({"WARN", "hollimar_server::catalog",
                          "cannot read the client's item catalog: ", "No such file", file}),
              1u)
        << file;
  }
  EXPECT_EQ(logs.count({"DEBUG", "client catalog loaded", "items=0 quests=1 factions=0 horses=0"}),
            1u);
}

TEST_F(CatalogTest, LargeIdsDoNotBuildTheCatalog) {
  const Catalog catalog = new_catalog(game.data());
  // Ids above 65535 are answered before the tables are built. Cut to 16 bits, 70000 would become
  // 4464 and could hit a real quest.
  EXPECT_EQ(catalog.item(0x10000), nullptr);
  EXPECT_EQ(catalog.quest(70000), nullptr);
  EXPECT_EQ(catalog.horse_type(0xFFFFFFFF), nullptr);
  EXPECT_FALSE(catalog.has_faction(0x10000));
  EXPECT_EQ(logs.count({"client catalog loaded"}), 0u);
  // Written after those lookups, so it is seen only if they did not build the catalog.
  game.write_manager(fixture::ItemFile().add(saddle));
  ASSERT_NE(catalog.item(12), nullptr);
  EXPECT_EQ(catalog.item(12)->name, "Saddle");
  EXPECT_EQ(logs.count({"client catalog loaded"}), 1u);
}

TEST_F(CatalogTest, BuiltOnceAndNeverReloaded) {
  const Catalog catalog = new_catalog(game.data());
  EXPECT_TRUE(catalog.is_empty());
  // Too late on purpose: is_empty has already built the tables from an empty folder. The copy made
  // next shares that result, so it misses the item and adds no second load line.
  game.write_manager(fixture::ItemFile().add(saddle));
  const Catalog copy = catalog;
  EXPECT_EQ(copy.item(12), nullptr);
  EXPECT_TRUE(copy.is_empty());
  EXPECT_EQ(logs.count({"client catalog loaded"}), 1u);
}

// Manager is taken first, then PlayerSetup, then FO_AppChangeScene, and the first record of an id
// stays. Kind 0 survives from Manager but becomes NO_KIND from the other two files. Id 3 shows
// both rules: the PlayerSetup record wins with NO_KIND, and the later copy's kind 2 does not fill
// it in. Eight records leave five distinct ids.
TEST_F(CatalogTest, FirstItemOfAnIdWinsAndSceneFilesHaveNoKindZero) {
  game.write_manager(fixture::ItemFile()
                         .add(fixture::item(1, "ManagerFirst", 7, 10.0f))
                         .add(fixture::item(1, "ManagerSecond", 8))
                         .add(fixture::item(2, "ManagerKindZero", 0)));
  game.write_player_setup(fixture::ItemFile()
                              .add(fixture::item(1, "SetupCopy", 9, 99.0f))
                              .add(fixture::item(3, "SetupKindZero", 0))
                              .add(fixture::item(4, "SetupKindFive", 5)));
  game.write_app_change_scene(fixture::ItemFile()
                                  .add(fixture::item(3, "SceneCopy", 2))
                                  .add(fixture::item(5, "SceneKindZero", 0)));
  const Catalog catalog = new_catalog(game.data());
  ASSERT_NE(catalog.item(1), nullptr);
  EXPECT_EQ(*catalog.item(1), (CatalogItem{1, "ManagerFirst", 7, {10.0f, 0.0f}}));
  EXPECT_EQ(catalog.item(2)->kind, 0u);
  EXPECT_EQ(catalog.item(3)->name, "SetupKindZero");
  EXPECT_EQ(catalog.item(3)->kind, NO_KIND);
  EXPECT_EQ(catalog.item(4)->kind, 5u);
  EXPECT_EQ(catalog.item(5)->kind, NO_KIND);
  EXPECT_EQ(logs.count({"client catalog loaded", "items=5"}), 1u);
}

// Repeated ids are settled in opposite ways: the last horse type wins, but the first faction. Ids
// 9 and 6 exist just in PlayerSetup, so finding them would mean that file was searched too.
TEST_F(CatalogTest, HorseTypesAndFactionsComeFromManagerOnly) {
  game.write_manager(fixture::ItemFile()
                         .add(fixture::horse_type(4, "Old", 1))
                         .add(fixture::horse_type(4, "New", 2))
                         .add(fixture::faction(5, "First"))
                         .add(fixture::faction(5, "Second")));
  game.write_player_setup(fixture::ItemFile()
                              .add(fixture::horse_type(9, "Elsewhere"))
                              .add(fixture::faction(6, "Elsewhere")));
  const Catalog catalog = new_catalog(game.data());
  ASSERT_NE(catalog.horse_type(4), nullptr);
  EXPECT_EQ(catalog.horse_type(4)->name, "New");  // the last record of an id wins
  EXPECT_EQ(catalog.horse_type(9), nullptr);
  EXPECT_TRUE(catalog.has_faction(5));
  EXPECT_EQ(catalog.tables().factions.at(5).name, "First");  // the first record of an id wins
  EXPECT_FALSE(catalog.has_faction(6));
  // Horse types and factions alone leave the catalog empty.
  EXPECT_TRUE(catalog.is_empty());
}

// The item sits in the last of the three files, with the other two missing, and still counts.
TEST_F(CatalogTest, OneItemMakesItNonEmpty) {
  game.write_app_change_scene(fixture::ItemFile().add(fixture::item(77, "Ticket")));
  EXPECT_FALSE(new_catalog(game.data()).is_empty());
}

TEST_F(CatalogTest, UnreadableItemFileIsSkipped) {
  // A folder under the file's name makes reading fail without relying on file permissions.
  std::filesystem::create_directories(game.data() / "Manager.pxo");
  game.write_player_setup(fixture::ItemFile().add(saddle));
  const Catalog catalog = new_catalog(game.data());
  EXPECT_NE(catalog.item(12), nullptr);
  EXPECT_EQ(logs.count({"WARN", "cannot read the client's item catalog", "Manager.pxo"}), 1u);
}

TEST_F(CatalogTest, ConcurrentFirstUseBuildsOnce) {
  game.write_manager(fixture::ItemFile().add(saddle));
  const Catalog catalog = new_catalog(game.data());
  // Sized before the threads start, so each writes its own slot without a lock and the vector does
  // not move.
  std::vector<const CatalogItem*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // The index is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] { seen[t] = catalog.item(12); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses, not just equal items, show that the threads were given the same tables.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Needed because eight null results would pass the comparison above.
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(logs.count({"client catalog loaded"}), 1u);
}

TEST(CatalogTablesTest, FromTablesNeedsNoFolder) {
  Tables t;
  // The reward values are xp, horse xp, money, faction and reputation, in that order.
  t.quests[3] = CatalogQuest{3, "Q", 1, {10, 0, 0, 0, 0}};
  const Catalog catalog = Catalog::from_tables(std::move(t));
  ASSERT_NE(catalog.quest(3), nullptr);
  EXPECT_EQ(catalog.quest(3)->repeat, 1u);
  EXPECT_FALSE(catalog.is_empty());
}

// Five different numbers, one negative, so a swapped field or a lost sign shows in the text.
TEST(QuestRewardTest, DebugText) {
  EXPECT_EQ(debug_text(QuestReward{1, 2, -3, 4, 5}),
            "QuestReward { xp: 1, horse_xp: 2, money: -3, faction: 4, reputation: 5 }");
}

}  // namespace
}  // namespace hollimar::catalog
