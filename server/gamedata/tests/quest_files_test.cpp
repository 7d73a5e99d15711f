/*
 * Builds quest files from record descriptions and checks which quests come out, which ids are
 * listed as unreadable and what the catalog makes of several files. The bound cases copy one good
 * record, change it and scan it alone, so a refusal points at that change. The values of a record
 * are located back from its end: first the trailing list and its count, then what lies before,
 * down to the start of the body. The later tests put files into a folder, where the listing order
 * decides which record wins when an id occurs twice.
 */
#include <gtest/gtest.h>

#include <limits>

#include "server/gamedata/catalog.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::catalog {
namespace {

using fixture::Bytes;
using fixture::with;

QuestScan scan(const Bytes& file) { return scan_quest_file(file.span()); }

// Wraps a single record in a complete file, so the result holds that record either as a quest or
// as an unreadable id.
QuestScan scan_one(const fixture::QuestRecord& q) {
  const fixture::QuestRecord records[] = {q};
  return scan(fixture::quest_file(records));
}

// A record that reads without error, filled in by a lambda called on the spot so that it can be
// const. The trailing values matter: the scan looks for a count k with k entries between it and
// the end. Here 7 is not 0, 8 is not 1, 9 is not 2, and then the stored 3 matches k = 3.
const fixture::QuestRecord daily = [] {
  auto q = fixture::quest(310, "DailyFeed");
  q.repeat = 2;
  q.xp = 150;
  q.horse_xp = 75;
  q.money = -40;
  q.faction = 3;
  q.reputation = 20;
  q.levels = {5, 1000};
  q.trailing = {9, 8, 7};
  return q;
}();

TEST(QuestScanTest, ReadsRewardAndRepeat) {
  const auto result = scan_one(daily);
  EXPECT_TRUE(result.unreadable.empty());
  ASSERT_EQ(result.quests.size(), 1u);
  // The reward lists faction before reputation, so 3 comes ahead of 20. The levels and trailing
  // entries are read past and do not show up in the expected quest.
  EXPECT_EQ(result.quests[0],
            (CatalogQuest{310, "DailyFeed", 2, QuestReward{150, 75, -40, 3, 20}}));
}

TEST(QuestScanTest, UnusedValuesAreNotChecked) {
  // The filler fills every skipped or unused u32; any value there must be accepted.
  for (std::uint32_t filler : {0u, 1u, 0xFFFFFFFFu, 0x41414141u}) {
    const auto result = scan_one(with(daily, [&](auto& q) { q.filler = filler; }));
    ASSERT_EQ(result.quests.size(), 1u) << filler;
    EXPECT_EQ(result.quests[0].reward, (QuestReward{150, 75, -40, 3, 20})) << filler;
  }
}

// A changed record and whether it should still be read; name becomes the suffix of the test's
// name.
struct BoundCase {
  std::string name;
  fixture::QuestRecord quest;
  bool readable;
};

class QuestBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(QuestBoundTest, Checks) {
  const auto result = scan_one(GetParam().quest);
  // A record with a valid header must land in exactly one of the two lists, so both are checked
  // either way.
  if (GetParam().readable) {
    EXPECT_EQ(result.quests.size(), 1u);
    EXPECT_TRUE(result.unreadable.empty());
  } else {
    EXPECT_TRUE(result.quests.empty());
    // Listed by its id, even an id above 65535.
    EXPECT_EQ(result.unreadable, std::vector<std::uint32_t>{GetParam().quest.header.id});
  }
}

// Pairs of cases sit on both sides of a limit: repeat up to 3, faction and id up to 65535, amounts
// below 10,000,000, levels up to 1000, texts up to 512 bytes from space to tilde, and 256 trailing
// entries. Money is limited in both directions; the most negative value has a case because its
// positive counterpart does not fit in 32 bits. The repeated trailing value is far above 256, so
// no entry can be mistaken for the count.
INSTANTIATE_TEST_SUITE_P(
    Values, QuestBoundTest,
    ::testing::Values(
        BoundCase{"Repeat3", with(daily, [](auto& q) { q.repeat = 3; }), true},
        BoundCase{"Repeat4", with(daily, [](auto& q) { q.repeat = 4; }), false},
        BoundCase{"Faction65535", with(daily, [](auto& q) { q.faction = 65535; }), true},
        BoundCase{"Faction65536", with(daily, [](auto& q) { q.faction = 65536; }), false},
        BoundCase{"Xp9999999", with(daily, [](auto& q) { q.xp = 9'999'999; }), true},
        BoundCase{"Xp10000000", with(daily, [](auto& q) { q.xp = 10'000'000; }), false},
        BoundCase{"HorseXp10000000", with(daily, [](auto& q) { q.horse_xp = 10'000'000; }), false},
        BoundCase{"Reputation9999999", with(daily, [](auto& q) { q.reputation = 9'999'999; }),
                  true},
        BoundCase{"Reputation10000000", with(daily, [](auto& q) { q.reputation = 10'000'000; }),
                  false},
        BoundCase{"MoneyMinus9999999", with(daily, [](auto& q) { q.money = -9'999'999; }), true},
        BoundCase{"MoneyMinus10000000", with(daily, [](auto& q) { q.money = -10'000'000; }), false},
        BoundCase{"Money9999999", with(daily, [](auto& q) { q.money = 9'999'999; }), true},
        BoundCase{"Money10000000", with(daily, [](auto& q) { q.money = 10'000'000; }), false},
        BoundCase{"MoneyMostNegative",
                  with(daily, [](auto& q) { q.money = std::numeric_limits<std::int32_t>::min(); }),
                  false},
        BoundCase{"Level1000",
                  with(daily,
                       [](auto& q) {
                         // Both levels sit exactly on the limit, which still counts as inside.
                         q.levels = {1000, 1000};
                       }),
                  true},
        BoundCase{"LowerLevel1001",
                  with(daily,
                       [](auto& q) {
                         // The other level is 0, which leaves 1001 as the only value above 1000.
                         q.levels = {1001, 0};
                       }),
                  false},
        BoundCase{"UpperLevel1001",
                  with(daily,
                       [](auto& q) {
                         // The mirror image, so that checking just one of the two levels would not
                         // be enough to pass.
                         q.levels = {0, 1001};
                       }),
                  false},
        BoundCase{"Id0", with(daily, [](auto& q) { q.header.id = 0; }), true},
        BoundCase{"Id65535", with(daily, [](auto& q) { q.header.id = 65535; }), true},
        BoundCase{"Id70000", with(daily, [](auto& q) { q.header.id = 70000; }), false},
        BoundCase{
            "Text512",
            with(daily, [](auto& q) { q.texts[3] = fixture::QuestText{std::string(512, 'w')}; }),
            true},
        BoundCase{
            "Text513",
            with(daily, [](auto& q) { q.texts[3] = fixture::QuestText{std::string(513, 'w')}; }),
            false},
        BoundCase{"TextWithSpaceAndTilde",
                  with(daily, [](auto& q) { q.texts[6] = fixture::QuestText{"A b ~"}; }), true},
        BoundCase{"TextWithControlByte",
                  with(daily, [](auto& q) { q.texts[2] = fixture::QuestText{"bad\x01text"}; }),
                  false},
        BoundCase{"TextWith127",
                  with(daily, [](auto& q) { q.texts[0] = fixture::QuestText{"del\x7f"}; }), false},
        BoundCase{"AllTextsEmpty",
                  with(daily, [](auto& q) { q.texts.fill(fixture::QuestText{""}); }), true},
        BoundCase{"NoTrailingEntries", with(daily, [](auto& q) { q.trailing.clear(); }), true},
        BoundCase{"Trailing256", with(daily, [](auto& q) { q.trailing.assign(256, 0xABCDEF01u); }),
                  true},
        BoundCase{"Trailing257", with(daily, [](auto& q) { q.trailing.assign(257, 0xABCDEF01u); }),
                  false},
        // A count that is no k at its position: without a u32 0 right before the end no list
        // is found.
        BoundCase{"CountWithoutEntries",
                  with(daily,
                       [](auto& q) {
                         q.trailing.clear();
                         // The stored count now disagrees with the empty list: at k = 0 the scan
                         // finds 7 where it needs 0.
                         q.count = 7;
                       }),
                  false},
        // The last entry is 0, so k = 0 is taken at once and the record is read from the
        // wrong place.
        BoundCase{"LastEntryZero", with(daily, [](auto& q) { q.trailing = {0}; }), false},
        BoundCase{"UnreadPrefixIsIgnored",
                  with(daily, [](auto& q) { q.unread_prefix.assign(33, 0xFF); }), true}),
    [](const auto& c) { return c.param.name; });

TEST(QuestScanTest, ReadingStopsAtTheFloor) {
  // `faction` lies right at the body start; removing the first body byte puts it below.
  const Bytes whole = fixture::quest_record(daily);
  // The 8 bytes are the fixed part of the header between marker and name, a u32 and two u16. With
  // the 9 letters of DailyFeed the body starts 17 bytes after the marker.
  const std::size_t body = fixture::QUEST_MARKER.size() + 8 + daily.header.name.size();
  Bytes cut = whole;
  // Distances from the end stay the same, so the other values are still found, but faction would
  // now begin one byte early, inside the name. The cast is there because iterator offsets are
  // signed.
  cut.mutable_data().erase(cut.mutable_data().begin() + static_cast<std::ptrdiff_t>(body));
  EXPECT_EQ(scan(whole).quests.size(), 1u);
  const auto result = scan(cut);
  EXPECT_TRUE(result.quests.empty());
  // The header was not touched, so the id is known and can be listed.
  EXPECT_EQ(result.unreadable, std::vector<std::uint32_t>{310});
}

TEST(QuestScanTest, TruncatedRecordsFailWithoutReadingBeyond) {
  const Bytes whole = fixture::quest_record(daily);
  // A step of 7 is not a multiple of 4, so the cuts fall at every offset within a u32. Only quests
  // is checked, since a cut inside the header leaves no id to report.
  for (std::size_t size = 0; size < whole.size(); size += 7) {
    const auto result = scan_quest_file(whole.span().first(size));
    EXPECT_TRUE(result.quests.empty()) << size;
  }
}

TEST(QuestScanTest, RecordsEndAtTheNextMarkerAndKeepFileOrder) {
  auto second = with(daily, [](auto& q) {
    q.header = fixture::header(311, "Second", 0x90);
    q.xp = 1;
  });
  // Has the id of the first record again. The scan keeps both, in file order; choosing between
  // them is left to the catalog.
  auto again = with(daily, [](auto& q) { q.xp = 2; });
  const fixture::QuestRecord records[] = {daily, second, again};
  const auto result = scan(fixture::quest_file(records));
  ASSERT_EQ(result.quests.size(), 3u);
  EXPECT_EQ(result.quests[0].id, 310);
  EXPECT_EQ(result.quests[1].id, 311);
  EXPECT_EQ(result.quests[1].name, "Second");
  EXPECT_EQ(result.quests[1].reward.xp, 1u);
  EXPECT_EQ(result.quests[2].id, 310);
  EXPECT_EQ(result.quests[2].reward.xp, 2u);
}

TEST(QuestScanTest, MarkersWithoutAValidHeaderAreNoRecords) {
  Bytes file;
  // A marker whose name would decode to a space, and one cut off by the next bytes.
  file.raw(fixture::QUEST_MARKER).append(fixture::record_header(fixture::header(5, "a b")));
  file.raw(fixture::QUEST_MARKER).u32(6).u16(0).u16(0);
  file.append(fixture::quest_record(daily));
  const auto result = scan(file);
  EXPECT_EQ(result.quests.size(), 1u);
  // Without a valid header there is no id, so such a marker is dropped silently instead of being
  // listed as unreadable. It does not swallow the good record after it either.
  EXPECT_TRUE(result.unreadable.empty());
}

TEST(QuestScanTest, NoMarkerGivesNothing) {
  // An empty file, bytes without a marker and the bare word QuestChain: none of them is an error,
  // both lists just stay empty.
  for (const Bytes& file : {Bytes(), Bytes().fill(100, 0xFF), Bytes().raw("QuestChain")}) {
    const auto result = scan(file);
    EXPECT_TRUE(result.quests.empty());
    EXPECT_TRUE(result.unreadable.empty());
  }
}

TEST(QuestTextTest, DecodesWithSpaces) {
  const auto bytes = fixture::scramble("Go to the ~lake", 0xC8);
  // Quest texts may hold spaces, which a name in a record header may not. The value given for
  // decoding has to be the one the bytes were scrambled with.
  EXPECT_EQ(decode_quest_text(bytes, 0xC8), "Go to the ~lake");
  EXPECT_FALSE(decode_quest_text(fixture::scramble("tab\there", 3), 3));
  EXPECT_FALSE(decode_quest_text(fixture::scramble("\x7f", 3), 3));
}

// ---- Quest files in a folder --------------------------------------------------------------------

TEST(QuestFilesTest, MatchesExactlyAndSortsAsWindowsLists) {
  // Nine files, five matches: prefix and extension are compared with their case, and nothing may
  // stand before or after them. No two names differ in case alone, so they can all exist on a file
  // system that ignores case.
  fixture::GameFolder game;
  for (const char* name : {"QuestChainC.pxo", "QuestChainb.pxo", "QuestChain_x.pxo",
                           "QuestChainA.pxo", "QuestChain.pxo", "questchainD.pxo",
                           "QuestChainE.PXO", "XQuestChain.pxo", "QuestChainF.pxo.bak"}) {
    game.write_data(name, std::string_view("x"));
  }
  std::vector<std::string> names;
  for (const auto& path : quest_files(game.data())) names.push_back(path.filename().string());
  // Upper-cased comparison: "_" (0x5F) sorts after the letters, "b" between "A" and "C".
  EXPECT_EQ(names, (std::vector<std::string>{"QuestChain.pxo", "QuestChainA.pxo", "QuestChainb.pxo",
                                             "QuestChainC.pxo", "QuestChain_x.pxo"}));
}

TEST(QuestFilesTest, InvalidUtf8NamesAreSkipped) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so the rest is still compiled on Windows but does not run
  // there.
  GTEST_SKIP() << "a file name that is not valid UTF-8 cannot exist on Windows";
#endif
  fixture::GameFolder game;
  // The byte 0xFF does not occur in valid UTF-8. The second file shows that one such name does not
  // end the listing.
  game.write_data("QuestChain\xFF.pxo", std::string_view("x"));
  game.write_data("QuestChain1.pxo", std::string_view("x"));
  const auto files = quest_files(game.data());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "QuestChain1.pxo");
}

