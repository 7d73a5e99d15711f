/*
 * Drives the routes that reserve a rider's name and create a rider with a horse, over HTTP against
 * a database, and also calls the name check and the body-to-type mapping directly. The fixture
 * tests sign in an account, build the request as raw text, post it, and then compare the reply
 * with the stored rows, the event sent and the log. One account can hold one rider, so a test that
 * expects several refusals keeps any successful creation for its end or leaves it out. The table
 * of names is shared: it is run once through the function and once through the routes.
 */
#include <nlohmann/json.hpp>

#include "server/db/characters.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server/http/launcher_fixture.hpp"

namespace hollimar::http {
namespace {

using namespace testing;
using json = nlohmann::ordered_json;

// Replies are compared with these texts as a whole, so any change of the server's wording shows up
// here.
constexpr const char* CHOOSE_NAMES = "Please choose a first and last name.";
constexpr const char* TAKEN = "That name is already taken on this server.";
constexpr const char* NOT_CREATED = "Your character could not be created. It may already exist.";

// The members of an object as the client writes them: raw texts between quotation marks,
// nothing escaped.
std::string raw_members(const json& object) {
  // The library's own dump() would escape a tab or a backslash; here each byte goes out as it is,
  // so the name cases reach the server raw. Values must be strings or objects: get<std::string>()
  // throws on a number or a null.
  std::string out;
  for (const auto& [key, value] : object.items()) {
    if (!out.empty()) out += ",\n\t";
    out += "\"" + key + "\": ";
    if (value.is_object()) {
      out += "{" + raw_members(value) + "}";
    } else {
      out += "\"" + value.get<std::string>() + "\"";
    }
  }
  return out;
}

// A request body: the token, the language and the nested objects.
std::string body(const std::string& token, const json& character, const json& horse,
                 std::string_view language = "en") {
  // The ordered JSON type keeps members in the order they are added, so the token always comes
  // first in the text. Callers without a horse pass json::object(), which is written as {}; a
  // default json is null and would throw in raw_members.
  json b;
  b["launcher_hash"] = token;
  b["language_code"] = language;
  b["character"] = character;
  b["horse"] = horse;
  return "{\n\t" + raw_members(b) + "\n}";
}

// Every inner pair starts with a string, so the library builds an object from the braces and not
// an array of arrays.
json plain(std::string first, std::string last) {
  return json{{"FirstName", std::move(first)}, {"LastName", std::move(last)}};
}

// The text is put in without escaping, so it must hold no quotation mark or backslash. Status is
// the number 0, not a string, and comes first, which matters where the reply is compared byte for
// byte.
std::string error_body(std::string_view text) {
  return R"({"status":0,"Error":")" + std::string(text) + R"("})";
}

class CharacterTest : public LauncherFixture {
 protected:
  // Returns the parsed reply whether or not the rider was created; callers look at "status"
  // themselves. A reply that is not JSON throws and so fails the test.
  json create(const std::string& token, const json& character, const json& horse,
              std::string_view language = "en") {
    const Reply reply =
        post("/launcher/create_character_horse/", body(token, character, horse, language));
    return json::parse(reply.body);
  }
  // A refused name is still an answered request: "status" is 1 either way, and the verdict is the
  // returned "1" or "0". A missing Result gives an empty text, which equals neither.
  std::string reserve(const std::string& token, const json& character) {
    const Reply reply =
        post("/launcher/reserve_character_name/", body(token, character, json::object()));
    const auto j = json::parse(reply.body);
    EXPECT_EQ(j["status"], 1) << reply.body;
    EXPECT_EQ(j["LauncherHash"], token);
    return j.value("Result", "");
  }
  // Both label columns of the account's rider and its horse.
  std::pair<std::string, std::string> labels(std::uint32_t character_id) {
    // Both results are dereferenced unchecked, so call this only after a creation that succeeded,
    // when the rider and its horse have rows.
    return db_.locked([&](sqlite::Connection& c) {
      return std::pair{*c.first_value<std::string>(
                           "SELECT labels_json FROM characters WHERE id = ?1", character_id),
                       *c.first_value<std::string>(
                           "SELECT labels_json FROM horses WHERE character_id = ?1", character_id)};
    });
  }
};

TEST_F(CharacterTest, CreatesTheRiderAndHorseWithLooksAndLabels) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  json character = plain("Anna", "Green");
  // The spaces around the value are there to be trimmed: the stored look below is expected without
  // them.
  character["Face"] = " Face_02 ";
  character["Hair"] = "Hair_1";
  character["Eyes"] = "Eyes_3";
  // A look that names no real item is stored as sent; creation does not refuse it.
  character["Top"] = "NoSuchItem";
  character["Pants"] = "Pants_1";
  character["Shoes"] = "Shoes_1";
  character["Hands"] = "Hands_1";
  character["Hat"] = "Hat_7";
  character["LastNamePart2Label"] = "PlayerSurnamePart2_x";
  json horse{{"Name", "Blaze"},  {"Body", "HorseBody_+3"},
             {"Hair", "Mane_2"}, {"Saddle", "S"},
             {"Blanket", "B"},   {"Reins", "R"},
             {"Shoes", "H"},     {"NamePart1Label", "HorseNamePart1_a"}};
  const json reply = create(token, character, horse);
  ASSERT_EQ(reply["status"], 1) << reply.dump();
  EXPECT_EQ(reply["LauncherHash"], token);
  std::vector<std::string> keys;
  // Collects the keys in the order of the reply, so the comparison below fails on a moved key as
  // well as on an extra or a missing one.
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "LauncherHash", "CharacterId"}));

  const auto rider = db::load_character(db_, account.id);
  ASSERT_TRUE(rider);
  EXPECT_EQ(reply["CharacterId"], std::to_string(rider->id));
  EXPECT_EQ(rider->first_name, "Anna");
  EXPECT_EQ(rider->last_name, "Green");
  EXPECT_EQ(rider->money, 500);
  EXPECT_EQ(rider->star_money, 0);
  // The last look was not sent, so it is stored as an empty text.
  EXPECT_EQ(rider->look, (db::PlayerLook{"Face_02", "Hair_1", "Eyes_3", "NoSuchItem", "Pants_1",
                                         "Shoes_1", "Hands_1", "Hat_7", ""}));
  const auto horses = db::load_horses(db_, rider->id);
  ASSERT_EQ(horses.size(), 1u);
  EXPECT_EQ(horses[0].name, "Blaze");
  // "HorseBody_+3" gives type 33: the number 3 is read past its plus sign and added to 30.
  EXPECT_EQ(horses[0].type_id, 33u);
  db::HorseLook horse_look;
  horse_look.body = "HorseBody_+3";
  horse_look.hair = "Mane_2";
  horse_look.saddle = "S";
  horse_look.blanket = "B";
  horse_look.reins = "R";
  horse_look.shoes = "H";
  EXPECT_EQ(horses[0].look, horse_look);

  const auto [rider_labels, horse_labels] = labels(rider->id);
  // Labels that were not sent are stored as empty texts and not left out. The one surname label
  // sent is kept here although it did not change the surname, which stayed "Green".
  EXPECT_EQ(rider_labels, R"({"character.FirstNameLabel":"","character.LastNamePart1Label":"",)"
                          R"("character.LastNamePart2Label":"PlayerSurnamePart2_x"})");
  EXPECT_EQ(horse_labels,
            R"({"horse.NamePart1Label":"HorseNamePart1_a","horse.NamePart2Label":""})");

  const auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(
      engine::to_json(*event),
      R"({"type":"character_created","username":"anna","character":"Anna Green","horse":"Blaze"})");
  const auto created = logs.find("character created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("user=anna character=" + std::to_string(rider->id)), std::string::npos);
  EXPECT_NE(created[0].find(R"(face: "Face_02")"), std::string::npos) << created[0];
  EXPECT_NE(created[0].find(R"(body: "HorseBody_+3")"), std::string::npos) << created[0];

  // game_data now names the rider.
  const Reply data = post("/launcher/game_data/", body(token, json::object(), json::object()));
  EXPECT_EQ(json::parse(data.body)["CharacterId"], std::to_string(rider->id));
}

