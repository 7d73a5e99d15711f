/*
 * Checks how JSON text becomes a GameConfig, which texts are refused and with what message, and
 * how the configured times are limited. Accepted cases edit a default config and compare it whole,
 * so a setting the text leaves out must keep its default. Refused cases collect the error as a
 * chain of messages: parsing alone gives one, while loading a file puts a second in front that
 * names the stage and the path. The time tests cover values too large for the clock types.
 */
#include "server/gamedata/game_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::server {
namespace {

using testsupport::failure_chain;

// Pins each default, so changing one in the config means changing it here too. The cases below
// build their expected results on these same defaults.
TEST(GameConfigTest, DefaultsMatchTheTable) {
  const GameConfig c;
  EXPECT_EQ(c.subscription_level, 70);
  EXPECT_EQ(c.release_version, 225u);
  EXPECT_EQ(c.starting_money, 500);
  EXPECT_EQ(c.starting_star_money, 0);
  EXPECT_EQ(c.spawn_delay_ms, 1500u);
  EXPECT_EQ(c.horse_type_id, 1u);
  EXPECT_FALSE(c.open_logins);
  EXPECT_EQ(c.autosave_secs, 30u);
  EXPECT_FALSE(c.new_character_intro);
  // An assertion that stops the test, because the element checks that follow would read outside a
  // shorter list.
  ASSERT_EQ(c.player_level_xp.thresholds().size(), 20u);
  EXPECT_EQ(c.player_level_xp.thresholds().front(), 0u);
  EXPECT_EQ(c.player_level_xp.thresholds()[1], 300u);
  EXPECT_EQ(c.player_level_xp.thresholds().back(), 92000u);
  EXPECT_EQ(c.horse_level_xp, c.player_level_xp);
  EXPECT_TRUE(c.quest_time_locks);
  EXPECT_EQ(c.quest_unlock_star_coins, 0);
  EXPECT_EQ(c.faction_level_star_coins, 0);
  EXPECT_EQ(c.horse_trainer_star_coins, 25);
  EXPECT_EQ(c.horse_care_star_coins, 100);
  EXPECT_EQ(c.stable_care_star_coins, 7);
}

struct Accepted {
  std::string name;
  std::string json;
  // Changes just what the text sets; an empty function means the text must leave the defaults as
  // they are.
  std::function<void(GameConfig&)> expect;  // applied to the defaults gives the result
};

class AcceptedTest : public ::testing::TestWithParam<Accepted> {};

// Comparing whole configs also catches a text that changes a setting it does not mention.
TEST_P(AcceptedTest, Reads) {
  GameConfig expected;
  GetParam().expect(expected);
  EXPECT_EQ(GameConfig::deserialize(GetParam().json), expected);
}

// Settings come as an object by name or as an array by position, and either may stop early.
// Unknown keys are ignored even when nested or repeated, and names are case-sensitive. Reading
// does not judge the values: an autosave of 2 seconds, a negative price and an unsorted level list
// are kept as written.
INSTANTIATE_TEST_SUITE_P(
    Texts, AcceptedTest,
    ::testing::Values(
        Accepted{"EmptyObject", "{}", [](GameConfig&) {}},
        Accepted{"WhiteSpaceAround", " \t\r\n{}\r\n\t ", [](GameConfig&) {}},
        Accepted{"OnlyUnknownKeys",
                 R"({"colour": "red", "nested": {"a": [1, {"b": null}], "a": 2}, "x": 1.5})",
                 [](GameConfig&) {}},
        Accepted{"UnknownKeyTwice", R"({"x": 1, "x": 2})", [](GameConfig&) {}},
        Accepted{"KeyCaseMatters", R"({"Subscription_Level": 1})", [](GameConfig&) {}},
        Accepted{"OneKnownOneUnknown", R"({"unknown": [true], "starting_money": 42})",
                 [](GameConfig& c) { c.starting_money = 42; }},
        Accepted{"AutosaveBelowFloorIsRead", R"({"autosave_secs": 2})",
                 [](GameConfig& c) { c.autosave_secs = 2; }},
        Accepted{"U8Top", R"({"subscription_level": 255})",
                 [](GameConfig& c) { c.subscription_level = 255; }},
        Accepted{"NegativeZero", R"({"subscription_level": -0})",
                 [](GameConfig& c) { c.subscription_level = 0; }},
        Accepted{"EmptyLevelList", R"({"player_level_xp": []})",
                 [](GameConfig& c) { c.player_level_xp = {}; }},
        Accepted{"UnorderedLevelList", R"({"horse_level_xp": [5, 1, 4294967295]})",
                 [](GameConfig& c) {
                   // The order is kept as given, and 4294967295 is the largest value a u32 entry
                   // can hold.
                   c.horse_level_xp = {5, 1, 4294967295u};
                 }},
        Accepted{"OpenLoginsOmittedStaysFalse", R"({"release_version": 1})",
                 [](GameConfig& c) { c.release_version = 1; }},
        Accepted{"NegativePrice", R"({"horse_care_star_coins": -5})",
                 [](GameConfig& c) { c.horse_care_star_coins = -5; }},
        Accepted{"I32Bounds",
                 R"({"starting_money": -2147483648, "starting_star_money": 2147483647})",
                 [](GameConfig& c) {
                   // The two ends of the 32-bit signed range; one step further either way is among
                   // the refused texts.
                   c.starting_money = -2147483648;
                   c.starting_star_money = 2147483647;
                 }},
        Accepted{"U64Top", R"({"spawn_delay_ms": 18446744073709551615})",
                 [](GameConfig& c) { c.spawn_delay_ms = 18446744073709551615ull; }},
        Accepted{"Booleans",
                 R"({"open_logins": true, "new_character_intro": true, "quest_time_locks": false})",
                 [](GameConfig& c) {
                   // Each switch is set to the opposite of its default, so one that was not read
                   // would show.
                   c.open_logins = true;
                   c.new_character_intro = true;
                   c.quest_time_locks = false;
                 }},
        Accepted{"ArrayTwoElements", "[80, 300]",
                 [](GameConfig& c) {
                   // Array values fill the settings in order from the first: 80 is the
                   // subscription level and 300 the release version. The other fifteen keep their
                   // defaults.
                   c.subscription_level = 80;
                   c.release_version = 300;
                 }},
        Accepted{"EmptyArray", "[]", [](GameConfig&) {}},
        Accepted{"ArrayAllSeventeen", "[1,2,3,4,5,6,true,8,true,[9],[],false,13,14,15,16,17]",
                 [](GameConfig& c) {
                   // Each plain number equals its place in the array, so a setting read from the
                   // wrong place shows at once: 8 is the eighth value and 13 the thirteenth.
                   c.subscription_level = 1;
                   c.release_version = 2;
                   c.starting_money = 3;
                   c.starting_star_money = 4;
                   c.spawn_delay_ms = 5;
                   c.horse_type_id = 6;
                   c.open_logins = true;
                   c.autosave_secs = 8;
                   c.new_character_intro = true;
                   c.player_level_xp = {9};
                   // An empty list replaces the twenty default thresholds instead of leaving them
                   // in place.
                   c.horse_level_xp = {};
                   c.quest_time_locks = false;
                   c.quest_unlock_star_coins = 13;
                   c.faction_level_star_coins = 14;
                   c.horse_trainer_star_coins = 15;
                   c.horse_care_star_coins = 16;
                   c.stable_care_star_coins = 17;
                 }}),
    [](const auto& c) { return c.param.name; });

struct Refused {
  std::string name;
  std::string json;
  // A fragment of the expected message; the position is checked separately for all cases.
  std::string message_part;
};

class RefusedTest : public ::testing::TestWithParam<Refused> {};

// Each refusal must give exactly one message that names a line and a column, even for empty input.
TEST_P(RefusedTest, Refuses) {
  const auto chain = failure_chain([&] { GameConfig::deserialize(GetParam().json); });
  ASSERT_EQ(chain.size(), 1u) << "accepted: " << GetParam().json;
  EXPECT_NE(chain[0].find(GetParam().message_part), std::string::npos) << chain[0];
  EXPECT_NE(chain[0].find("line "), std::string::npos) << chain[0];
  EXPECT_NE(chain[0].find("column "), std::string::npos) << chain[0];
}

// Whole numbers must be written as such: 1.0 and 1e2 are refused, and 18446744073709551616, one
// above the 64-bit range, is reported as floating point. A known key may not repeat even with the
// same value, though an unknown one may. The value of an unknown key must still be valid JSON.
// Null does not stand for a default, and an array may hold at most seventeen values.
INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedTest,
    ::testing::Values(
        Refused{"Empty", "", "unexpected end of input"},
        Refused{"OnlySpaces", "  \n ", "unexpected end of input"},
        Refused{"NotJson", "{subscription_level: 1}", "syntax error"},
        Refused{"Comment", "{} // note", "trailing characters"},
        Refused{"ByteOrderMark", "\xEF\xBB\xBF{}", "byte-order mark"},
        Refused{"SecondObject", "{}{}", "trailing characters"},
        Refused{"TrailingText", "{}\nx", "trailing characters at line 2"},
        Refused{"TrailingComma", R"({"starting_money": 1,})", "syntax error"},
        Refused{"TopLevelNumber", "5", "expected struct GameConfig"},
        Refused{"TopLevelString", R"("x")", "expected struct GameConfig"},
        Refused{"TopLevelNull", "null", "expected struct GameConfig"},
        Refused{"DuplicateEqualValues", R"({"starting_money": 1, "starting_money": 1})",
                "duplicate field `starting_money`"},
        Refused{"DuplicateAfterOthers",
                "{\"open_logins\": true,\n \"x\": 1,\n \"open_logins\": true}",
                "duplicate field `open_logins` at line 3"},
        Refused{"NullBool", R"({"open_logins": null})", "invalid type: null, expected a boolean"},
        Refused{"NullInteger", R"({"release_version": null})", "expected u32"},
        Refused{"NullList", R"({"player_level_xp": null})", "expected a sequence"},
        Refused{"U8TooLarge", R"({"subscription_level": 300})",
                "invalid value: integer `300`, expected u8"},
        Refused{"U8At256", R"({"subscription_level": 256})", "expected u8"},
        Refused{"NegativeUnsigned", R"({"horse_type_id": -1})",
                "invalid value: integer `-1`, expected u32"},
        Refused{"U32TooLarge", R"({"release_version": 4294967296})", "expected u32"},
        Refused{"I32TooSmall", R"({"starting_money": -2147483649})", "expected i32"},
        Refused{"I32TooLarge", R"({"stable_care_star_coins": 2147483648})", "expected i32"},
        Refused{"NegativeU64", R"({"autosave_secs": -5})", "expected u64"},
        Refused{"U64TooLarge", R"({"spawn_delay_ms": 18446744073709551616})", "floating point"},
        Refused{"Fraction", R"({"starting_money": 1.5})", "invalid type: floating point"},
        Refused{"WholeFraction", R"({"release_version": 1.0})", "floating point"},
        Refused{"Exponent", R"({"release_version": 1e2})", "floating point"},
        Refused{"StringForInteger", R"({"release_version": "225"})", "invalid type: string"},
        Refused{"IntegerForBool", R"({"quest_time_locks": 1})", "expected a boolean"},
        Refused{"ObjectForInteger", R"({"release_version": {}})", "invalid type: map"},
        Refused{"ArrayForInteger", R"({"release_version": [1]})", "invalid type: sequence"},
        Refused{"ListWithNegative", R"({"player_level_xp": [1, -1]})", "expected u32"},
        Refused{"ListWithFraction", R"({"player_level_xp": [0.5]})", "expected u32"},
        Refused{"ListWithNull", R"({"horse_level_xp": [null]})", "expected u32"},
        Refused{"ListTooLarge", R"({"horse_level_xp": [4294967296]})", "expected u32"},
        Refused{"NestedList", R"({"horse_level_xp": [[1]]})", "invalid type: sequence"},
        Refused{"ArrayEighteen", "[1,2,3,4,5,6,true,8,true,[],[],true,1,2,3,4,5,6]",
                "invalid length 18"},
        Refused{"ArrayWrongType", "[true]", "expected u8"},
        Refused{"BadUnknownValue", R"({"x": [1, }, "starting_money": 1})", "syntax error"},
        Refused{"InvalidUtf8InString", "{\"x\": \"\xC3\x28\"}", "syntax error"},
        Refused{"InvalidByteOutside", "{\xFF}", "syntax error"}),
    [](const auto& c) { return c.param.name; });

