/*
 * Feeds hand-built name table bytes to the parser, then looks names up through a cache backed by a
 * folder on disk. The parser tests turn entry descriptions into file bytes and compare the
 * resulting map from key to text. The lookup tests share a fixture with a log capture, a folder
 * and a context; a lookup normalizes the language code, takes that table from the cache or reads
 * it, and returns the text or the key itself. Because a loaded table is kept, a test has to write
 * its table before the first lookup that should see it.
 */
#include "server/gamedata/names.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::names {
namespace {

using fixture::Bytes;
using fixture::name_entry;
using fixture::with;

NameTable parse(const Bytes& file) { return parse_name_table(file.span()); }

NameTable parse_entries(std::initializer_list<fixture::NameEntry> entries) {
  const std::vector<fixture::NameEntry> list(entries);
  return parse(fixture::name_table(list));
}

// The bytes of an entry as UTF-16 units, to hide one entry inside another one's text.
std::u16string as_units(const Bytes& bytes) {
  std::u16string units;
  // Testing i + 1 rather than size() - 1 keeps an empty input from wrapping around; an odd last
  // byte is left out because it makes no full unit.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes::u16_at(bytes.span(), i)));
  }
  return units;
}

// The well-formed entry that the malformed cases start from. It is const, so a case changes its
// own copy and leaves the others alone.
const fixture::NameEntry anna = name_entry("PlayerFirstName_12", u"Anna");

// MenuTitle is well formed but has none of the name prefixes. PlayerFirstNameX fails because that
// prefix includes the underscore, while the surname and horse prefixes end without one.
TEST(NameTableTest, ReadsNameKeysOnly) {
  const auto table =
      parse_entries({anna, name_entry("PlayerSurnamePart3", u"Green", 0xF7),
                     name_entry("HorseNamePartA", u"Star", 0x00), name_entry("MenuTitle", u"Menu"),
                     name_entry("PlayerFirstNameX", u"NoUnderscore")});
  EXPECT_EQ(table, (NameTable{{"PlayerFirstName_12", "Anna"},
                              {"PlayerSurnamePart3", "Green"},
                              {"HorseNamePartA", "Star"}}));
}

TEST(NameTableTest, LaterEntryReplacesEarlier) {
  const auto table = parse_entries({anna, name_entry("PlayerFirstName_12", u"Berta")});
  EXPECT_EQ(table.at("PlayerFirstName_12"), "Berta");
}

// One way to break an entry; name becomes the suffix of the generated test's name, so it has to be
// unique and free of spaces and punctuation.
struct MalformedCase {
  std::string name;
  fixture::NameEntry entry;
};

class MalformedEntryTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedEntryTest, NotReadAndScanResumesOneByteLater) {
  // A good entry hidden in the malformed one's text is found only when the scan goes on at
  // the next byte rather than after the malformed entry.
  const Bytes hidden = fixture::name_entry(name_entry("PlayerSurnamePart9", u"Hidden"));
  auto bad = GetParam().entry;
  // Only the text is swapped, so the fault that the case put into the key, the third byte or the
  // fixed values stays in place.
  bad.text = as_units(hidden);
  // The 1 set by the odd-length case only marks that a length is given. Here it becomes an odd
  // number that matches the new text: 30 units would give 61.
  if (bad.text_bytes) bad.text_bytes = static_cast<std::uint32_t>(2 * bad.text.size() + 1);
  const auto table = parse_entries({bad});
  // The two checks catch different errors: the bad key must be absent, and an empty table would
  // mean that the scan jumped over the text with the hidden entry.
  EXPECT_EQ(table.count(bad.key), 0u);
  EXPECT_EQ(table, (NameTable{{"PlayerSurnamePart9", "Hidden"}}));
}

// Each case breaks a single thing. The long key has 16 characters of prefix plus 112 more, 128 in
// all, one above the longest key that is read.
INSTANTIATE_TEST_SUITE_P(
    Entries, MalformedEntryTest,
    ::testing::Values(
        MalformedCase{
            "KeyLength128",
            with(anna, [](auto& e) { e.key = "PlayerFirstName_" + std::string(112, 'k'); })},
        MalformedCase{"NonZeroThirdByte", with(anna, [](auto& e) { e.zero = 1; })},
        MalformedCase{"OddTextLength", with(anna, [](auto& e) { e.text_bytes = 1; })},
        MalformedCase{"FirstFixedNotZero", with(anna, [](auto& e) { e.fixed[0] = 1; })},
        MalformedCase{"ThirdFixedNot5", with(anna, [](auto& e) { e.fixed[2] = 6; })},
        MalformedCase{"FourthFixedNotZero", with(anna, [](auto& e) { e.fixed[3] = 1; })},
        MalformedCase{"FifthFixedNotZero", with(anna, [](auto& e) { e.fixed[4] = 1; })},
        MalformedCase{"KeyWithHyphen", with(anna, [](auto& e) { e.key = "PlayerFirstName-1"; })},
        MalformedCase{"KeyWithSpace", with(anna, [](auto& e) { e.key = "PlayerFirstName 1"; })}),
    [](const auto& c) { return c.param.name; });

