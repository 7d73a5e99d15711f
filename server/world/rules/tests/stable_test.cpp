// The stable: buying (160), selling (162), the horses at home and on Horse Island (163, 174),
// riding another horse (165), the stable notices (166, 167), sending horses to Horse Island
// and fetching them (175, 176), and stable care help (169).
#include "server/world/rules/stable.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "server/db/stable.hpp"
#include "server/net/engine.hpp"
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
  std::vector<std::uint8_t> body = stream::u32_bytes(std::array{horse, ticket});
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
    send(1, client_id::SELL_HORSE, stream::u32_bytes(std::array{horse}));
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.has({"WARN hollimar_server::stable: horse sale declined", "sid=1",
                          "horse=" + std::to_string(horse), "why=\"Kept\""}));
    EXPECT_EQ(rider().character.money, 1'999'999'000);
  }
  send(1, client_id::SELL_HORSE, stream::u32_bytes(std::array{stalled, 77u}));  // extra bytes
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
  std::vector<std::uint8_t> body = stream::u32_bytes(std::array{horse});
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

// Anna beside Bert, switching between her horse and a spare one, both poses `a`.
class SwitchingTest : public StableWorldTest {
 protected:
  void SetUp() override {
    open(0);
    enter(2, make_rider("bert", "Bert", "Jones"));
    spare = add_horse(anna, "Spare", 2, false);
    horses = {spare, anna.horse_id};
  }
  std::uint32_t spare = 0;
  std::array<std::uint32_t, 2> horses{};
  const messages::Pose a{{1, 2, 3}, {0, 0, 0, 1}};
};

// A rider switching horses flat out: each switch is a database write and tells every other
// rider, so the records are her relayed traffic, paid from her relay budget (a session behind
// with its acknowledgements is left without them, and lives), and the switches meet an
// allowance of their own. Past either a switch is refused whole, before its body is read: not
// saved, not shown, counted; a body that ends early is not even looked at.
TEST_F(SwitchingTest, SwitchesPastTheRelayBudgetAreRefusedUnreadAndUnsaved) {
  constexpr std::size_t burst = RELAY_MESSAGES_AT_ONCE + 50;
  std::size_t shown = 0;
  std::uint32_t last_shown = 0;
  for (std::size_t i = 0; i < burst; ++i) {
    send(1, client_id::SWITCH_HORSE, switch_body(horses[i % 2], a, a));
    for (const Sent& s : take()) {
      EXPECT_EQ(s.to, 2u);
      EXPECT_TRUE(s.relayed);
      EXPECT_EQ(s.from, 1u);  // hers, for the shares of a session past its relay mark
      // Her newest horse reaches a session it was left out for once that session catches up.
      EXPECT_TRUE(s.newest_only);
      ++shown;
      last_shown = single_horse(s.payload, false).id;
    }
  }
  // The allowance of switches, far inside the relay budget, lets the first few through.
  EXPECT_EQ(shown, HORSE_SWITCHES.at_once);
  EXPECT_EQ(rider().relay_budget.dropped(), burst - shown);
  EXPECT_TRUE(logs.has({"horse switches too fast; switch refused", "sid=1", "opcode=\"0xA5\""}));
  // What was saved is the last switch shown, and the rider rides it.
  EXPECT_EQ(rider().horse.id, last_shown);
  EXPECT_EQ(read("SELECT id FROM horses WHERE character_id = ?1 AND is_main = 1"), last_shown);

  // Spent, a switch to the other horse changes nothing, and a short body is not read.
  const std::uint32_t other = last_shown == spare ? anna.horse_id : spare;
  logs.clear();
  send(1, client_id::SWITCH_HORSE, switch_body(other, a, a));
  send(1, client_id::SWITCH_HORSE, stream::u32_bytes(std::array{other}));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(rider().horse.id, last_shown);
  EXPECT_EQ(read("SELECT id FROM horses WHERE character_id = ?1 AND is_main = 1"), last_shown);
  EXPECT_FALSE(logs.has({"malformed stable message"}));
  EXPECT_EQ(rider().relay_budget.dropped(), burst - shown + 2);

  // Refilled, her next switch goes through.
  clock->advance(std::chrono::seconds(1));
  send(1, client_id::SWITCH_HORSE, switch_body(other, a, a));
  EXPECT_EQ(take().size(), 1u);
  EXPECT_EQ(rider().horse.id, other);

  // Her relay budget spent by chat lines (channel 9 reaches nobody), a switch is refused too.
  std::vector<std::uint8_t> line;
  stream::write_u8(line, 9);
  stream::write_u32(line, 0);
  stream::write_bytes(line, "x");
  for (std::uint32_t i = 0; i < RELAY_MESSAGES_AT_ONCE; ++i) send(1, client_id::CHAT, line);
  take();
  send(1, client_id::SWITCH_HORSE, switch_body(last_shown, a, a));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(rider().horse.id, other);
}

