/*
 * Reads JSON text into C++ records and checks both the values and the wording of each refusal. A
 * record's json_schema() ties keys to members, and read() walks the text by that schema and gives
 * back either the record or an error text. Sample and Point cover the plain kinds of member and
 * nesting; Tagged and Flat add aliases, enumerations, maps and a record whose keys lie among those
 * of its holder. The order of members in a schema is part of its meaning, because a record can
 * also be written as a JSON array.
 */
#include "base/strict_json.hpp"

#include <gtest/gtest.h>

#include "tests/support/printable.hpp"

namespace hollimar::strict_json {
namespace {

// The smallest nested record: x has to be present, y stays 0 when its key is missing.
struct Point {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  // The schema is a local static, built on the first call and shared by later reads, so the
  // reference handed out stays valid.
  static const Schema<Point>& json_schema() {
    static const Schema<Point> schema("Point",
                                      {required("x", &Point::x), optional("y", &Point::y)});
    return schema;
  }
  // Lets EXPECT_EQ compare points, and whole vectors of them, member by member.
  bool operator==(const Point&) const = default;
};

// One member of every kind the reader supports.
struct Sample {
  std::string name;
  bool on = false;
  // The default is not zero, so a test can tell a key that was missing from one that was read as
  // 0.
  std::uint32_t count = 7;
  std::uint64_t id = 0;
  // For an optional member null is a value and leaves it empty; for a plain member such as `count`
  // null is an error.
  std::optional<std::string> note;
  std::optional<std::uint32_t> limit;
  Point at;
  std::vector<Point> path;
  std::vector<std::uint32_t> ids;
  static const Schema<Sample>& json_schema() {
    // The order here is the order of elements in the array form, so moving a line changes which
    // member an element fills. The name and the number of members, nine, also show up in error
    // texts.
    static const Schema<Sample> schema(
        "Sample", {required("name", &Sample::name), optional("on", &Sample::on),
                   optional("count", &Sample::count), optional("id", &Sample::id),
                   optional("note", &Sample::note), optional("limit", &Sample::limit),
                   optional("at", &Sample::at), optional("path", &Sample::path),
                   optional("ids", &Sample::ids)});
    return schema;
  }
};

TEST(StrictJsonTest, ReadsEveryKindOfMember) {
  // Both integers are the largest of their type. The path mixes the two ways to write a point:
  // {"x":3} leaves y at 0, [4,5] fills both by position.
  const auto read_back = read<Sample>(
      R"( {"name":"a\"b\u0001","on":true,"count":4294967295,"id":18446744073709551615,)"
      R"("note":"n","limit":0,"at":{"x":1,"y":2},"path":[{"x":3},[4,5]],"ids":[1,2,3]} )");
  ASSERT_TRUE(read_back) << read_back.error();
  const Sample& s = *read_back;
  EXPECT_EQ(s.name, std::string("a\"b\x01"));
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.count, 4294967295u);
  EXPECT_EQ(s.id, 18446744073709551615u);
  EXPECT_EQ(s.note, "n");
  EXPECT_EQ(s.limit, 0u);
  EXPECT_EQ(s.at, (Point{1, 2}));
  EXPECT_EQ(s.path, (std::vector<Point>{{3, 0}, {4, 5}}));
  EXPECT_EQ(s.ids, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(StrictJsonTest, MissingOptionalKeysKeepTheirDefaultsAndNullEmptiesAnOptional) {
  // An empty name satisfies the required key: what counts is that the key is there, not what it
  // holds.
  const auto read_back = read<Sample>(R"({"name":"","note":null,"limit":null})");
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(read_back->count, 7u);
  EXPECT_FALSE(read_back->note);
  EXPECT_FALSE(read_back->limit);
  EXPECT_TRUE(read_back->path.empty());
}

TEST(StrictJsonTest, UnknownKeysAreSkippedWhateverTheyHold) {
  // The skipped values are traps: a "name" of 5 inside "x" would be a type error if it were taken
  // for the record's own, and the "name" inside "y" would be a duplicate. A skip has to pass over
  // nested values as a whole and then go on to "count".
  const auto read_back = read<Sample>(
      R"({"x":{"name":5,"a":[1,{"b":[[],{}]}]},"name":"kept","y":[{"name":1}],"z":null,)"
      R"("w":-1.5e3,"v":"s","count":3})");
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(read_back->name, "kept");
  EXPECT_EQ(read_back->count, 3u);
}

struct Refusal {
  std::string text;
  // The complete error text; a change of a single word in it fails the case.
  std::string error;
};

// Some texts hold bytes that are not valid UTF-8 or do not print, so they are made visible before
// they reach the test output.
void PrintTo(const Refusal& c, std::ostream* os) { *os << testsupport::visible(c.text); }

class StrictJsonRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(StrictJsonRefusalTest, NamesWhatIsWrong) {
  const auto read_back = read<Sample>(GetParam().text);
  ASSERT_FALSE(read_back);
  EXPECT_EQ(read_back.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StrictJsonRefusalTest,
    ::testing::Values(
        Refusal{R"({})", "missing field `name`"},
        Refusal{R"({"on":1})", "invalid type: integer `1`, expected a boolean"},
        Refusal{R"({"name":1})", "invalid type: integer `1`, expected a string"},
        Refusal{R"({"name":null})", "invalid type: null, expected a string"},
        Refusal{R"({"name":true})", "invalid type: boolean `true`, expected a string"},
        Refusal{R"({"name":{}})", "invalid type: map, expected a string"},
        Refusal{R"({"name":[]})", "invalid type: sequence, expected a string"},
        Refusal{R"({"name":"a","on":"true"})",
                R"(invalid type: string "true", expected a boolean)"},
        Refusal{R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
        Refusal{R"({"name":"a","count":-0})", "invalid value: integer `-0`, expected u32"},
        Refusal{R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
        Refusal{R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
        Refusal{R"({"name":"a","count":1e2})", "invalid type: floating point `1e2`, expected u32"},
        Refusal{R"({"name":"a","count":"1"})", R"(invalid type: string "1", expected u32)"},
        Refusal{R"({"name":"a","count":4294967296})",
                "invalid value: integer `4294967296`, expected u32"},
        Refusal{R"({"name":"a","id":18446744073709551616})",
                "invalid type: floating point `18446744073709551616`, expected u64"},
        Refusal{R"({"name":"a","count":null})", "invalid type: null, expected u32"},
        Refusal{R"({"name":"a","limit":true})", "invalid type: boolean `true`, expected u32"},
        Refusal{R"({"name":"a","name":"b"})", "duplicate field `name`"},
        Refusal{R"({"name":"a","at":{"y":1}})", "missing field `x`"},
        Refusal{R"({"name":"a","at":{"x":70000}})", "invalid value: integer `70000`, expected u16"},
        Refusal{R"({"name":"a","at":[]})",
                "invalid length 0, expected struct Point with 2 elements"},
        Refusal{R"({"name":"a","at":[1,2,3]})",
                "invalid length 3, expected struct Point with 2 elements"},
        Refusal{R"({"name":"a","path":{}})", "invalid type: map, expected a sequence"},
        Refusal{R"({"name":"a","path":[1]})", "invalid type: integer `1`, expected struct Point"},
        Refusal{R"({"name":"a","ids":[1,-2]})", "invalid value: integer `-2`, expected u32"},
        Refusal{R"("text")", R"(invalid type: string "text", expected struct Sample)"},
        Refusal{R"(null)", "invalid type: null, expected struct Sample"},
        Refusal{"{\"name\":\"a\\u0000\xff\"}",
                "parse error at line 1, column 17: syntax error while parsing value - invalid "
                "string: ill-formed UTF-8 byte; last read: '\"a\\u0000\xEF\xBF\xBD'"},
        Refusal{R"({"name":"a"} x)",
                "parse error at line 1, column 14: syntax error while parsing value - invalid "
                "literal; last read: '\"a\"} x'; expected end of input"},
        Refusal{R"({"name":"a"}{})",
                "parse error at line 1, column 13: syntax error while parsing value - unexpected "
                "'{'; expected end of input"},
        Refusal{"",
                "parse error at line 1, column 1: syntax error while parsing value - "
                "unexpected end of input; expected '[', '{', or a literal"},
        Refusal{"\xEF\xBB\xBF{\"name\":\"a\"}", "a byte-order mark is not JSON"}));

TEST(StrictJsonTest, ArrayFormFollowsDeclarationOrder) {
  // Elements fill members in schema order, here name, on and count. An array may stop early as
  // long as the members left over are optional; they keep their defaults.
  const auto read_back = read<Sample>(R"(["n",true,9])");
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(read_back->name, "n");
  EXPECT_TRUE(read_back->on);
  EXPECT_EQ(read_back->count, 9u);
  EXPECT_FALSE(read_back->note);

  // With all nine places filled, a null stands for an empty `note`, so that the 3 after it lands
  // in `limit`.
  const auto full = read<Sample>(R"(["n",false,1,2,null,3,{"x":4},[],[5]])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->limit, 3u);
  EXPECT_EQ(full->at, (Point{4, 0}));
  EXPECT_EQ(full->ids, (std::vector<std::uint32_t>{5}));

  // No element is left for the required `name`, and the error gives the length found instead of
  // the missing field.
  EXPECT_EQ(read<Sample>(R"([])").error(),
            "invalid length 0, expected struct Sample with 9 elements");
  // The surplus element is itself nested, and still counts as one: the length reported is 10.
  EXPECT_EQ(read<Sample>(R"(["n",false,1,2,null,3,{"x":4},[],[5],{"more":[1]}])").error(),
            "invalid length 10, expected struct Sample with 9 elements");
}

TEST(StrictJsonTest, ListsAtTheTop) {
  const auto points = read<std::vector<Point>>(R"( [ {"x":1}, {"x":2,"y":3} ] )");
  ASSERT_TRUE(points) << points.error();
  EXPECT_EQ(*points, (std::vector<Point>{{1, 0}, {2, 3}}));
  // A single object is not taken as a list of one.
  EXPECT_EQ(read<std::vector<Point>>(R"({"x":1})").error(),
            "invalid type: map, expected a sequence");
}

enum class Colour { red, green, other };
// An enumeration cannot have a static member function, so its schema is found by overload: the
// pointer's type picks the function and its value is not used.
const EnumSchema<Colour>& json_enum(Colour*) {
  // The last argument is what an unknown name becomes: "blue" is read as Colour::other. Shape has
  // no such value, so "oval" is refused there.
  static const EnumSchema<Colour> schema("Colour", {{"red", Colour::red}, {"green", Colour::green}},
                                         Colour::other);
  return schema;
}
enum class Shape { round, square };
const EnumSchema<Shape>& json_enum(Shape*) {
  static const EnumSchema<Shape> schema("Shape",
                                        {{"round", Shape::round}, {"square", Shape::square}});
  return schema;
}

struct Tagged {
  std::string title;  // also "name"
  Shape shape = Shape::round;
  std::optional<Colour> colour;
  std::map<std::string, std::vector<std::string>> notes;
  static const Schema<Tagged>& json_schema() {
    // Either key satisfies the requirement, because also() wraps the required member. Giving both
    // is a duplicate, reported under the main key "title".
    static const Schema<Tagged> schema(
        "Tagged",
        {also(required("title", &Tagged::title), "name"), optional("shape", &Tagged::shape),
         optional("colour", &Tagged::colour), optional("notes", &Tagged::notes)});
    return schema;
  }
};

// Its own key "tag" at the same level as the keys of the point it holds.
struct Flat {
  Point point;
  std::string tag;
  static const Schema<Flat>& json_schema() {
    // The schema is const but needs calls after its construction, so a lambda builds it and hands
    // over the finished one.
    static const Schema<Flat> schema = [] {
      Schema<Flat> s("Flat", {optional("tag", &Flat::tag)});
      // The keys x and y are looked for beside "tag", not under a "point" key. With the array form
      // off, [1] is refused for its type and not for its length.
      s.flatten(&Flat::point).without_array_form();
      return s;
    }();
    return schema;
  }
};

TEST(StrictJsonTest, AliasesEnumerationsAndMaps) {
  // An enumeration can be written as its name or as an object with that name as the only key and
  // null as its value, as `shape` is here.
  const auto t = read<Tagged>(
      R"({"name":"n","shape":{"square":null},"colour":"blue","notes":{"b":["x"],"a":[]}})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->title, "n");
  EXPECT_EQ(t->shape, Shape::square);
  EXPECT_EQ(t->colour, Colour::other);
  EXPECT_EQ(t->notes.size(), 2u);
  EXPECT_EQ(t->notes.at("b"), std::vector<std::string>{"x"});
  // Each text is paired with a part of its error, and only that part is looked for. In the object
  // form of `shape`, no key, a second key or a value other than null is refused.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"name":"n","title":"t"})", "duplicate field `title`"},
      {R"({"title":"t","shape":"oval"})", "unknown variant \"oval\", expected `round` or `square`"},
      {R"({"title":"t","shape":null})", "invalid type: null, expected enum Shape"},
      {R"({"title":"t","shape":{}})", "empty map"},
      {R"({"title":"t","shape":{"round":1})", "expected unit"},
      {R"({"title":"t","shape":{"round":null,"square":null}})", "more than one key"},
      {R"({"title":"t","notes":{"a":"x"}})", "expected a sequence"},
      {R"({"title":"t","notes":[]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& [json, part] : refused) {
    const auto r = read<Tagged>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_NE(r.error().find(part), std::string::npos) << json << ": " << r.error();
  }
}

TEST(StrictJsonTest, FlattenedRecordsAreReadAfterTheirOwnKeys) {
  // The point's keys lie on both sides of "tag", and "skip" belongs to neither record, so it is
  // passed over.
  const auto f = read<Flat>(R"({"x":1,"skip":{"a":[1,{"b":null}]},"tag":"t","y":2})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->point, (Point{1, 2}));
  EXPECT_EQ(f->tag, "t");
  // The order of errors shows that the point is read second: in {"x":"1","tag":7} the wrong x
  // comes first in the text, yet the error is about the 7. With a good tag the same x is reported.
  // Duplicate and missing keys of the point are still noticed although it has no object of its
  // own.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"tag":"t"})", "missing field `x`"},
      {R"({"x":1,"x":2})", "duplicate field `x`"},
      {R"({"x":"1","tag":7})", "invalid type: integer `7`"},
      {R"({"x":"1","tag":"t"})", "invalid type: string"},
      {R"({"x":[1],"y":{"a":1}})", "invalid type: sequence"},
      {R"([1])", "invalid type: sequence, expected struct Flat"},
      {R"({"x":1,"tag":"t")", "parse error"},
  };
  for (const auto& [json, part] : refused) {
    const auto r = read<Flat>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_NE(r.error().find(part), std::string::npos) << json << ": " << r.error();
  }
}

}  // namespace
}  // namespace hollimar::strict_json