TEST(QuestFilesTest, MissingFolderIsEmpty) {
  fixture::GameFolder game;
  // A folder that does not exist gives an empty list; an exception would fail the test.
  EXPECT_TRUE(quest_files(game.data() / "missing").empty());
}

class QuestCatalogTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs;
  fixture::GameFolder game;
};

TEST_F(QuestCatalogTest, LaterFileInListingOrderWins) {
  // Byte order would read "QuestChainb" last; the listing order reads "QuestChainC" last.
  const fixture::QuestRecord first[] = {with(daily, [](auto& q) { q.xp = 1; })};
  const fixture::QuestRecord last[] = {with(daily, [](auto& q) { q.xp = 2; })};
  // As bytes, b (0x62) comes after C (0x43); upper-cased, B (0x42) comes before it. So the file
  // ending in C is read last and its xp of 2 replaces the 1.
  game.write_quests("QuestChainb.pxo", first);
  game.write_quests("QuestChainC.pxo", last);
  const Catalog catalog = new_catalog(game.data());
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(catalog.quest(310), nullptr);
  EXPECT_EQ(catalog.quest(310)->reward.xp, 2u);
}

TEST_F(QuestCatalogTest, UnreadableIdsAreReportedOnceSorted) {
  const fixture::QuestRecord a[] = {with(daily,
                                         [](auto& q) {
                                           q.header.id = 9;
                                           q.repeat = 4;
                                         }),
                                    with(daily, [](auto& q) {
                                      q.header.id = 3;
                                      q.repeat = 9;
                                    })};
  const fixture::QuestRecord b[] = {with(daily,
                                         [](auto& q) {
                                           q.header.id = 9;
                                           q.xp = 10'000'000;
                                         }),
                                    with(daily,
                                         [](auto& q) {
                                           q.header.id = 70000;
                                           q.faction = 1 << 20;
                                         }),
                                    daily};
  game.write_quests("QuestChain1.pxo", a);
  game.write_quests("QuestChain2.pxo", b);
  // A folder whose name matches the pattern: it is listed like a quest file but cannot be read as
  // one, which gives a warning of its own and does not stop the load.
  std::filesystem::create_directories(game.data() / "QuestChain3.pxo");
  const Catalog catalog = new_catalog(game.data());
  // Shares its file with two unreadable records and is still loaded.
  EXPECT_NE(catalog.quest(310), nullptr);
  EXPECT_EQ(catalog.quest(9), nullptr);
  // The first file adds 9 and 3, the second 9 and 70000. The ids are gathered over all files,
  // sorted as numbers and logged in one record; 9 stays in twice, so count is 4 and not 3.
  EXPECT_EQ(logs.count({"WARN", "quest records whose rewards could not be read; they pay nothing",
                        "count=4", "ids=[3, 9, 9, 70000]"}),
            1u);
  EXPECT_EQ(logs.count({"WARN", "cannot read a quest file: ", "QuestChain3.pxo"}), 1u);
  EXPECT_EQ(logs.count({"client catalog loaded", "quests=1"}), 1u);
}

TEST_F(QuestCatalogTest, NoWarningWhenEveryRecordReads) {
  const fixture::QuestRecord records[] = {daily};
  game.write_quests("QuestChain1.pxo", records);
  // Shows that the record really was loaded; without this, a catalog that read nothing would also
  // log no warning.
  EXPECT_FALSE(new_catalog(game.data()).is_empty());
  EXPECT_EQ(logs.count({"could not be read"}), 0u);
}

}  // namespace
}  // namespace hollimar::catalog
