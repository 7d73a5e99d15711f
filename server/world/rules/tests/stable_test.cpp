// The stable: buying (160), selling (162), riding another horse (165), the stable notices
// (166, 167), and sending horses to Horse Island and fetching them (175, 176).
#include "server/world/rules/stable.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "server/db/stable.hpp"
#include "server/world/rules/tests/stable_world.hpp"

namespace hollimar::world::testing {
namespace {

std::vector<std::uint8_t> purchase(std::uint32_t type, std::string_view first,
                                   std::string_view second) {
  std::vector<std::uint8_t> body;
  stream::write_u32(body, type);
  stream::write_bytes(body, first);
  stream::write_bytes(body, second);
  return body;
}

std::vector<std::uint8_t> transport(std::uint32_t horse, std::uint32_t ticket,
                                    std::uint8_t currency) {
  std::vector<std::uint8_t> body = u32_list_bytes(std::array{horse, ticket});
  body.push_back(currency);
  return body;
}

std::uint32_t xp_of_level(std::uint32_t level) {
  return server::GameConfig{}.player_level_xp.thresholds().at(level - 1);
}

// ---- Message 160 ----

struct BuyCase {
  std::string name{};
  friend void PrintTo(const BuyCase& c, std::ostream* os) { *os << c.name; }
  std::uint32_t type = ARABIAN;
  std::string first = "Star";
  std::string second = "Dancer";
  std::uint32_t level = 1;
  std::int32_t star_money = 100;
  int stalled = 0;                    // horses in stalls besides the main horse
  std::string refusal{};              // the logged reason; empty when the horse is bought
  std::string bought_name{};          // the stored name when bought
  std::int32_t star_money_after = 0;  // when bought
};

class BuyHorse : public StableWorldTest, public ::testing::WithParamInterface<BuyCase> {};

TEST_P(BuyHorse, StoresTheHorseOrRefusesWithOneReply) {
  const BuyCase& c = GetParam();
  open(c.star_money);
  sql("UPDATE characters SET xp = ?2 WHERE id = ?1", anna.character_id, xp_of_level(c.level));
  world->player(1)->character.xp = xp_of_level(c.level);
  fill_stalls(c.stalled);
  const std::int64_t before = horses_of_anna();

  send(1, client_id::BUY_HORSE, purchase(c.type, c.first, c.second));
  const std::vector<Sent> sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, server_id::BOUGHT_HORSE);
  EXPECT_EQ(sent[0].to, 1u);