TEST(NameTableTest, KeyLengthBounds) {
  // 16 + 111 = 127 characters, the longest key accepted; the malformed cases hold its neighbour,
  // 128.
  const std::string key127 = "PlayerFirstName_" + std::string(111, 'k');
  EXPECT_EQ(parse_entries({name_entry(key127, u"Long")}).count(key127), 1u);
  // Only the stored length becomes 0; the key itself is still set in the entry.
  EXPECT_TRUE(parse_entries({with(anna, [](auto& e) { e.key_length = 0; })}).empty());
}

TEST(NameTableTest, WellFormedOtherKeyIsSkippedWhole) {
  // The scan goes on after a well-formed entry's text, so nothing inside it is read.
  const Bytes hidden = fixture::name_entry(name_entry("PlayerSurnamePart9", u"Hidden"));
  // Empty shows two things at once: DialogText is not kept, and the entry inside its text is not
  // reached, unlike after a malformed entry.
  EXPECT_TRUE(parse_entries({name_entry("DialogText", as_units(hidden))}).empty());
  // The same bytes as the text of a name entry: the entry is read, not what it hides.
  const auto table = parse_entries({name_entry("HorseNamePart1", as_units(hidden))});
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.count("HorseNamePart1"), 1u);
}

TEST(NameTableTest, TextMustFitInTheFile) {
  // The file is one bare entry, so its end is also the end of the text.
  Bytes file = fixture::name_entry(anna);
  EXPECT_EQ(parse(file).size(), 1u);
  // Anna takes 8 bytes as UTF-16; with the last one gone the stated length no longer fits.
  file.mutable_data().pop_back();
  EXPECT_TRUE(parse(file).empty());
  // Goes on with every shorter prefix, down to no bytes at all, so the cut falls once at each
  // position in the entry.
  for (std::size_t size = 0; size < file.size(); ++size) {
    EXPECT_TRUE(parse_name_table(file.span().first(size)).empty()) << size;
  }
}

TEST(NameTableTest, Utf16Decoding) {
  struct Case {
    std::u16string units;
    std::string expected;
  };
  // A surrogate without its partner becomes U+FFFD, the bytes EF BF BD, and decoding goes on with
  // the very next unit: in D83D D83D DC0E the first is replaced and the other two still form a
  // pair. The expected strings are split before the a because it is a hex digit and would
  // otherwise be taken into the escape.
  const Case cases[] = {
      {u"Zo\u00EB", "Zo\xC3\xAB"},
      {u"\U0001F40E", "\xF0\x9F\x90\x8E"},       // a pair
      {std::u16string{0xD83D}, "\xEF\xBF\xBD"},  // high surrogate at the end
      {std::u16string{0xDC0E, u'a'},
       "\xEF\xBF\xBD"
       "a"},  // lone low surrogate
      {std::u16string{0xD83D, u'a'},
       "\xEF\xBF\xBD"
       "a"},  // high without a low
      {std::u16string{0xD83D, 0xD83D, 0xDC0E}, "\xEF\xBF\xBD\xF0\x9F\x90\x8E"},
      {std::u16string{u'A', u'n', 0, u'x'}, "An"},  // up to the first unit 0
      {std::u16string{0, u'x'}, ""},
  };
  for (const Case& c : cases) {
    const auto table = parse_entries({name_entry("HorseNamePart2", c.units)});
    // A text that decodes to nothing still leaves its key in the table; it is the lookup that
    // treats it as missing. ASSERT stops here, before at() could throw.
    ASSERT_EQ(table.count("HorseNamePart2"), 1u);
    EXPECT_EQ(table.at("HorseNamePart2"), c.expected);
  }
}

TEST(NameKeyTest, DecodeAndPrefixes) {
  EXPECT_EQ(decode_key(fixture::scramble("Ab_9", 0x80), 0x80), "Ab_9");
  EXPECT_FALSE(decode_key(fixture::scramble("a-b", 0x80), 0x80));
  // A bare prefix is enough, nothing has to follow it, and upper and lower case are told apart.
  EXPECT_TRUE(is_name_key("PlayerFirstName_"));
  EXPECT_TRUE(is_name_key("PlayerSurnamePart"));
  EXPECT_TRUE(is_name_key("HorseNamePartX"));
  EXPECT_FALSE(is_name_key(""));
  EXPECT_FALSE(is_name_key("playerFirstName_1"));
  EXPECT_FALSE(is_name_key("Anna"));
}