TEST_F(CharacterTest, MissingLooksAndHorseNameGiveEmptyLooksAndHorse) {
  const auto [account, token] = signed_in("anna");
  const json reply = create(token, plain("Anna", "Green"), json::object());
  ASSERT_EQ(reply["status"], 1);
  const auto rider = db::load_character(db_, account.id);
  EXPECT_EQ(rider->look, db::PlayerLook{});
  const auto horses = db::load_horses(db_, rider->id);
  EXPECT_EQ(horses[0].name, "Horse");
  // Without a Body the type is the fallback, the same one that a configured horse_type_id replaces
  // further down.
  EXPECT_EQ(horses[0].type_id, 1u);
  EXPECT_EQ(horses[0].look, db::HorseLook{});
  const auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(
      engine::to_json(*event),
      R"({"type":"character_created","username":"anna","character":"Anna Green","horse":"Horse"})");
}

TEST_F(CharacterTest, LookValuesAreCappedAt64Characters) {
  const auto [account, token] = signed_in("anna");
  json character = plain("Anna", "Green");
  std::string long_value;
  for (int i = 0; i < 70; ++i) long_value += "\xC3\xA9";  // 70 two-byte characters
  character["Face"] = long_value;
  const json reply = create(token, character, json{{"Body", std::string(100, 'b')}});
  ASSERT_EQ(reply["status"], 1);
  const auto rider = db::load_character(db_, account.id);
  // The cap counts characters, not bytes: 64 two-byte characters are 128 bytes. A cap of 64 bytes
  // would keep just 32 of them.
  EXPECT_EQ(rider->look.face, long_value.substr(0, 128));
  EXPECT_EQ(db::load_horses(db_, rider->id)[0].look.body, std::string(64, 'b'));
}