  if (!c.refusal.empty()) {
    EXPECT_EQ(sent[0].payload, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(
        logs.has({"INFO hollimar_server::stable: Anna Berg could not buy a horse: " + c.refusal,
                  "sid=1", "type_id=" + std::to_string(c.type)}))
        << logs.lines().size();
    EXPECT_EQ(horses_of_anna(), before);
    EXPECT_EQ(stored_star_money(), c.star_money);
    EXPECT_EQ(rider().character.star_money, c.star_money);
    return;
  }
  const messages::HorseRecord h = single_horse(sent[0].payload, true, 1);
  EXPECT_EQ(Body(sent[0].payload).u32(), 0u);
  EXPECT_EQ(h.name, c.bought_name);
  EXPECT_EQ(h.type_id, c.type);
  EXPECT_EQ(h.stall, c.stalled + 1);
  EXPECT_EQ(h.pose, (messages::Pose{{0, 0, 0}, {0, 0, 0, 1}}));
  messages::HorseLookTexts look{};
  look[0] = "HorseBody_3";
  if (c.type == ARABIAN) look[1] = "HorseHair_7";
  EXPECT_EQ(h.look, look);
  const auto row = db::load_horse(*db, h.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, c.bought_name);
  EXPECT_EQ(row->character_id, anna.character_id);
  EXPECT_EQ(horses_of_anna(), before + 1);
  EXPECT_EQ(stored_star_money(), c.star_money_after);
  EXPECT_EQ(rider().character.star_money, c.star_money_after);
  EXPECT_EQ(rider().horse.id, anna.horse_id);  // the active horse stays
  EXPECT_TRUE(
      logs.has({"INFO hollimar_server::stable: Anna Berg bought " + c.bought_name, "sid=1",
                "horse=" + std::to_string(h.id), "stall=" + std::to_string(c.stalled + 1)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuyHorse,
    ::testing::Values(
        BuyCase{.name = "unknown type",
                .type = 99,
                .refusal = "horse type not in the client's horse catalog"},
        BuyCase{.name = "ten at home", .stalled = 9, .refusal = "ten horses at home already"},
        BuyCase{.name = "too few star coins", .star_money = 39, .refusal = "not enough star coins"},
        BuyCase{.name = "level 4 for level 5",
                .type = SHIRE,
                .level = 4,
                .refusal = "rider level too low"},
        BuyCase{.name = "level 5 for level 5",
                .type = SHIRE,
                .level = 5,
                .stalled = 2,
                .bought_name = "Star Dancer",
                .star_money_after = 100},
        BuyCase{.name = "parts trimmed and joined",
                .first = " Star ",
                .star_money = 40,
                .bought_name = "Star Dancer",
                .star_money_after = 0},
        BuyCase{.name = "one part",
                .first = "",
                .second = "Dancer",
                .bought_name = "Dancer",
                .star_money_after = 60},
        // The level check comes before the name check.
        BuyCase{.name = "no name at a low level",
                .type = SHIRE,
                .first = " ",
                .second = "",
                .refusal = "rider level too low"}));

// The client's name parts are cleaned as the character creator cleans the first horse's name:
// no control characters, at most 64 characters, and a name must be left.
TEST_F(StableWorldTest, BoughtHorseNamesAreCleaned) {
  struct Case {
    std::string first, second, stored;  // stored empty: refused
  };
  const std::string hundred(100, 'x');
  const Case cases[] = {
      {"St\x01"
       "ar\n",
       "\x1b[31mDancer", "Star [31mDancer"},
      {hundred, "Dancer", std::string(64, 'x')},
      {"Ab\xC2\x85", "", "Ab"},                                 // a C1 control character
      {std::string(63, 'x') + " ", "y", std::string(63, 'x')},  // cut at 64, then trimmed
      {" \t ", "\xE2\x80\x83", ""},                             // only white space
      {"\x01\x02", "\x7f", ""},                                 // only control characters
  };
  open(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    logs.clear();
    const std::int64_t before = horses_of_anna();
    send(1, client_id::BUY_HORSE, purchase(ARABIAN, c.first, c.second));
    const std::vector<Sent> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    if (c.stored.empty()) {
      EXPECT_EQ(sent[0].payload, (std::vector<std::uint8_t>{1, 0, 0, 0}));
      EXPECT_TRUE(logs.has({"could not buy a horse: the horse has no name"}));
      EXPECT_EQ(horses_of_anna(), before);
      continue;
    }
    const messages::HorseRecord h = single_horse(sent[0].payload, true, 1);
    EXPECT_EQ(h.name, c.stored);
    EXPECT_EQ(db::load_horse(*db, h.id)->name, c.stored);
    db::sell_horse(*db, anna.character_id, h.id, 0);  // a free stall for the next case
  }
  EXPECT_EQ(stable::bought_horse_name(" Star ", "Dancer"), "Star Dancer");
}

// ---- Message 162 ----

TEST_F(StableWorldTest, SellingKeepsTheMainAndTheOriginalHorseAndCapsTheBalance) {
  open(0, 1'999'999'000);
  const std::uint32_t original = add_horse(anna, "Old", 3, false, false, true);
  const std::uint32_t stalled = add_horse(anna, "Spare", 4, false);
  for (std::uint32_t horse : {anna.horse_id, original}) {
    logs.clear();
    send(1, client_id::SELL_HORSE, u32_list_bytes(std::array{horse}));
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.has({"WARN hollimar_server::stable: horse sale declined", "sid=1",
                          "horse=" + std::to_string(horse), "why=\"Kept\""}));
    EXPECT_EQ(rider().character.money, 1'999'999'000);
  }
  send(1, client_id::SELL_HORSE, u32_list_bytes(std::array{stalled, 77u}));  // extra bytes
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logs.has({"INFO hollimar_server::stable: Anna Berg sold a horse", "sid=1",
                        "horse=" + std::to_string(stalled), "money=2000000000"}));
  EXPECT_FALSE(db::load_horse(*db, stalled));
  EXPECT_EQ(stored_money(), 2'000'000'000);
  EXPECT_EQ(rider().character.money, 2'000'000'000);
}

// ---- Message 165 ----

std::vector<std::uint8_t> switch_body(std::uint32_t horse, const messages::Pose& a,
                                      const messages::Pose& b) {
  std::vector<std::uint8_t> body = u32_list_bytes(std::array{horse});
  messages::write_pose(body, a);
  messages::write_pose(body, b);
  return body;
}

TEST_F(StableWorldTest, SwitchShowsTheNewHorseToEveryOtherRider) {
  open(0);
  const Rider bert = make_rider("bert", "Bert", "Jones");
  const Rider cara = make_rider("cara", "Cara", "Lind");
  enter(2, bert);
  enter(3, cara);
  const std::uint32_t spare = add_horse(anna, "Spare", 2, false);
  const std::uint32_t away = add_horse(anna, "Away", 0, true);
  const messages::Pose a{{1, 2, 3}, {0, 0, 0, 1}};
  const messages::Pose b{{7, 8, 9}, {0, 1, 0, 0}};

  // A horse on Horse Island is not in her stalls: logged, nothing sent, nothing changed.
  send(1, client_id::SWITCH_HORSE, switch_body(away, a, b));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(
      logs.has({"WARN hollimar_server::stable: Anna Berg took a horse that is not in "
                "her stalls",
                "horse=" + std::to_string(away), "why=\"NoSuchHorse\""}));
  EXPECT_EQ(rider().horse.id, anna.horse_id);

  send(1, client_id::SWITCH_HORSE, switch_body(spare, a, b));
  std::vector<Sent> sent = take();
  ASSERT_EQ(sent.size(), 2u);
  std::set<SessionId> to;
  for (const Sent& s : sent) {
    to.insert(s.to);
    EXPECT_EQ(s.id, server_id::OTHER_RIDERS_HORSE);
    EXPECT_EQ(s.delivery, 0);
    const messages::HorseRecord h = single_horse(s.payload, false);
    EXPECT_EQ(h.id, spare);
    EXPECT_EQ(h.owner_character_id, anna.character_id);
    EXPECT_EQ(h.name, "Spare");
    EXPECT_EQ(h.pose, b);  // the rider has not moved yet
  }
  EXPECT_EQ(to, (std::set<SessionId>{2, 3}));
  EXPECT_EQ(rider().horse.id, spare);
  EXPECT_TRUE(rider().horse.is_main);
  EXPECT_EQ(rider().horse.pose, world::to_stored_pose(b));
  EXPECT_TRUE(logs.has({"INFO hollimar_server::stable: Anna Berg now rides Spare", "sid=1"}));
  bool listed = false;
  for (const RosterEntry& e : roster->snapshot()) listed |= e.horse_name == "Spare";
  EXPECT_TRUE(listed);

  // Once she has moved, the others see the horse where she is.
  const messages::EntityState moved = movement(40, 5, -3);
  send(1, client_id::MOVEMENT, movement_body(moved));
  take();
  send(1, client_id::SWITCH_HORSE, switch_body(anna.horse_id, a, b));
  sent = take();
  ASSERT_EQ(sent.size(), 2u);
  // Rotations travel quantised; the position shows where she is.
  EXPECT_EQ(single_horse(sent[0].payload, false).pose.position, moved.pose.position);
  EXPECT_EQ(rider().horse.id, anna.horse_id);
}

// ---- Messages 166 and 167 ----

TEST_F(StableWorldTest, StableNoticesAreOnlyLogged) {
  open(0);
  for (const auto& [id, payload] :
       {std::pair<std::uint8_t, std::vector<std::uint8_t>>{client_id::STABLE_NOTICE_A, {}},
        {client_id::STABLE_NOTICE_B, {1, 2, 3, 4, 5}}}) {
    logs.clear();
    send(1, id, payload);
    EXPECT_TRUE(take().empty());
    const auto lines = logs.find({"hollimar_server::"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(fmt::format(
                  "DEBUG hollimar_server::stable: stable report sid=1 opcode=\"0x{:02X}\"", id)),
              std::string::npos)
        << lines[0];
  }
}

// ---- Messages 175 and 176 ----

struct IslandCase {
  std::string name{};
  friend void PrintTo(const IslandCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::uint8_t> body{};  // SPARE and MAIN stand for the horses' ids
  std::int32_t star_money = 20;
  std::vector<std::string> log{};  // parts of one logged line
  bool sent = false;               // reply 175 and the horse on the island
  std::int32_t star_money_after = 20;
  std::int32_t money_after = 500;
};

constexpr std::uint32_t SPARE = 0xAAAAAAAA;  // stands for the stalled horse's id
constexpr std::uint32_t MAIN = 0xBBBBBBBB;   // stands for the main horse's id

class IslandTransport : public StableWorldTest, public ::testing::WithParamInterface<IslandCase> {};

TEST_P(IslandTransport, ChecksTheTicketThenTheStore) {
  const IslandCase& c = GetParam();
  open(c.star_money);
  const std::uint32_t spare = add_horse(anna, "Spare", 1, false);
  std::vector<std::uint8_t> body = c.body;
  if (body.size() >= 4) {
    const std::uint32_t marker = Body(body).u32();
    const std::uint32_t horse = marker == SPARE ? spare : marker == MAIN ? anna.horse_id : marker;
    const auto id = u32_list_bytes(std::array{horse});
    std::copy(id.begin(), id.end(), body.begin());
  }
  send(1, client_id::ISLAND_TRANSPORT, body);
  const std::vector<Sent> sent = take();
  EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(rider().character.star_money, c.star_money_after);
  EXPECT_EQ(stored_star_money(), c.star_money_after);
  EXPECT_EQ(rider().character.money, c.money_after);
  EXPECT_EQ(stored_money(), c.money_after);
  EXPECT_EQ(db::load_horse(*db, spare)->at_island, c.sent);
  if (!c.sent) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, server_id::HORSE_TO_ISLAND);
  const messages::HorseRecord h = single_horse(sent[0].payload, true);
  EXPECT_EQ(h.id, spare);
  EXPECT_EQ(h.stall, 0);
  EXPECT_EQ(h.pose, stable::stable_record_pose());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IslandTransport,
    ::testing::Values(
        IslandCase{.name = "not a ticket",
                   .body = transport(SPARE, NOT_A_TICKET, 0),
                   .log = {"WARN hollimar_server::stable: Horse Island ticket unknown; transport "
                           "declined",
                           "sid=1", "ticket=3188", "star_coins=false"}},
        IslandCase{.name = "no star coin price",
                   .body = transport(SPARE, SHILLING_TICKET, 1),
                   .log = {"Horse Island ticket unknown", "ticket=3186", "star_coins=true"}},
        IslandCase{.name = "no shilling price",
                   .body = transport(SPARE, STAR_TICKET, 0),
                   .log = {"Horse Island ticket unknown", "ticket=3187", "star_coins=false"}},
        IslandCase{.name = "eight bytes",
                   .body = u32_list_bytes(std::array{SPARE, STAR_TICKET}),
                   .log = {"WARN hollimar_server::world: malformed stable message: payload ended "
                           "early at byte 8",
                           "opcode=\"0xAF\""}},
        IslandCase{.name = "star coins, any flag but 0",
                   .body = transport(SPARE, STAR_TICKET, 7),
                   .log = {"INFO hollimar_server::stable: Anna Berg sent Spare to Horse Island",
                           "price=13", "star_coins=true"},
                   .sent = true,
                   .star_money_after = 7},
        IslandCase{.name = "shillings",
                   .body = transport(SPARE, SHILLING_TICKET, 0),
                   .log = {"sent Spare to Horse Island", "price=500", "star_coins=false"},
                   .sent = true,
                   .money_after = 0},
        IslandCase{.name = "too few star coins",
                   .body = transport(SPARE, STAR_TICKET, 1),
                   .star_money = 12,
                   .log = {"WARN hollimar_server::stable: Horse Island transport declined",
                           "why=\"Funds\""},
                   .star_money_after = 12},
        IslandCase{.name = "the main horse",
                   .body = transport(MAIN, STAR_TICKET, 1),
                   .log = {"Horse Island transport declined", "why=\"NoSuchHorse\""}}));

TEST_F(StableWorldTest, FetchingNeedsAFreeStall) {
  open(0);
  const std::uint32_t away = add_horse(anna, "Away", 0, true);
  const std::vector<std::uint32_t> stalled = fill_stalls(9);

  send(1, client_id::ISLAND_FETCH, u32_list_bytes(std::array{away}));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logs.has({"WARN hollimar_server::stable: fetching a horse from Horse Island declined",
                        "sid=1", "horse=" + std::to_string(away), "why=\"Full\""}));
  EXPECT_TRUE(db::load_horse(*db, away)->at_island);

  db::sell_horse(*db, anna.character_id, stalled[3], 0);  // stall 4 is free again
  send(1, client_id::ISLAND_FETCH, u32_list_bytes(std::array{away}));
  const std::vector<Sent> sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, server_id::HORSE_FROM_ISLAND);
  const messages::HorseRecord h = single_horse(sent[0].payload, true);
  EXPECT_EQ(h.id, away);
  EXPECT_EQ(h.stall, 4);
  EXPECT_TRUE(
      logs.has({"INFO hollimar_server::stable: Anna Berg brought Away home from Horse "
                "Island",
                "stall=4"}));
}

// The world takes each balance the store kept, not its own copy less the price: a balance
// changed behind the world's back shows after the next payment.
TEST_F(StableWorldTest, PaymentsLeaveTheWorldShowingTheStoredBalance) {
  open(100);
  db::add_money(*db, anna.character_id, db::Currency::star_money, 50);  // stored 150, world 100
  send(1, client_id::BUY_HORSE, purchase(ARABIAN, "Star", ""));
  take();
  EXPECT_EQ(rider().character.star_money, 110);
  EXPECT_EQ(stored_star_money(), 110);

  const std::uint32_t spare = add_horse(anna, "Spare", 5, false);
  db::add_money(*db, anna.character_id, db::Currency::star_money, -100);  // stored 10
  send(1, client_id::ISLAND_TRANSPORT, transport(spare, STAR_TICKET, 1));
  take();
  // The stored 10 do not cover 13: refused, and the world's 110 stay until a payment.
  EXPECT_TRUE(logs.has({"Horse Island transport declined", "why=\"Funds\""}));
  db::add_money(*db, anna.character_id, db::Currency::star_money, 5);  // stored 15
  send(1, client_id::ISLAND_TRANSPORT, transport(spare, STAR_TICKET, 1));
  take();
  EXPECT_EQ(rider().character.star_money, 2);
  EXPECT_EQ(stored_star_money(), 2);
}

}  // namespace
}  // namespace hollimar::world::testing