// Autosave has a floor of 5 seconds, applied when the interval is asked for and not when the text
// is read: 2 gives 5 and 30 stays 30.
TEST(GameConfigTest, DurationsFloorAndCap) {
  GameConfig c;
  c.autosave_secs = 2;
  EXPECT_EQ(c.autosave_interval(), std::chrono::seconds(5));
  c.autosave_secs = 30;
  EXPECT_EQ(c.autosave_interval(), std::chrono::seconds(30));
  // Converted straight to the signed count of a duration, this value would turn negative; it has
  // to stop at the largest duration instead.
  c.autosave_secs = UINT64_MAX;
  EXPECT_EQ(c.autosave_interval(), std::chrono::seconds::max());
  c.spawn_delay_ms = UINT64_MAX;
  EXPECT_EQ(c.spawn_delay(), std::chrono::milliseconds::max());
  c.spawn_delay_ms = 1500;
  EXPECT_EQ(c.spawn_delay(), std::chrono::milliseconds(1500));
}

TEST(GameConfigTest, DeadlinesSaturateInsteadOfWrapping) {
  using Clock = std::chrono::steady_clock;
  // A start one day after the clock's zero, so adding the largest duration is sure to pass the end
  // of the clock.
  const Clock::time_point start(std::chrono::hours(24));
  EXPECT_EQ(saturating_deadline(start, std::chrono::milliseconds(1500)),
            start + std::chrono::milliseconds(1500));
  EXPECT_EQ(saturating_deadline(start, std::chrono::milliseconds(0)), start);
  // Both configured values at their maximum would overflow the nanosecond clock.
  EXPECT_EQ(saturating_deadline(start, std::chrono::milliseconds::max()), Clock::time_point::max());
  // Seconds take a factor of a billion to become nanoseconds, so the conversion alone overflows,
  // before anything is added.
  EXPECT_EQ(saturating_deadline(start, std::chrono::seconds::max()), Clock::time_point::max());
  // Just fits: exactly the room left before the end of the clock.
  const auto room = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max() - start);
  // The room is rounded down to whole seconds, so this deadline lies less than a second before the
  // end of the clock and must come out exact.
  EXPECT_EQ(saturating_deadline(start, room), start + room);
  // One more second crosses the end, and the result must be the clock's last point, not a wrapped
  // one in the past.
  EXPECT_EQ(saturating_deadline(start, room + std::chrono::seconds(1)), Clock::time_point::max());
  // With a start below zero, computing the room as maximum minus start would itself overflow. An
  // ordinary short wait must still give the plain sum.
  const Clock::time_point before_epoch(-std::chrono::hours(1));
  EXPECT_EQ(saturating_deadline(before_epoch, std::chrono::seconds(10)),
            before_epoch + std::chrono::seconds(10));
}

class LoadTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
};

// The unknown key and the closing newline are accepted from a file just as from a string, and the
// missing settings keep their defaults.
TEST_F(LoadTest, ReadsAFile) {
  const auto path = dir.write("game.json", R"({"starting_money": 9, "colour": 1})"
                                           "\n");
  const GameConfig c = load_game_config(path);
  EXPECT_EQ(c.starting_money, 9);
  EXPECT_EQ(c.release_version, 225u);
}

struct LoadFailure {
  std::string name;
  std::string file;                    // relative name of the path given
  std::optional<std::string> content;  // none: nothing written at that name
  // True puts a folder at the path, so that opening it as a file fails.
  bool folder = false;
  std::string context;  // "reading" or "parsing"
  std::string cause_part;
};

// LoadTest already brings the test base class and the temporary folder, so just the parameter
// interface is added; TestWithParam would bring in the test base a second time.
class LoadFailureTest : public LoadTest, public ::testing::WithParamInterface<LoadFailure> {};

// The system's own words for a folder opened as a file: Windows refuses it outright.
#ifdef _WIN32
constexpr const char* FOLDER_CAUSE = "Permission denied";
#else
// Elsewhere the system's message mentions a directory, and this word is the part that is looked
// for.
constexpr const char* FOLDER_CAUSE = "directory";
#endif