// ---- Language codes --------------------------------------------------------------------------

TEST(LanguageTest, Normalize) {
  struct Case {
    std::string given;
    std::string expected;
  };
  // Blanks, tabs and line ends are trimmed and letters upper-cased; hyphen and underscore are
  // kept. Whatever does not fit falls back to EN as a whole instead of being repaired. The case
  // with a zero byte passes its length, 4, since a plain literal would end at the zero and leave
  // the valid code de.
  const Case cases[] = {
      {"", "EN"},
      {"  ", "EN"},
      {" nl ", "NL"},
      {"\tde\r\n", "DE"},
      {"pt-br", "PT-BR"},
      {"zh_hans", "ZH_HANS"},
      {"abcdefgh", "ABCDEFGH"},
      {"abcdefghi", "EN"},  // more than 8 characters
      {"../EN", "EN"},      // would name another folder
      {"..", "EN"},
      {"a/b", "EN"},
      {"a\\b", "EN"},
      {"de.pxw", "EN"},
      {"d e", "EN"},
      {"\xC3\xA9", "EN"},  // a letter outside A-Z
      {std::string("de\0x", 4), "EN"},
      {"\xFF", "EN"},  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_language(c.given), c.expected) << c.given;
}

// ---- Lookups through the cache ---------------------------------------------------------------

class NamesTest : public ::testing::Test {
 protected:
  // The code goes to the folder as given, so tests write it in the upper-case form that lookups
  // search for.
  void write(std::string_view code, std::initializer_list<fixture::NameEntry> entries) {
    const std::vector<fixture::NameEntry> list(entries);
    game.write_names(code, list);
  }

  testsupport::LogCapture logs;
  fixture::GameFolder game;
  // Has to stay below game, because members are built in declaration order and this one calls
  // game.data(). Each test gets a new fixture object and so starts with an empty cache.
  NamesContext names{game.data(), std::make_shared<NameCache>()};
};

TEST_F(NamesTest, WithoutAFolderKeysComeBack) {
  const NamesContext none{std::nullopt, std::make_shared<NameCache>()};
  EXPECT_EQ(name_text(none, "EN", "PlayerFirstName_12"), "PlayerFirstName_12");
  // Counted before compose_name runs, so the one record belongs to the name_text call above.
  EXPECT_EQ(logs.count({"DEBUG", "hollimar_server::names", "no text for name key",
                        "key=\"PlayerFirstName_12\""}),
            1u);
  // Where name_text falls back to the key, compose_name gives nullopt, so a raw key never ends up
  // inside a composed name.
  EXPECT_EQ(compose_name(none, "EN", {"PlayerFirstName_12"}), std::nullopt);
  // A plain name is no key: it comes back without a record and composes to itself.
  EXPECT_EQ(name_text(none, "EN", "Anna"), "Anna");
  EXPECT_EQ(compose_name(none, "EN", {"Anna"}), "Anna");
  EXPECT_EQ(logs.count({"no text for name key", "Anna"}), 0u);
}

TEST_F(NamesTest, LanguageTableIsReadOnceAndCached) {
  write("NL", {name_entry("PlayerFirstName_12", u"Anneke")});
  write("EN", {anna});
  // The padded lower-case code and the plain one lead to the same cache entry, hence a single load
  // record for both calls.
  EXPECT_EQ(name_text(names, " nl ", "PlayerFirstName_12"), "Anneke");
  EXPECT_EQ(name_text(names, "NL", "PlayerFirstName_12"), "Anneke");
  EXPECT_EQ(logs.count({"DEBUG", "name table loaded", "Word_NL.pxw", "entries=1"}), 1u);
  // Changes to the file are not seen while the stable runs.
  write("NL", {name_entry("PlayerFirstName_12", u"Changed")});
  EXPECT_EQ(name_text(names, "nl", "PlayerFirstName_12"), "Anneke");
  EXPECT_EQ(name_text(names, "", "PlayerFirstName_12"), "Anna");
}