// The engine asks the world early whether it would drop an unsequenced switch unread; a switch
// let on then meets the dispatcher's check, which takes it. The early question takes nothing,
// so each switch costs one of her allowance, not two.
TEST_F(SwitchingTest, AnEarlyAskSpendsNoSwitch) {
  for (std::size_t i = 0; i < HORSE_SWITCHES.at_once; ++i) {
    const auto body = switch_body(horses[i % 2], a, a);
    ASSERT_FALSE(world->refuses_unread(1, client_id::SWITCH_HORSE, body.size())) << i;
    send(1, client_id::SWITCH_HORSE, body);
    EXPECT_EQ(take().size(), 1u) << i;
  }
  EXPECT_EQ(rider().relay_budget.dropped(), 0u);
  // Her allowance is spent now, and the early question says so, counting nothing of hers.
  EXPECT_TRUE(world->refuses_unread(1, client_id::SWITCH_HORSE, 40));
  EXPECT_EQ(rider().relay_budget.dropped(), 0u);
}

// The world behind an engine, as the stable runs it, still reachable by the test: the engine
// owns these hooks, which pass each call on.
class HooksOf final : public engine::WorldHooks {
 public:
  explicit HooksOf(World& world) : world_(world) {}
  void handle_message(SessionId s, std::uint8_t id, std::span<const std::uint8_t> payload,
                      Instant received) override {
    world_.handle_message(s, id, payload, received);
  }
  void tick(Instant now) override { world_.tick(now); }
  void session_ended(SessionId s) override { world_.session_ended(s); }
  std::optional<SessionId> find_session_by_user_name(std::string_view name) const override {
    return world_.find_session_by_user_name(name);
  }
  std::size_t count_players_in_world() const override { return world_.count_players_in_world(); }
  void save_all_players() override { world_.save_all_players(); }
  engine::HostActionResult run_host_action(const engine::AdminCommand& c) override {
    return world_.run_host_action(c);
  }
  std::optional<log::Party> log_party(SessionId s) const override { return world_.log_party(s); }
  bool refuses_unread(SessionId s, std::uint8_t id, std::size_t bytes) const override {
    return world_.refuses_unread(s, id, bytes);
  }
  engine::Outbox& outbox() override { return world_.outbox(); }

 private:
  World& world_;
};

// One of Anna's budgets, spent by what her messages of `id` took from it; `record`: the record
// of a message of `id` refused past it.
struct EarlyRefusalCase {
  const char* name;
  std::uint8_t id;
  const char* record;
};
void PrintTo(const EarlyRefusalCase& c, std::ostream* os) { *os << c.name; }

class EarlyRefusal : public SwitchingTest, public ::testing::WithParamInterface<EarlyRefusalCase> {
 protected:
  std::vector<std::uint8_t> body() const {
    if (GetParam().id == client_id::SWITCH_HORSE) return switch_body(spare, a, a);
    std::vector<std::uint8_t> line;
    stream::write_u8(line, 9);  // a channel that reaches nobody
    stream::write_u32(line, 0);
    stream::write_bytes(line, "x");
    return line;
  }
  // As many as her budget of the kind takes at once: switches past their allowance, chat lines
  // past her relay budget.
  void spend() {
    const bool switches = GetParam().id == client_id::SWITCH_HORSE;
    const std::size_t most = switches ? HORSE_SWITCHES.at_once : RELAY_MESSAGES_AT_ONCE;
    for (std::size_t i = 0; i < most; ++i) {
      send(1, GetParam().id, switches ? switch_body(horses[i % 2], a, a) : body());
    }
    take();
  }
};