TEST_P(LoadFailureTest, ChainNamesThePath) {
  const auto& p = GetParam();
  const auto path = dir.path() / p.file;
  // With neither content nor folder set, nothing is created, which is the missing-file case.
  if (p.content) dir.write(p.file, *p.content);
  if (p.folder) std::filesystem::create_directories(path);
  const auto chain = failure_chain([&] { load_game_config(path); });
  // Exactly two messages are expected: first the stage with the path, then the cause. Stopping
  // here keeps the checks below from reading past a shorter chain.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], p.context + " " + path.string());
  EXPECT_NE(chain[1].find(p.cause_part), std::string::npos) << chain[1];
}

// The stage shows where a text fails. Invalid UTF-8 is caught while reading, before any parsing. A
// byte-order mark is valid UTF-8, so it passes that check and fails in parsing, like a trailing
// object or a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailureTest,
    ::testing::Values(
        LoadFailure{"Missing", "none.json", std::nullopt, false, "reading", "No such file"},
        LoadFailure{"Folder", "folder.json", std::nullopt, true, "reading", FOLDER_CAUSE},
        LoadFailure{"InvalidUtf8", "bad.json", std::string("{\"x\": \"\xFF\"}"), false, "reading",
                    "valid UTF-8"},
        LoadFailure{"ByteOrderMark", "bom.json", std::string("\xEF\xBB\xBF{}"), false, "parsing",
                    "byte-order mark"},
        LoadFailure{"TrailingObject", "two.json", std::string("{}\n{}"), false, "parsing",
                    "trailing characters"},
        LoadFailure{"WrongType", "type.json", std::string(R"({"open_logins": "yes"})"), false,
                    "parsing", "expected a boolean"}),
    [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace hollimar::server