TEST_F(CharacterTest, ConfiguredBalancesAndHorseType) {
  const auto [account, token] = signed_in("anna");
  auto s = state();
  s.starting_money = 1234;
  s.starting_star_money = 56;
  s.horse_type_id = 9;
  // Puts a router with the changed settings in place of the fixture's. The account and token from
  // before the swap stay good, as the creation below shows.
  served_ = std::make_unique<ServedRouter>(runtime_, router(s));
  // Body 15 is the first number past the mapped range, so the configured type 9 must show through;
  // body 14 would give 44 and hide the setting.
  ASSERT_EQ(create(token, plain("Anna", "Green"), json{{"Body", "HorseBody_15"}})["status"], 1);
  const auto rider = db::load_character(db_, account.id);
  EXPECT_EQ(rider->money, 1234);
  EXPECT_EQ(rider->star_money, 56);
  EXPECT_EQ(db::load_horses(db_, rider->id)[0].type_id, 9u);
}

// `name` labels a failed case in the output, and `passes` is the expected verdict on the first and
// last name together.
struct NameCase {
  const char* name;
  std::string first;
  std::string last;
  bool passes;
};

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// The limit is 64 characters, so 64 two-byte letters (128 bytes) pass and 65 fail. Control
// characters are refused beyond ASCII too, as with U+0085 in "Nel". That literal is split on
// purpose: a hex escape takes in every hex digit that follows, so "\x85een" written in one piece
// would swallow both letters e.
const NameCase NAME_CASES[] = {
    {"Plain", "Anna", "Green", true},
    {"SixtyFour", std::string(64, 'a'), "Green", true},
    {"SixtyFive", std::string(65, 'a'), "Green", false},
    {"SixtyFourTwoByte", repeat("\xC3\xA4", 64), "Green", true},
    {"SixtyFiveTwoByte", "Anna", repeat("\xC3\xA4", 65), false},
    {"EmptyFirst", "", "Green", false},
    {"EmptyLast", "Anna", "", false},
    {"Quote", "An\"na", "Green", false},
    {"Tab", "Anna", "Gr\teen", false},
    {"Nel", "Anna",
     "Gr\xC2\x85"
     "een",
     false},
    {"Delete", "Anna\x7f", "Green", false},
    {"ApostropheAndSpace", "D'Arcy Mae", "O'Neil", true},
    {"Backslash", "An\\na", "Green", true},
    {"OtherScripts", "\xE8\x8A\xB1\xE5\xAD\x90", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", true},
};

TEST(CheckNamesTest, Table) {
  for (const auto& c : NAME_CASES) {
    const auto result = check_names(c.first, c.last);
    // check_names returns the refusal text, or nothing when the names are fine, hence the
    // negation.
    EXPECT_EQ(!result.has_value(), c.passes) << c.name;
    if (result) {
      EXPECT_EQ(*result, CHOOSE_NAMES);
    }
  }
}

TEST_F(CharacterTest, NameCheckOverHttp) {
  const auto [account, token] = signed_in("anna");
  for (const auto& c : NAME_CASES) {
    // A quotation mark cannot travel inside a value of the client's format (it would end the
    // value); it can only come from a name table.
    if (c.first.find('"') != std::string::npos || c.last.find('"') != std::string::npos) continue;
    // Reserving stores nothing, so one account can run through all the cases. In "Backslash" the
    // body holds a backslash followed by the letter n; read as a JSON escape it would become a
    // line break and be refused, so the expected "1" shows that the server takes backslashes
    // literally.
    EXPECT_EQ(reserve(token, plain(c.first, c.last)), c.passes ? "1" : "0") << c.name;
    // Creation is tried for refused names only. A name that passes would give the account its
    // rider, and the later cases would then no longer test the name alone.
    if (!c.passes) {
      const Reply reply = post("/launcher/create_character_horse/",
                               body(token, plain(c.first, c.last), json::object()));
      EXPECT_EQ(reply.body, error_body(CHOOSE_NAMES)) << c.name;
    }
  }
  EXPECT_FALSE(db::load_character(db_, account.id));
}

TEST_F(CharacterTest, HorseNameFollowsTheRiderRules) {
  const auto [account, token] = signed_in("anna");
  for (const std::string& bad :
       {std::string("Bl\taze"), std::string(65, 'h'), std::string("a\x01z")}) {
    // The rider's name is good and stays the same in each round, so the horse's name is the only
    // possible reason for the refusal.
    EXPECT_EQ(create(token, plain("Anna", "Green"), json{{"Name", bad}}),
              json::parse(error_body("Please choose another name for your horse.")));
  }
  // A bad horse name must stop the whole creation: no rider is left without a horse, and no event
  // tells of one.
  EXPECT_FALSE(db::load_character(db_, account.id));
  EXPECT_FALSE(next_event());
  // Exactly 64 characters pass. That the same rider can now be created also shows that the
  // refusals above left nothing behind.
  EXPECT_EQ(create(token, plain("Anna", "Green"), json{{"Name", std::string(64, 'h')}})["status"],
            1);
}

TEST_F(CharacterTest, NamesTakenByOthersButNotByOneself) {
  testsupport::LogCapture logs;
  const auto [anna, anna_token] = signed_in("anna");
  const auto [bert, bert_token] = signed_in("bert");
  ASSERT_EQ(create(anna_token, plain("Anna", "Green"), json::object())["status"], 1);

  EXPECT_EQ(reserve(anna_token, plain("Anna", "Green")), "1");  // her own rider
  EXPECT_EQ(reserve(bert_token, plain("anna", "GREEN")), "0");  // letter case ignored
  // The whole name is compared, so one that merely begins with a taken name is free.
  EXPECT_EQ(reserve(bert_token, plain("Anna", "Greene")), "1");
  const auto reserved = logs.find("reserve_character_name ");
  // Three reservations have been made up to here, and index 1 is Bert's refused one. The record
  // keeps the letter case he typed, though the comparison ignored it.
  ASSERT_EQ(reserved.size(), 3u);
  EXPECT_NE(reserved[1].find(R"(user=bert first="anna" last="GREEN" accepted=false)"),
            std::string::npos)
      << reserved[1];

  EXPECT_EQ(create(bert_token, plain("ANNA", "green"), json::object()),
            json::parse(error_body(TAKEN)));
  // An account has one rider, whatever the name.
  EXPECT_EQ(create(anna_token, plain("Other", "Name"), json::object()),
            json::parse(error_body(NOT_CREATED)));
  const auto failed = logs.find("character creation failed: ");
  // Just one record although two creations were refused: a taken name is found before the creation
  // is tried, while a second rider for the account fails in the creation itself.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("this account already has a character"), std::string::npos);
  EXPECT_FALSE(db::load_character(db_, bert.id));
  // Reserving stores nothing.
  EXPECT_EQ(reserve(bert_token, plain("Cara", "Field")), "1");
  EXPECT_FALSE(db::load_character(db_, bert.id));
}

TEST_F(CharacterTest, NameQueryFailureCountsAsTaken) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  // Renaming the table after the sign-in makes the name lookup fail while the token still works.
  // The name then counts as taken, so a broken database never lets a duplicate through.
  db_.locked(
      [](sqlite::Connection& c) { c.execute_script("ALTER TABLE characters RENAME TO gone"); });
  EXPECT_EQ(reserve(token, plain("Anna", "Green")), "0");
  EXPECT_EQ(create(token, plain("Anna", "Green"), json::object()), json::parse(error_body(TAKEN)));
  // The answers do not tell the client; the log tells the operator, once per request.
  const auto failed =
      logs.find("WARN hollimar_server::http: name lookup failed: no such table: characters");
  // Two records: one for the reservation and one for the creation.
  EXPECT_EQ(failed.size(), 2u);
}

