// What the rider and her horses wear: putting pieces on and taking them off (kind 6), trying
// on (kind 13) with its charge, the look change of message 78, and the looks after a new login.
#include <gtest/gtest.h>

#include "server/world/rules/inventory.hpp"
#include "server/world/rules/tests/inventory_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using SlotRows = std::vector<SlotRow>;

// Names the horse an action is aimed at. The ids are known only once the fixture has made the
// horses, so the case table holds these names and horse_id turns them into ids when the test runs.
enum class Horse { none, active, stable, bens, missing };

// Looks with the given pieces and nothing else.
db::PlayerLook rider(
    std::initializer_list<std::pair<std::string db::PlayerLook::*, const char*>> pieces) {
  // Pieces that are not listed keep their default, so comparing with such a look also proves that
  // no other piece was changed.
  db::PlayerLook look;
  for (const auto& [field, value] : pieces) look.*field = value;
  return look;
}
db::HorseLook horse(
    std::initializer_list<std::pair<std::string db::HorseLook::*, const char*>> pieces) {
  db::HorseLook look;
  for (const auto& [field, value] : pieces) look.*field = value;
  return look;
}

// Both the stable horse and Ben's horse start out in this look, while Anna's active horse starts
// bare. An expected SADDLED for the stable horse thus mostly means that it was left alone.
const db::HorseLook SADDLED = horse({{&db::HorseLook::saddle, "SaddleBrown"}});

// An action of kind 6 or 13 on slot (1, 3), with its target.
struct Worn {
  std::uint32_t kind;
  // 0 when a piece is only taken off.
  std::uint32_t item;
  // The piece that comes off, or 0. Kind 6 puts it into the slot the new piece came from, and with
  // 0 that slot is emptied.
  std::uint32_t other_item;
  std::uint32_t target;  // 1: a horse
  // Sent only when the target is 1; otherwise the body has no horse id.
  Horse horse;
  // The place in the look of the rider or the horse. Kind 13 goes by it; for kind 6 the item's own
  // kind comes first.
  std::uint32_t target_slot;
};