// Anna's budget spent, her address sends unsequenced messages that the engine drops once their
// first block is deciphered: nothing past it was checked, so anyone who can send from her
// address could have made them, and the drops are the engine's alone; no record in her name,
// no refusal of hers counted, no slot of the record's kind taken. The same message in a
// datagram checked whole is hers: counted and recorded once.
TEST_P(EarlyRefusal, AnUncheckedDatagramWritesAndCountsNothingInTheRidersName) {
  const EarlyRefusalCase& c = GetParam();
  boost::asio::io_context net;
  boost::asio::ip::udp::socket peer(net, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const crypto::SessionKey handshake(crypto::KeyMaterial{4, 5, 6});
  engine::EngineOptions options;
  options.handshake_key = handshake;
  options.clock = clock;
  engine::Engine e = engine::new_engine(
      boost::asio::ip::udp::socket(net, {boost::asio::ip::make_address("127.0.0.1"), 0}),
      "Test Stable", std::make_unique<HooksOf>(*world), clock->now(), make_events(), nullptr,
      std::move(options));
  messages::DatagramHeader h;
  h.flags = 0x0C;
  h.kind = messages::KIND_CONNECT_REQUEST;
  h.sid = messages::NO_SID;
  const auto request =
      messages::encode_connect_request(7, "", messages::LOOPBACK_ADDRESS_BLOCK, 96);
  e.handle_datagram(crypto::encrypt(messages::encode_datagram(h, request), handshake, 1),
                    peer.local_endpoint());
  // The engine's first session is the world's session 1, Anna's.
  ASSERT_EQ(e.session_at(peer.local_endpoint()), std::optional<SessionId>(1));
  h.sid = e.find_session(1)->sid;
  const auto from_her = [&] {
    e.handle_datagram(crypto::encrypt(messages::encode_datagram(h, body()), e.session_key(), 2),
                      peer.local_endpoint());
  };

  spend();
  logs.clear();
  const std::uint64_t dropped = rider().relay_budget.dropped();

  h.kind = c.id;
  h.flags = messages::FLAG_UNSEQUENCED;
  constexpr std::uint64_t unchecked = 30;  // three windows' worth of the record's kind
  for (std::uint64_t i = 0; i < unchecked; ++i) from_her();
  EXPECT_EQ(e.drops().refused_unread, unchecked);
  EXPECT_EQ(rider().relay_budget.dropped(), dropped);
  EXPECT_EQ(logs.count({c.record}), 0u) << logs.text();

  // Checked whole (sequenced: acknowledged and put in order first), it is hers.
  h.flags = messages::FLAG_SEQUENCED;
  h.sequence = 0;
  from_her();
  EXPECT_EQ(e.drops().refused_unread, unchecked);
  EXPECT_EQ(rider().relay_budget.dropped(), dropped + 1);
  EXPECT_EQ(logs.count({c.record}), 1u) << logs.text();
  EXPECT_EQ(logs.count({c.record, "sid=1", fmt::format("dropped={}", dropped + 1)}), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyRefusal,
    ::testing::Values(EarlyRefusalCase{"switches_past_their_allowance", client_id::SWITCH_HORSE,
                                       "horse switches too fast; switch refused"},
                      EarlyRefusalCase{"chat_past_the_relay_budget", client_id::CHAT,
                                       "relay budget spent; message dropped"}),
    [](const auto& test) { return std::string(test.param.name); });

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
    const auto id = stream::u32_bytes(std::array{horse});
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
                   .body = stream::u32_bytes(std::array{SPARE, STAR_TICKET}),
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

  send(1, client_id::ISLAND_FETCH, stream::u32_bytes(std::array{away}));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logs.has({"WARN hollimar_server::stable: fetching a horse from Horse Island declined",
                        "sid=1", "horse=" + std::to_string(away), "why=\"Full\""}));
  EXPECT_TRUE(db::load_horse(*db, away)->at_island);

  db::sell_horse(*db, anna.character_id, stalled[3], 0);  // stall 4 is free again
  send(1, client_id::ISLAND_FETCH, stream::u32_bytes(std::array{away}));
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

// ---- Messages 163 and 174 ----

class StableReport : public StableWorldTest {
 protected:
  // Stalled horses in stalls 2 and 1 and one on Horse Island; the one in stall 2 was last
  // cared for yesterday, fully.
  void stable_with_three() {
    open(0);
    in_two = add_horse(anna, "Two", 2, false);
    in_one = add_horse(anna, "One", 1, false);
    away = add_horse(anna, "Away", 0, true);
    set_horse_care(in_two, world->clock->today() - 1, 15, 7);
  }
  std::vector<messages::HorseRecord> report(std::uint8_t id, std::uint8_t reply_id) {
    send(1, id, {9, 9});  // the body is not read
    const std::vector<Sent> sent = take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].id, reply_id);
    return messages::testing::read_stable_horses(sent[0].payload);
  }
  std::uint32_t in_two = 0, in_one = 0, away = 0;
};