TEST_F(CharacterTest, WithoutNamesFolderKeysStandForThemselves) {
  const auto [account, token] = signed_in("anna");
  // A first-name key is kept as the name; surname parts given only as keys resolve to
  // nothing and fall back to the plain surname.
  json character{{"FirstNameLabel", "PlayerFirstName_7"},
                 {"LastNamePart1Label", "PlayerSurnamePart1_1"},
                 {"LastNamePart2Label", "PlayerSurnamePart2_1"}};
  // The first name is there, but both surname parts resolve to nothing and no LastName was sent,
  // so the surname is empty and the name is refused. Adding LastName below is all it takes to
  // pass.
  EXPECT_EQ(reserve(token, character), "0");
  EXPECT_EQ(create(token, character, json::object()), json::parse(error_body(CHOOSE_NAMES)));
  character["LastName"] = "Green";
  ASSERT_EQ(create(token, character, json::object())["status"], 1);
  const auto rider = db::load_character(db_, account.id);
  EXPECT_EQ(rider->first_name, "PlayerFirstName_7");
  EXPECT_EQ(rider->last_name, "Green");
}

TEST_F(CharacterTest, PlainSurnamePartsAreJoinedWithoutSpace) {
  const auto [account, token] = signed_in("anna");
  // These parts are plain words and not keys, so they are used as they are, and "Mc" with "Dawn"
  // wins over the LastName that was also sent.
  json character{{"FirstName", "Anna"},
                 {"LastNamePart1Label", "Mc"},
                 {"LastNamePart2Label", "Dawn"},
                 {"LastName", "Ignored"}};
  ASSERT_EQ(create(token, character,
                   json{{"NamePart1Label", "Star"}, {"NamePart2Label", "light"}})["status"],
            1);
  const auto rider = db::load_character(db_, account.id);
  EXPECT_EQ(rider->last_name, "McDawn");
  // The horse's two parts are joined in the same way, without a space or a capital letter in
  // between.
  EXPECT_EQ(db::load_horses(db_, rider->id)[0].name, "Starlight");
}

