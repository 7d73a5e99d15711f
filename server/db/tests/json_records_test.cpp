/*
 * Checks the conversion between stored JSON text and looks, poses and care values, in both
 * directions and without a database. Writers are compared with exact text, readers with a table of
 * well-formed and broken input, and several tests send a value through both. Readers do not throw
 * on bad text: a look comes back empty, and a pose or care record comes back as no value. The log
 * text of looks, a separate format, is checked at the end.
 */
#include "server/db/json_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/error.hpp"

namespace hollimar::db {
namespace {

// Fills the look by position through the same field table that the code under test uses; fields
// past the end of the list stay empty. The index is not checked, so pass no more values than the
// table has entries.
PlayerLook player_look(std::vector<std::string> values) {
  PlayerLook look;
  for (std::size_t i = 0; i < values.size(); ++i) look.*player_look_fields[i].member = values[i];
  return look;
}

HorseLook horse_look(std::vector<std::string> values) {
  HorseLook look;
  for (std::size_t i = 0; i < values.size(); ++i) look.*horse_look_fields[i].member = values[i];
  return look;
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(JsonWriterTest, EmptyLooksListEveryKey) {
  EXPECT_EQ(
      player_look_to_json({}),
      R"({"face":"","hair":"","eyes":"","top":"","pants":"","shoes":"","hands":"","hat":"","decoration_head":""})");
  // The keys come in the order of the field table and are written even when empty. The array form
  // is read by that same order, so reordering the table would change the meaning of stored arrays.
  EXPECT_EQ(
      horse_look_to_json({}),
      R"({"body":"","hair":"","saddle":"","blanket":"","reins":"","shoes":"","decoration_tail":"","decoration_head":"","leggings":"","saddle_bag_left":"","saddle_bag_left_content":"","saddle_bag_right":"","saddle_bag_right_content":""})");
}

// The look's texts are written with base's JSON string writer, which refuses invalid UTF-8.
TEST(JsonWriterTest, ALookWithInvalidUtf8IsNotWritten) {
  // The byte 0xc3 opens a two-byte sequence that never gets its second byte. One bad field refuses
  // the whole look, although the first field is fine.
  EXPECT_THROW(player_look_to_json(player_look({"ok", "\xc3"})), error::Error);
}

TEST(JsonWriterTest, QuoteAndTabRoundTrip) {
  const PlayerLook look = player_look({"", "", "", "shirt \"blue\"\tlong"});
  const std::string text = player_look_to_json(look);
  EXPECT_NE(text.find(R"("top":"shirt \"blue\"\tlong")"), std::string::npos);
  EXPECT_EQ(parse_player_look_json(text), look);
}

TEST(JsonWriterTest, NumberForms) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole numbers keep a ".0", and the digits are the fewest that give the same float back, so
  // 0.1f is "0.1" and not 0.100000001. Very large or small values switch to an exponent. NaN and
  // the infinities become null, as JSON has no number for them.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {3.0f, "3.0"},
      {-1.5f, "-1.5"},
      {0.1f, "0.1"},
      {123.456f, "123.456"},
      {16777216.0f, "16777216.0"},
      {1e7f, "10000000.0"},
      {0.00001f, "0.00001"},
      {1e20f, "1e+20"},
      {1e-7f, "1e-07"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number(c.value), c.text) << c.value;
}

TEST(JsonWriterTest, EveryNumberReadsBackAsTheSameFloat) {
  // Includes the edges of the type: the largest float, the smallest normal one and, with 1.4e-45,
  // the smallest subnormal, as well as 1/3, which has no finite decimal form.
  const float values[] = {0.1f,     1.0f / 3.0f,   -2.7182817f,
                          1e-30f,   3.4028235e38f, 1.17549435e-38f,
                          1.4e-45f, 65535.99f,     1234567.9f};
  for (float v : values) {
    const StoredPose pose{{v, -v, v}, {v, 0.0f, 1.0f, -v}};
    const auto back = parse_pose_json(pose_to_json(pose));
    ASSERT_TRUE(back) << pose_to_json(pose);
    EXPECT_EQ(*back, pose) << pose_to_json(pose);
  }
}

TEST(JsonWriterTest, PoseAndCareForms) {
  EXPECT_EQ(pose_to_json({{1.0f, 2.5f, -3.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}),
            R"({"pos":[1.0,2.5,-3.0],"rot":[0.0,0.0,0.0,1.0]})");
  EXPECT_EQ(care_to_json({1.0f, 0.5f, 0.0f, 0.0f, 100.0f}), "[1.0,0.5,0.0,0.0,100.0]");
  // A null keeps its place, so the array still has five entries; parse_care_json nevertheless
  // rejects it as a whole.
  EXPECT_EQ(care_to_json({1.0f, nan, 0.0f, inf, 2.0f}), "[1.0,null,0.0,null,2.0]");
}

struct PlayerLookCase {
  // No value stands for a NULL column, as opposed to an empty text.
  std::optional<std::string> text;
  PlayerLook expected;
};

TEST(JsonReaderTest, PlayerLooks) {
  const std::string nested_deep = std::string(5000, '[') + std::string(5000, ']');
  // One fault empties the whole look: {"face":"a","hat":5} loses the face too. Known keys must
  // match in case, appear once and hold strings, in any order. Unknown keys are skipped, even when
  // repeated or nested 5000 deep. An array may be shorter than nine entries but not longer, and
  // only whitespace may surround the value.
  const PlayerLookCase cases[] = {
      {std::nullopt, {}},
      {"{}", {}},
      {"[]", {}},
      {R"("face")", {}},
      {"5", {}},
      {"null", {}},
      {"true", {}},
      {"", {}},
      {R"({"Face":"x"})", {}},
      {R"({"face":"a","face":"b"})", {}},
      {R"({"face":"a","hat":5})", {}},
      {R"({"face":"a","hat":null})", {}},
      {R"({"face":"a","hat":["x"]})", {}},
      {R"({"hat":"h","face":"a"})", player_look({"a", "", "", "", "", "", "", "h"})},
      {R"(["a","b"])", player_look({"a", "b"})},
      {R"(["1","2","3","4","5","6","7","8","9"])",
       player_look({"1", "2", "3", "4", "5", "6", "7", "8", "9"})},
      {R"(["1","2","3","4","5","6","7","8","9","10"])", {}},
      {R"(["a",1])", {}},
      {R"({"face":"a","x":{"k":[1,{"z":[2]}]},"x":1})", player_look({"a"})},
      {R"({"face":"a","x":)" + nested_deep + "}", player_look({"a"})},
      {nested_deep, {}},
      {" \t\n{\"face\":\"a\"} \r\n\t ", player_look({"a"})},
      {R"({"face":"a"},)", {}},
      {R"({"face":"a"} {})", {}},
      {R"({"face":"a",})", {}},
      {"\xEF\xBB\xBF{\"face\":\"a\"}", {}},
      {R"({"face":"\u00e9\ud83d\ude00\n\/"})", player_look({"\xc3\xa9\xf0\x9f\x98\x80\n/"})},
      {R"({"face":"\ud83d"})", {}},
      {"{\"face\":\"a\tb\"}", {}},
      {R"({"face":"\x"})", {}},
      {"{\"face\":\"\xff\"}", {}},
  };
  for (const auto& c : cases) {
    // Cuts the label to 80 characters, since the deeply nested cases are over 10000 long.
    SCOPED_TRACE(c.text.value_or("<NULL>").substr(0, 80));
    EXPECT_EQ(parse_player_look_json(c.text), c.expected);
  }
}

TEST(JsonReaderTest, HorseLooks) {
  std::vector<std::string> all;
  std::string array = "[";
  // Builds v0 to v12, one text for each of the 13 horse fields, both as a list and as a JSON
  // array. Adding a fourteenth entry below must make the reader give up.
  for (int i = 0; i < 13; ++i) {
    all.push_back("v" + std::to_string(i));
    array += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  }
  EXPECT_EQ(parse_horse_look_json(array + "]"), horse_look(all));
  EXPECT_EQ(parse_horse_look_json(array + ",\"x\"]"), HorseLook{});
  EXPECT_EQ(parse_horse_look_json(horse_look_to_json(horse_look(all))), horse_look(all));
  // "face" belongs to player looks only, so here it counts as an unknown key and is skipped.
  EXPECT_EQ(parse_horse_look_json(R"({"saddle_bag_right_content":"apple","face":"x"})"),
            horse_look({"", "", "", "", "", "", "", "", "", "", "", "", "apple"}));
  EXPECT_EQ(parse_horse_look_json("{}"), HorseLook{});
}

TEST(JsonReaderTest, Poses) {
  const StoredPose pose{{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
  struct Case {
    std::string text;
    std::optional<StoredPose> expected;
  };
  // Unlike a look, a pose has no partial form: both parts are needed, with exactly three and four
  // numbers. Exponents are read as usual, so 1e0, 20E-1 and 0.3e1 give 1, 2 and 3, and -0 keeps
  // its sign.
  const Case cases[] = {
      {R"({"pos":[1,2,3],"rot":[0,0,0,1]})", pose},
      {R"({"rot":[0,0,0,1],"pos":[1.0,2.0,3.0]})", pose},
      {R"([[1,2,3],[0,0,0,1]])", pose},
      {R"({"pos":[1,2,3],"rot":[0,0,0,1],"extra":{"a":null}})", pose},
      {R"({"pos":[1e0,20E-1,0.3e1],"rot":[-0,0,0,1]})", StoredPose{{1, 2, 3}, {-0.0f, 0, 0, 1}}},
      {R"({"pos":[1,2,3]})", std::nullopt},
      {R"({"pos":[1,2,3,4],"rot":[0,0,0,1]})", std::nullopt},
      {R"({"pos":[1,2],"rot":[0,0,0,1]})", std::nullopt},
      {R"({"pos":[1,2,3],"rot":[0,0,0,1],"pos":[1,2,3]})", std::nullopt},
      {R"({"pos":[1,2,null],"rot":[0,0,0,1]})", std::nullopt},
      {R"({"pos":["1",2,3],"rot":[0,0,0,1]})", std::nullopt},
      {R"([[1,2,3]])", std::nullopt},
      {R"([[1,2,3],[0,0,0,1],[]])", std::nullopt},
      {R"({"pos":{"x":1},"rot":[0,0,0,1]})", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"({"pos":[1,2,3],"rot":[0,0,0,1]} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_pose_json(c.text), c.expected);
  }
}

TEST(JsonReaderTest, IntegerCoordinateWritesBackWithAFraction) {
  const auto pose = parse_pose_json(R"({"pos":[3,0,0],"rot":[0,0,0,1]})");
  ASSERT_TRUE(pose);
  EXPECT_EQ(pose->pos[0], 3.0f);
  EXPECT_EQ(pose_to_json(*pose), R"({"pos":[3.0,0.0,0.0],"rot":[0.0,0.0,0.0,1.0]})");
}

TEST(JsonReaderTest, CareValues) {
  struct Case {
    std::optional<std::string> text;
    std::optional<CareValues> expected;
  };
  // Exactly five numbers are accepted. Text written from a NaN is among the rejected cases, so
  // such a record does not survive a round trip.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"null", std::nullopt},
      {"[1,2,3,4,5]", CareValues{1, 2, 3, 4, 5}},
      {" [0.5,0,0,0,100.25] \n", CareValues{0.5f, 0, 0, 0, 100.25f}},
      {"[1,2,3,4]", std::nullopt},
      {"[1,2,3,4,5,6]", std::nullopt},
      {"[1,2,null,4,5]", std::nullopt},
      {care_to_json({1, nan, 0, 0, 0}), std::nullopt},
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2,3,4,5],", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<NULL>"));
    EXPECT_EQ(parse_care_json(c.text), c.expected);
  }
}

TEST(LookLogTextTest, TypeNameAndEveryField) {
  // Quotes inside a value are escaped, so the end of each field stays recognisable in a log line.
  EXPECT_EQ(to_log_text(player_look({"face1", "", "", "say \"hi\""})),
            R"(PlayerLook { face: "face1", hair: "", eyes: "", top: "say \"hi\"", pants: "", )"
            R"(shoes: "", hands: "", hat: "", decoration_head: "" })");
  const std::string horse = to_log_text(HorseLook{});
  EXPECT_TRUE(horse.starts_with("HorseLook { body: \"\", hair: \"\""));
  EXPECT_TRUE(horse.ends_with("saddle_bag_right_content: \"\" }"));
}

}  // namespace
}  // namespace hollimar::db