std::vector<std::uint32_t> ids_of(const std::vector<messages::HorseRecord>& horses) {
  std::vector<std::uint32_t> ids;
  for (const auto& h : horses) ids.push_back(h.id);
  return ids;
}

TEST_F(StableReport, HomeAndIslandListsRollTheCareOverFirst) {
  stable_with_three();
  const std::int64_t today = world->clock->today();
  const auto home = report(client_id::HOME_STABLE_REPORT, server_id::STABLE_REPORT);
  EXPECT_EQ(ids_of(home), (std::vector<std::uint32_t>{in_one, in_two}));
  EXPECT_TRUE(
      logs.has({"INFO hollimar_server::stable: Anna Berg enters the home stable", "sid=1"}));
  // Full care yesterday keeps wellbeing 7; the new day starts without care flags.
  const auto two = db::load_horse(*db, in_two);
  EXPECT_EQ(two->care_day, today);
  EXPECT_EQ(two->care_flags, 0);
  EXPECT_EQ(two->wellbeing, 7);
  EXPECT_EQ(home[1].wellbeing, 7);
  EXPECT_EQ(home[1].care_flags_today, 0);
  EXPECT_EQ(home[0].stall, 1);
  EXPECT_EQ(home[0].pose, stable::stable_record_pose());
  EXPECT_EQ(db::load_horse(*db, in_one)->care_day, today);  // never cared for: day set

  logs.clear();
  const auto island = report(client_id::ISLAND_REPORT, server_id::ISLAND_REPORT);
  EXPECT_EQ(ids_of(island), (std::vector<std::uint32_t>{away}));
  EXPECT_EQ(island[0].stall, 0);
  EXPECT_FALSE(logs.has({"enters the home stable"}));
  EXPECT_EQ(db::load_horse(*db, away)->care_day, today);
}

TEST_F(StableReport, EmptyAndUnreadableStablesGiveAnEmptyList) {
  open(0);
  EXPECT_TRUE(report(client_id::HOME_STABLE_REPORT, server_id::STABLE_REPORT).empty());
  EXPECT_TRUE(report(client_id::ISLAND_REPORT, server_id::ISLAND_REPORT).empty());
  sql("DROP TABLE horses");
  EXPECT_TRUE(report(client_id::HOME_STABLE_REPORT, server_id::STABLE_REPORT).empty());
  EXPECT_TRUE(logs.has({"WARN hollimar_server::stable: loading the horses failed: ", "sid=1"}));
}

// ---- Message 169 ----

struct CareHelpCase {
  std::string name{};
  friend void PrintTo(const CareHelpCase& c, std::ostream* os) { *os << c.name; }
  std::uint32_t days = 10;
  std::optional<std::int64_t> paid_to{};  // the last paid day, from today; none: never paid
  std::int32_t star_money = 1000;
  std::optional<float> day_item_price{};  // item 2743's star-coin price
  std::string refusal{};                  // empty: bought
  std::int64_t left = 0;                  // logged with a refusal
  std::int64_t until_after = 0;           // from today, when bought
  std::int32_t star_money_after = 0;      // when bought
};

class CareHelp : public StableWorldTest, public ::testing::WithParamInterface<CareHelpCase> {};