TEST_F(CharacterTest, NameKeysResolveThroughTheClientsTables) {
  fixture::GameFolder folder;
  const fixture::NameEntry english[] = {
      fixture::name_entry("PlayerFirstName_3", u"Mira"),
      fixture::name_entry("PlayerSurnamePart1_g", u"Green"),
      fixture::name_entry("PlayerSurnamePart2_w", u"wood"),
      fixture::name_entry("HorseNamePart1_s", u"Star"),
      fixture::name_entry("HorseNamePart2_d", u"dust"),
  };
  folder.write_names("EN", english);
  serve(folder.data());
  const auto [account, token] = signed_in("anna");
  // A first-name key found in the table wins over the plain FirstName sent with it.
  const json character{{"FirstNameLabel", "PlayerFirstName_3"},
                       {"FirstName", "Ignored"},
                       {"LastNamePart1Label", "PlayerSurnamePart1_g"},
                       {"LastNamePart2Label", "PlayerSurnamePart2_w"}};
  const json horse{{"NamePart1Label", "HorseNamePart1_s"}, {"NamePart2Label", "HorseNamePart2_d"}};
  // A language without its own table is served by the English one.
  EXPECT_EQ(reserve(token, character), "1");
  // The folder has an English table only, and the language code comes with spaces around it; the
  // names must still resolve to the English texts.
  ASSERT_EQ(create(token, character, horse, " de ")["status"], 1);
  const auto rider = db::load_character(db_, account.id);
  EXPECT_EQ(rider->first_name, "Mira");
  EXPECT_EQ(rider->last_name, "Greenwood");
  EXPECT_EQ(db::load_horses(db_, rider->id)[0].name, "Stardust");
  // The labels keep the keys, not the texts.
  EXPECT_EQ(
      labels(rider->id).second,
      R"({"horse.NamePart1Label":"HorseNamePart1_s","horse.NamePart2Label":"HorseNamePart2_d"})");
  const auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(
      engine::to_json(*event),
      R"({"type":"character_created","username":"anna","character":"Mira Greenwood","horse":"Stardust"})");
}

TEST(HorseTypeTest, Table) {
  // Numbers 0 to 14 map to 30 to 44, so the fallback 7 can't be mistaken for a mapped type. One
  // plus sign and leading zeros are allowed ("007" gives 37); a second sign, a trailing space or
  // another letter case is not. The large numbers catch wrapping: in 32 bits 4294967296 would
  // become 0 and give 30, and 4294967295 plus 30 would give 29. The longest one does not fit in 64
  // bits either.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"HorseBody_0", 30},
      {"HorseBody_14", 44},
      {"HorseBody_+3", 33},
      {"HorseBody_15", 7},
      {"HorseBody_-1", 7},
      {"HorseBody_", 7},
      {"HorseBody_x", 7},
      {"horsebody_3", 7},
      {"HorseBody_+", 7},
      {"HorseBody_++3", 7},
      {"HorseBody_3 ", 7},
      {"HorseBody_007", 37},
      {"HorseBody_4294967295", 7},
      {"HorseBody_4294967296", 7},
      {"HorseBody_99999999999999999999", 7},
      {"", 7},
      {"Body_3", 7},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(horse_type_for_body(text, 7), type) << text;
}

}  // namespace
}  // namespace hollimar::http