// One action with the slots and the three looks it must lead to. The looks are compared whole, so
// a piece landing on the wrong wearer fails the case.
struct EquipCase {
  const char* name;
  Worn action;
  SlotRows before;
  SlotRows after;
  db::PlayerLook rider;
  db::HorseLook active;
  db::HorseLook stable;
  const char* record;  // an inventory record at info or warn; "" when there is none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const EquipCase& c, std::ostream* os) { *os << c.name; }

class Equip : public InventoryRulesTest, public ::testing::WithParamInterface<EquipCase> {
 protected:
  // The base constructor has already made both riders and their horses, so their ids can be used
  // here. The looks are stored before the test logs Anna in.
  Equip() {
    bens_horse = ben.horse_id;
    db::save_horse_look(*db, stable_horse, SADDLED);
    db::save_horse_look(*db, bens_horse, SADDLED);
  }
  std::uint32_t horse_id(Horse h) const {
    switch (h) {
      case Horse::active:
        return anna.horse_id;
      case Horse::stable:
        return stable_horse;
      case Horse::bens:
        return bens_horse;
      case Horse::missing:
        // The expected warning for the missing horse spells out this id, so the two must be
        // changed together.
        return 999999;
      case Horse::none:
        break;
    }
    // Reached for Horse::none only.
    return 0;
  }
  std::uint32_t bens_horse = 0;
};

TEST_P(Equip, WearsWhatTheKindOrTheSaddleBagSays) {
  const EquipCase& c = GetParam();
  // Slots and looks are stored before the login, and only the action itself comes after it.
  put(c.before);
  enter_anna(100, 10);
  const Worn& a = c.action;
  std::vector<std::uint32_t> tail = {a.other_item, a.target};
  // The horse id sits between the target and the slot and is present for horses only. Sent for a
  // rider, it would be read as the slot.
  if (a.target == 1) tail.push_back(horse_id(a.horse));
  tail.push_back(a.target_slot);
  send(1, client_id::ITEM_ACTION, item_action(a.kind, a.item, 1, 3, 1, tail));

  EXPECT_EQ(slots(), c.after);
  EXPECT_EQ(stored_anna().look, c.rider);
  EXPECT_EQ(anna_in_world().character.look, c.rider);
  EXPECT_EQ(stored_horse_look(anna.horse_id), c.active);
  // The world's copy is checked for the rider and her active horse; the stable horse and Ben's are
  // checked in the store alone.
  EXPECT_EQ(anna_in_world().horse.look, c.active);
  EXPECT_EQ(stored_horse_look(stable_horse), c.stable);
  EXPECT_EQ(stored_horse_look(bens_horse), SADDLED);  // never another rider's horse
  EXPECT_EQ(stored_anna().money, 100);                // none of these pieces has a price
  EXPECT_EQ(stored_anna().star_money, 10);

  std::size_t records = 0;
  for (const auto& line : logs.find({"hollimar_server::inventory"})) {
    // The action itself is logged at debug level, so that record is left out of the count.
    if (line.find("DEBUG") == std::string::npos) ++records;
  }
  if (*c.record) {
    EXPECT_EQ(records, 1u);
    EXPECT_TRUE(logs.has({c.record}));
  } else {
    EXPECT_EQ(records, 0u);
  }
}

// A saddle of kind 6 goes to the saddle even with target 0 and slot 5, while kind 13 puts the same
// saddle into slot 2, the blanket. An apple has no place of its own, so it is worn only in a
// saddle bag slot such as 8. The slot (1, 3) is emptied even when the look is refused. A rider
// slot of 9 is dropped without a record even for an unknown item, so the slot is checked before
// the catalog.
INSTANTIATE_TEST_SUITE_P(
    Pieces, Equip,
    ::testing::Values(
        EquipCase{"hat put on",
                  {6, item::HAT, 0, 0, Horse::none, 0},
                  {{1, 3, item::HAT, 1}},
                  {},
                  rider({{&db::PlayerLook::hat, "HatRed"}}),
                  {},
                  SADDLED,
                  "INFO hollimar_server::inventory: rider now wears HatRed sid=1 slot=0"},
        EquipCase{"hat put on in place of the old one",
                  {6, item::HAT, item::OLD_HAT, 0, Horse::none, 0},
                  {{1, 3, item::HAT, 1}},
                  {{1, 3, item::OLD_HAT, 1}},
                  rider({{&db::PlayerLook::hat, "HatRed"}}),
                  {},
                  SADDLED,
                  "rider now wears HatRed"},
        EquipCase{"saddle taken off a stable horse",
                  {6, 0, item::SADDLE, 1, Horse::stable, 1},
                  {},
                  {{1, 3, item::SADDLE, 1}},
                  {},
                  {},
                  db::HorseLook{},
                  "INFO hollimar_server::inventory: stable horse now wears  sid=1 slot=1 horse="},
        EquipCase{"saddle put on the active horse",
                  {6, item::SADDLE, 0, 1, Horse::active, 1},
                  {{1, 3, item::SADDLE, 1}},
                  {},
                  {},
                  SADDLED,
                  SADDLED,
                  "INFO hollimar_server::inventory: horse now wears SaddleBrown sid=1 slot=1"},
        EquipCase{"saddle named by the kind, whatever the target slot",
                  {6, item::SADDLE, 0, 0, Horse::none, 5},
                  {},
                  {},
                  {},
                  SADDLED,
                  SADDLED,
                  "horse now wears SaddleBrown"},
        EquipCase{"an item in the active horse's saddle bag",
                  {6, item::APPLE, 0, 1, Horse::active, 8},
                  {{1, 3, item::APPLE, 1}},
                  {},
                  {},
                  horse({{&db::HorseLook::saddle_bag_left_content, "Apple"}}),
                  SADDLED,
                  "horse now wears Apple sid=1 slot=8"},
        EquipCase{"an item that is not worn in slot 11",
                  {6, item::APPLE, 0, 1, Horse::active, 11},
                  {{1, 3, item::APPLE, 1}},
                  {},
                  {},
                  {},
                  SADDLED,
                  "WARN hollimar_server::inventory: equipped item's kind unknown in the client's "
                  "item catalog; look not saved sid=1 item=120 removed=0 horse="},
        EquipCase{"a saddle for another rider's horse",
                  {6, item::SADDLE, 0, 1, Horse::bens, 1},
                  {{1, 3, item::SADDLE, 1}},
                  {},
                  {},
                  {},
                  SADDLED,
                  "WARN hollimar_server::inventory: gear for a horse that is not hers; look not "
                  "saved sid=1 horse="},
        EquipCase{"a saddle for a horse that does not exist",
                  {6, item::SADDLE, 0, 1, Horse::missing, 1},
                  {{1, 3, item::SADDLE, 1}},
                  {},
                  {},
                  {},
                  SADDLED,
                  "gear for a horse that is not hers; look not saved sid=1 horse=999999"},
        EquipCase{"a piece tried on a stable horse",
                  {13, item::SADDLE, 0, 1, Horse::stable, 2},
                  {},
                  {},
                  {},
                  {},
                  horse({{&db::HorseLook::saddle, "SaddleBrown"},
                         {&db::HorseLook::blanket, "SaddleBrown"}}),
                  "stable horse now wears SaddleBrown sid=1 slot=2"},
        EquipCase{"rider look slot 9",
                  {13, item::FREE_SHIRT, 0, 0, Horse::none, 9},
                  {},
                  {},
                  {},
                  {},
                  SADDLED,
                  ""},
        EquipCase{"rider look slot 9 of a piece missing from the catalog",
                  {13, item::MISSING, 0, 0, Horse::none, 9},
                  {},
                  {},
                  {},
                  {},
                  SADDLED,
                  ""},
        EquipCase{"horse look slot 13",
                  {13, item::FREE_SHIRT, 0, 1, Horse::active, 13},
                  {},
                  {},
                  {},
                  {},
                  SADDLED,
                  ""},
        EquipCase{"a piece missing from the catalog",
                  {13, item::MISSING, 0, 0, Horse::none, 1},
                  {},
                  {},
                  {},
                  {},
                  SADDLED,
                  "WARN hollimar_server::inventory: worn item not in the client's item catalog; "
                  "look not saved sid=1 item=999 wear=\"Player(1)\""}),
    [](const auto& test) {
      // GoogleTest accepts only letters, digits and underscores in these names, so spaces, commas
      // and apostrophes are dropped. Two cases must still differ once that is done.
      std::string name;
      for (const char* p = test.param.name; *p; ++p) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

struct TryOnCase {
  const char* name;
  std::uint32_t item;
  std::int32_t money_before;
  std::int32_t money_after;
  std::int32_t star_money_after;  // 10 before
  std::string top;
};

TEST_F(InventoryRulesTest, TryingOnChargesAPriceInExactlyOneCurrency) {
  // 25 shillings leave 75 of 100, and 4 star coins leave 6 of 10. With a price in both currencies,
  // or in neither, nothing is charged. A rider with 20 shillings drops to 0 and still gets to wear
  // the shirt.
  const TryOnCase cases[] = {
      {"shillings", item::SHIRT, 100, 75, 10, "Shirt"},
      {"star coins", item::STAR_SHIRT, 100, 100, 6, "StarShirt"},
      {"both prices", item::DEAR_SHIRT, 100, 100, 10, "DearShirt"},
      {"no price", item::FREE_SHIRT, 100, 100, 10, "FreeShirt"},
      {"more than the rider has", item::SHIRT, 20, 0, 10, "Shirt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->players.clear();
    enter_anna(c.money_before, 10);
    // The tail says that no piece comes off, the target is the rider, and the look slot is 1, her
    // top.
    send(1, client_id::ITEM_ACTION, item_action(13, c.item, 1, 3, 1, {0, 0, 1}));
    const db::CharacterRow stored = stored_anna();
    EXPECT_EQ(stored.money, c.money_after);
    EXPECT_EQ(stored.star_money, c.star_money_after);
    EXPECT_EQ(anna_in_world().character.money, c.money_after);
    EXPECT_EQ(anna_in_world().character.star_money, c.star_money_after);
    EXPECT_EQ(stored.look.top, c.top);
    // A piece that is tried on goes straight into the look and never passes through a slot.
    EXPECT_TRUE(slots().empty());
  }
}

const db::PlayerLook OLD_LOOK = rider({{&db::PlayerLook::face, "FaceOld"},
                                       {&db::PlayerLook::hair, "HairOld"},
                                       {&db::PlayerLook::eyes, "EyesOld"}});

struct LookChangeCase {
  const char* name;
  std::vector<std::uint8_t> body;
  std::int32_t star_money_before;
  std::int32_t star_money_after;
  db::PlayerLook look;
};

TEST_F(InventoryRulesTest, ALookChangeCosts329StarCoinsUnlessFreeAndIsAnswered) {
  // A flag of 0 means paid: 400 less 329 leaves 71, and 100 stops at 0. The price is the same for
  // no piece or one. An item id of 0 keeps the piece already worn, which is why the old hair and
  // eyes stay in the face-only case.
  const LookChangeCase cases[] = {
      {"paid, nothing changed", look_change(0, 0, 0, 0), 400, 71, OLD_LOOK},
      {"paid beyond the star coins", look_change(0, 0, 0, 0), 100, 0, OLD_LOOK},
      {"free, all three", look_change(1, item::FACE, item::HAIR, item::EYES), 400, 400,
       rider({{&db::PlayerLook::face, "FaceRound"},
              {&db::PlayerLook::hair, "HairLong"},
              {&db::PlayerLook::eyes, "EyesGreen"}})},
      {"free by any non-zero flag, face only", look_change(7, item::FACE, 0, 0), 400, 400,
       rider({{&db::PlayerLook::face, "FaceRound"},
              {&db::PlayerLook::hair, "HairOld"},
              {&db::PlayerLook::eyes, "EyesOld"}})},
      {"paid, eyes only", look_change(0, 0, 0, item::EYES), 400, 71,
       rider({{&db::PlayerLook::face, "FaceOld"},
              {&db::PlayerLook::hair, "HairOld"},
              {&db::PlayerLook::eyes, "EyesGreen"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->players.clear();
    // Has to come before the login, so that the rider enters the world with the old look and the
    // world's copy can be compared as well.
    db::save_player_look(*db, anna.character_id, OLD_LOOK);
    enter_anna(100, c.star_money_before);
    send(1, client_id::LOOK_CHANGE, c.body);
    const auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, server_id::LOOK_CHANGE_REPLY);
    EXPECT_EQ(sent[0].delivery, 0);
    // The reply carries the star coins left after the charge, and it is sent for free changes too.
    EXPECT_EQ(sent[0].payload, messages::encode(messages::LookChangeReply{
                                   static_cast<std::uint32_t>(c.star_money_after)}));
    EXPECT_EQ(stored_anna().star_money, c.star_money_after);
    EXPECT_EQ(stored_anna().money, 100);
    EXPECT_EQ(stored_anna().look, c.look);
    EXPECT_EQ(anna_in_world().character.look, c.look);
  }
}

TEST_F(InventoryRulesTest, AShortLookChangeIsAnsweredAndChangesNothing) {
  db::save_player_look(*db, anna.character_id, OLD_LOOK);
  enter_anna(100, 400);
  auto body = look_change(0, item::FACE, item::HAIR, item::EYES);
  // Flag, face and hair are whole and only the eyes are missing. Nothing may be charged or worn
  // from the three values that could be read.
  body.resize(12);
  send(1, client_id::LOOK_CHANGE, body);
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, server_id::LOOK_CHANGE_REPLY);
  // Even a failed change is answered, with the balance as it stands.
  EXPECT_EQ(sent[0].payload, messages::encode(messages::LookChangeReply{400}));
  EXPECT_TRUE(
      logs.has({"WARN hollimar_server::world: malformed inventory message: payload ended "
                "early at byte 12 (needed 4 more) sid=1 opcode=\"0x4E\""}));
  EXPECT_EQ(stored_anna().star_money, 400);
  EXPECT_EQ(stored_anna().look, OLD_LOOK);
}

// Reads the own player record up to the rider's look: (money, star money, look texts).
std::tuple<std::int32_t, std::int32_t, std::vector<std::string>> own_record(const Sent& s) {
  // Expectations and not assertions are used here, since an assertion cannot leave a function that
  // returns a value. A wrong message is recorded as a failure and reading goes on.
  EXPECT_EQ(s.id, server_id::PLAYER_RECORD);
  // The texts vary in length, so no field has a fixed position: each one before the look must be
  // read in order, even when its value is not wanted.
  Body b(s.payload);
  for (int i = 0; i < 14; ++i) b.u8();
  EXPECT_EQ(b.u8(), 1);  // the own shape
  b.u32();               // character id
  b.text();
  b.text();
  for (int i = 0; i < 3 + 4 + 2; ++i) b.u32();  // xp, level, stars, 16 zero bytes, floor, next
  EXPECT_EQ(b.text(), "");
  b.u32();  // account id
  // The wire holds unsigned words; the cast restores the signed balance.
  const auto money = static_cast<std::int32_t>(b.u32());
  const auto star_money = static_cast<std::int32_t>(b.u32());
  for (int i = 0; i < 9; ++i) b.u32();  // clock and version
  std::vector<std::string> look;
  for (int i = 0; i < 9; ++i) look.push_back(b.text());
  return {money, star_money, look};
}

TEST_F(InventoryRulesTest, ANewLoginShowsTheWornLookAndTheStoredBalance) {
  put(SlotRows{{1, 3, item::HAT, 1}});
  enter_anna(1000, 400);
  send(1, client_id::ITEM_ACTION, item_action(6, item::HAT, 1, 3, 1, {0, 0, 0}));
  // The claimed balance of 5 is ignored: 38 comes off the stored 1000.
  send(1, client_id::ITEM_ACTION, item_action(1, item::CARROT, 1, 4, 3, {5}));
  send(1, client_id::LOOK_CHANGE, look_change(0, item::FACE, 0, 0));
  // The first session has to end before the same rider logs in again on session 2, so that her
  // record is built from what was stored.
  session_ended(*world, 1);
  take();

  login(2, anna);
  // Drops the answers to the login itself, so that only what the spawn sends is left to be
  // checked.
  take();
  // The rider's record is sent by the first tick after the spawn delay, so the clock has to be
  // moved on before ticking.
  advance(std::chrono::milliseconds(world->config.spawn_delay_ms));
  tick();
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  const auto [money, star_money, look] = own_record(sent[0]);
  // 1000 less 38 for the carrots. The star coins below are 400 less 329 for the face; putting on
  // the hat cost nothing.
  EXPECT_EQ(money, 962);
  EXPECT_EQ(star_money, 71);
  // face, hair, eyes, top, pants, shoes, hands, hat, decoration_head
  EXPECT_EQ(look, (std::vector<std::string>{"FaceRound", "", "", "", "", "", "", "HatRed", ""}));
}

}  // namespace
}  // namespace hollimar::world::testing