TEST_P(CareHelp, SellsDaysAheadUpToThirty) {
  const CareHelpCase& c = GetParam();
  const std::int64_t today = clock->today();
  const std::int64_t until = c.paid_to ? today + *c.paid_to : 0;
  sql("UPDATE characters SET stable_care_until = ?2 WHERE id = ?1", anna.character_id, until);
  open(c.star_money, 500, c.day_item_price);
  send(1, client_id::STABLE_CARE_HELP, stream::u32_bytes(std::array{c.days, 5u}));  // extra bytes
  const std::vector<Reply> sent = replies(take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, server_id::STABLE_CARE_HELP);
  if (!c.refusal.empty()) {
    EXPECT_EQ(sent[0].values, (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(
        logs.has({"INFO hollimar_server::horses: Anna Berg could not buy stable care "
                  "help: " +
                      c.refusal,
                  "sid=1", "days=" + std::to_string(c.days), "left=" + std::to_string(c.left)}))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(rider().character.stable_care_until, until);
    EXPECT_EQ(read("SELECT stable_care_until FROM characters WHERE id = ?1"), until);
    EXPECT_EQ(stored_star_money(), c.star_money);
    return;
  }
  ASSERT_GE(sent[0].values.size(), 3u);
  EXPECT_EQ(sent[0].values[0], 0u);
  EXPECT_EQ(sent[0].values[1], c.days);
  EXPECT_EQ(sent[0].values[2], 1u);  // the main horse
  EXPECT_EQ(rider().character.stable_care_until, today + c.until_after);
  EXPECT_EQ(read("SELECT stable_care_until FROM characters WHERE id = ?1"), today + c.until_after);
  EXPECT_EQ(rider().character.star_money, c.star_money_after);
  EXPECT_EQ(stored_star_money(), c.star_money_after);
  EXPECT_TRUE(logs.has({"INFO hollimar_server::horses: Anna Berg bought stable care help",
                        "days=" + std::to_string(c.days),
                        "price=" + std::to_string(c.star_money - c.star_money_after), "horses=1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CareHelp,
    ::testing::Values(
        CareHelpCase{.name = "no days", .days = 0, .refusal = "more than 30 days ahead"},
        CareHelpCase{
            .name = "30 from nothing", .days = 30, .until_after = 29, .star_money_after = 790},
        CareHelpCase{.name = "31 from nothing", .days = 31, .refusal = "more than 30 days ahead"},
        CareHelpCase{.name = "25 with five left",
                     .days = 25,
                     .paid_to = 4,
                     .until_after = 29,
                     .star_money_after = 825},
        CareHelpCase{.name = "26 with five left",
                     .days = 26,
                     .paid_to = 4,
                     .refusal = "more than 30 days ahead",
                     .left = 5},
        CareHelpCase{.name = "help ran out days ago",
                     .days = 3,
                     .paid_to = -5,
                     .until_after = 2,
                     .star_money_after = 979},
        CareHelpCase{.name = "69 for 70", .star_money = 69, .refusal = "not enough star coins"},
        CareHelpCase{
            .name = "70 for 70", .star_money = 70, .until_after = 9, .star_money_after = 0},
        CareHelpCase{.name = "a day priced 2.5 by the catalog",
                     .star_money = 100,
                     .day_item_price = 2.5f,
                     .until_after = 9,
                     .star_money_after = 70},
        CareHelpCase{.name = "largest day count",
                     .days = 0xFFFFFFFF,
                     .refusal = "more than 30 days ahead"}));

struct HorseStateCase {
  std::string name{};
  std::optional<std::int64_t> care_day{};  // from today; none: never cared for
  std::uint8_t flags = 0;
  std::uint8_t wellbeing = 0;
  bool at_island = false;
  std::optional<std::int64_t> paid_to{};  // from today
  std::uint8_t wellbeing_after = 0;
};

// Each horse is cared for today: what the days since its care day did to it comes first, help
// already paid counting for a horse at home only.
TEST_F(StableWorldTest, CareHelpMarksEveryHorseCaredForToday) {
  const HorseStateCase cases[] = {
      {"fully cared for today", 0, 15, 5, false, {}, 5},
      {"three tasks today", 0, 3, 4, false, {}, 5},
      {"three days neglected", -3, 0, 6, false, {}, 5},
      {"never cared for", {}, 0, 3, false, {}, 4},
      {"on the island, full care yesterday", -1, 15, 7, true, {}, 7},
      {"at home with help paid", -3, 0, 6, false, 4, 7},
      {"on the island with help paid", -3, 0, 6, true, 4, 5},
  };
  open(1000);
  for (const HorseStateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t today = clock->today();
    sql("DELETE FROM horses WHERE character_id = ?1 AND is_main = 0", anna.character_id);
    const std::int64_t until = c.paid_to ? today + *c.paid_to : 0;
    sql("UPDATE characters SET stable_care_until = ?2 WHERE id = ?1", anna.character_id, until);
    set_stable_care_until(*world, 1, until);
    const std::uint32_t horse = add_horse(anna, "H", 0, c.at_island);
    set_horse_care(horse, c.care_day ? today + *c.care_day : 0, c.flags, c.wellbeing);
    send(1, client_id::STABLE_CARE_HELP, stream::u32_bytes(std::array{1u}));
    const std::vector<Reply> sent = replies(take());
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].values.size(), 7u);  // 0, days, two horses
    EXPECT_EQ(sent[0].values[2], 2u);
    EXPECT_EQ(sent[0].values[5], horse);
    EXPECT_EQ(sent[0].values[6], c.wellbeing_after);
    const auto stored = db::load_horse(*db, horse);
    EXPECT_EQ(stored->wellbeing, c.wellbeing_after);
    EXPECT_EQ(stored->care_flags, 15);
    EXPECT_EQ(stored->care_day, today);
    EXPECT_EQ(stored->care, db::CareValues{});
  }
}

TEST_F(StableWorldTest, CareHelpTakesTheMainHorseFromTheWorld) {
  open(1000);
  // The world's copy of the active horse is newer than its row.
  world->player(1)->horse.care_day = clock->today();
  world->player(1)->horse.care_flags = 7;
  world->player(1)->horse.wellbeing = 2;
  send(1, client_id::STABLE_CARE_HELP, stream::u32_bytes(std::array{2u}));
  const std::vector<Reply> sent = replies(take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].values, (std::vector<std::uint32_t>{0, 2, 1, anna.horse_id, 3}));
  EXPECT_EQ(rider().horse.care_flags, 15);
  EXPECT_EQ(rider().horse.wellbeing, 3);
  EXPECT_EQ(db::load_horse(*db, anna.horse_id)->wellbeing, 3);
}

TEST_F(StableWorldTest, CareHelpRefusesWhenTheHorsesCannotBeRead) {
  open(1000);
  sql("DROP TABLE horses");
  send(1, client_id::STABLE_CARE_HELP, stream::u32_bytes(std::array{2u}));
  EXPECT_EQ(replies(take()), (std::vector<Reply>{{server_id::STABLE_CARE_HELP, {1}}}));
  EXPECT_TRUE(logs.has({"WARN hollimar_server::horses: loading the horses failed: ", "sid=1"}));
  EXPECT_TRUE(logs.has({"could not buy stable care help: database error"}));
  EXPECT_EQ(stored_star_money(), 1000);
}

TEST_F(StableWorldTest, ShortCareHelpBodiesAreLoggedWithoutARiderToo) {
  open(1000);
  for (SessionId sid : {SessionId{1}, SessionId{9}}) {
    logs.clear();
    send(sid, client_id::STABLE_CARE_HELP, {1, 2});
    EXPECT_TRUE(take().empty());
    const auto lines = logs.find({"hollimar_server::"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN hollimar_server::world: malformed stable care message: payload "
                            "ended early at byte 0"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("sid=" + std::to_string(sid)), std::string::npos);
    EXPECT_EQ(lines[0].find("opcode="), std::string::npos);
  }
}

// The world takes each balance the store kept, not its own copy less the price: a balance
// changed behind the world's back shows after the next payment.
TEST_F(StableWorldTest, PaymentsLeaveTheWorldShowingTheStoredBalance) {
  open(100);
  change_stored_star_money(50);  // stored 150, the world's copy 100
  send(1, client_id::STABLE_CARE_HELP, stream::u32_bytes(std::array{1u}));
  ASSERT_EQ(take().size(), 1u);
  EXPECT_EQ(rider().character.star_money, 143);  // one day at 7
  EXPECT_EQ(stored_star_money(), 143);

  change_stored_star_money(50);  // stored 193
  send(1, client_id::BUY_HORSE, purchase(ARABIAN, "Star", ""));
  take();
  EXPECT_EQ(rider().character.star_money, 153);
  EXPECT_EQ(stored_star_money(), 153);

  const std::uint32_t spare = add_horse(anna, "Spare", 5, false);
  change_stored_star_money(-143);  // stored 10
  send(1, client_id::ISLAND_TRANSPORT, transport(spare, STAR_TICKET, 1));
  take();
  // The stored 10 do not cover 13: refused, and the world's copy stays until a payment.
  EXPECT_TRUE(logs.has({"Horse Island transport declined", "why=\"Funds\""}));
  EXPECT_EQ(rider().character.star_money, 153);
  change_stored_star_money(5);  // stored 15
  send(1, client_id::ISLAND_TRANSPORT, transport(spare, STAR_TICKET, 1));
  take();
  EXPECT_EQ(rider().character.star_money, 2);
  EXPECT_EQ(stored_star_money(), 2);
}

}  // namespace
}  // namespace hollimar::world::testing