TEST_F(NamesTest, MissingLanguageFallsBackToEnglishCachedUnderItsCode) {
  write("EN", {anna});
  EXPECT_EQ(name_text(names, "nl", "PlayerFirstName_12"), "Anna");
  // One entry, not two: the English table is kept for NL without a second copy under EN.
  EXPECT_EQ(names.cache->size(), 1u);
  EXPECT_EQ(logs.count({"WARN"}), 0u);
  // NL is served from the cache now: a table written later is not read.
  write("NL", {name_entry("PlayerFirstName_12", u"Anneke")});
  EXPECT_EQ(name_text(names, "NL", "PlayerFirstName_12"), "Anna");
  EXPECT_EQ(logs.count({"name table loaded"}), 1u);
}

TEST_F(NamesTest, NoTableAtAllIsNotCachedAndWarnsForEnglish) {
  EXPECT_EQ(name_text(names, "DE", "PlayerFirstName_12"), "PlayerFirstName_12");
  // Nothing is stored after a failed read; a stored empty table would hide the file written
  // further down.
  EXPECT_EQ(names.cache->size(), 0u);
  EXPECT_EQ(logs.count({"WARN", "cannot read the client's name table: ", "Word_EN.pxw"}), 1u);
  EXPECT_EQ(logs.count({"WARN", "Word_DE.pxw"}), 0u);
  // The next call tries again.
  write("EN", {anna});
  EXPECT_EQ(name_text(names, "DE", "PlayerFirstName_12"), "Anna");
  EXPECT_EQ(names.cache->size(), 1u);
}

// English is both the language asked for and the fallback, and a single warning shows that it is
// not tried a second time.
TEST_F(NamesTest, EnglishMissingIsReadOnlyOnce) {
  EXPECT_EQ(name_text(names, "EN", "PlayerFirstName_12"), "PlayerFirstName_12");
  EXPECT_EQ(logs.count({"WARN", "cannot read the client's name table"}), 1u);
}

TEST_F(NamesTest, RefusedCodesNeverLeaveTheFolderNorGrowTheCache) {
  write("EN", {anna});
  // A table outside the data folder that a path-like code would reach.
  game.write_data("../Word_EVIL.pxw",
                  fixture::name_table(std::vector{name_entry("PlayerFirstName_12", u"Evil")}));
  for (const char* code : {"../EVIL", "..\\EVIL", "x/../../EVIL", "abcdefghij", "a b", "??"}) {
    EXPECT_EQ(name_text(names, code, "PlayerFirstName_12"), "Anna") << code;
  }
  // All six refused codes became EN and share its entry, so odd input cannot add tables to the
  // cache.
  EXPECT_EQ(names.cache->size(), 1u);
}

TEST_F(NamesTest, EmptyTextMeansNoText) {
  // The first unit is 0, so the text decodes to an empty string.
  write("EN", {name_entry("PlayerSurnamePart1", std::u16string{0, u'x'})});
  EXPECT_EQ(name_text(names, "EN", "PlayerSurnamePart1"), "PlayerSurnamePart1");
  EXPECT_EQ(logs.count({"no text for name key", "PlayerSurnamePart1"}), 1u);
}

TEST_F(NamesTest, ComposeName) {
  write("EN",
        {name_entry("PlayerSurnamePart1", u"Green"), name_entry("PlayerSurnamePart2", u"wood")});
  // Parts are joined without a separator. One missing text voids the whole name, a part that is no
  // key is taken as it stands, and an empty list gives an empty string rather than nullopt.
  EXPECT_EQ(compose_name(names, "EN", {"PlayerSurnamePart1", "PlayerSurnamePart2"}), "Greenwood");
  EXPECT_EQ(compose_name(names, "EN", {"PlayerSurnamePart1", "PlayerSurnamePart3"}), std::nullopt);
  EXPECT_EQ(compose_name(names, "EN", {"PlayerSurnamePart1", "Hill"}), "GreenHill");
  EXPECT_EQ(compose_name(names, "EN", {}), "");
}

TEST_F(NamesTest, EmptyKeyGivesNoneWithoutReadingATable) {
  write("EN", {name_entry("PlayerSurnamePart1", u"Green")});
  // The good key comes first on purpose: an empty cache and no log lines prove that the keys are
  // checked for emptiness before the first one is looked up.
  EXPECT_EQ(compose_name(names, "EN", {"PlayerSurnamePart1", ""}), std::nullopt);
  EXPECT_EQ(names.cache->size(), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(NamesTest, ConcurrentFirstUseReadsTheFileOnce) {
  write("EN", {anna});
  // Sized up front so that each thread writes its own element and the vector never moves while
  // they run.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] { seen[t] = name_text(names, "en", "PlayerFirstName_12"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "Anna");
  EXPECT_EQ(logs.count({"name table loaded"}), 1u);
}

}  // namespace
}  // namespace hollimar::names
