// The vet (message 54), the trainer (56), care tasks (58) and care values (60) over a
// temporary database with a pinned clock: one table of cases per handler, each case reading
// the reply, the stored horse and balance, and the log.
#include "server/world/rules/horses.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "server/db/stable.hpp"
#include "server/world/rules/tests/quest_world.hpp"

namespace hollimar::world::testing {
namespace {

// Shared base of the handler suites. A test starts the world with Anna as session 1, prepares her
// horse, sends one message, and then compares the reply with the database and with the world's own
// copy of the horse.
class HorseWorldTest : public QuestWorldTest {
 public:  // case tables set the world up through these
  using WorldTest::add_horse;
  using WorldTest::db;
  using WorldTest::make_rider;
  using WorldTest::set_horse_care;
  // Writes the row and the world's copy together so that they agree before the message is sent. It
  // needs Anna in the world, so it comes after start. The level column is left alone: a horse
  // given 42000 xp here still has level 1 stored until a training saves it.
  void set_horse_xp(std::uint32_t xp) {
    sql("UPDATE horses SET xp = ?2 WHERE id = ?1", anna.horse_id, xp);
    world->player(1)->horse.xp = xp;
  }
  std::int64_t today() const { return world->today; }
  // False once a case dropped the table to make the store fail.
  bool has_horses() {
    // Asks the schema and not the table itself, because a query on a dropped table would fail
    // instead of answering.
    return db->locked([](sqlite::Connection& c) {
      return c.single_value<std::int64_t>(
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'horses'") ==
             1;
    });
  }
  // A horse without a row makes value() throw, which fails the test at once.
  db::HorseRow stored(std::uint32_t horse_id) { return db::load_horse(*db, horse_id).value(); }
};

// A reply of u8 and u32 fields in the order the message writes them.
std::vector<std::uint32_t> fields(const Sent& s, std::initializer_list<int> widths) {
  Body b(s.payload);
  std::vector<std::uint32_t> out;
  // Widths are in bytes: 1 reads a u8, another number a u32. Both are widened so that a whole
  // reply compares as one vector.
  for (int w : widths) out.push_back(w == 1 ? b.u8() : b.u32());
  // With nothing left over, widths {1, 4, 4} also pin the reply to nine bytes.
  EXPECT_EQ(b.remaining(), 0u);
  return out;
}

// ---- Message 54 ----

struct VetCase {
  std::string name{};
  friend void PrintTo(const VetCase& c, std::ostream* os) { *os << c.name; }
  std::int32_t star_money = 0;
  std::int32_t price = 100;
  // Runs after the horse is prepared and before the message is sent, to change or break the store
  // under the handler. The default does nothing, since calling an empty std::function would throw.
  std::function<void(HorseWorldTest&)> before = [](HorseWorldTest&) {};
  // The test takes the expected balance from the third value, so a case has to list all three.
  std::vector<std::uint32_t> reply{};  // flags, wellbeing, star coins
  bool stored = false;                 // the horse stored as the vet left it
  std::int64_t stored_star = 0;
  std::vector<std::string> log{};
};

class Vet : public HorseWorldTest, public ::testing::WithParamInterface<VetCase> {};

// A visit is saved whole or not at all. With 150 coins and a price of 100 the horse goes to flags
// 15 and wellbeing 7, and 50 coins remain. With 99 coins the reply shows the horse as rolled over
// to today, 0 and 4, but neither the row nor the world's copy moves from three days ago.
TEST_P(Vet, RestoresTheActiveHorseForItsPrice) {
  const VetCase& c = GetParam();
  server::GameConfig config;
  // The world is started with this config, so the price has to be set first.
  config.horse_care_star_coins = c.price;
  start(config, c.star_money);
  set_horse_care(anna.horse_id, today() - 3, 0, 7);  // rolls over to flags 0, wellbeing 4
  c.before(*this);
  // Lines logged during the setup must not satisfy the expected log.
  logs.clear();
  send(1, client_id::VET_VISIT, {});
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, server_id::VET_REPLY);
  EXPECT_EQ(sent[0].to, 1u);
  EXPECT_EQ(fields(sent[0], {1, 4, 4}), c.reply);
  EXPECT_EQ(world->player(1)->character.star_money, static_cast<std::int32_t>(c.reply[2]));
  EXPECT_EQ(stored_star_money(), c.stored_star);
  // The store-error case has dropped the table, so there is no row to load and compare.
  if (has_horses()) {
    const db::HorseRow horse = stored(anna.horse_id);
    if (c.stored) {
      EXPECT_EQ(horse.care_day, today());
      EXPECT_EQ(horse.care_flags, 15);
      EXPECT_EQ(horse.wellbeing, 7);
      // A visit also clears the care values, as a roll-over into a paid day does.
      EXPECT_EQ(horse.care, db::CareValues{});
      EXPECT_EQ(world->player(1)->horse, horse);
    } else {
      EXPECT_EQ(horse.care_day, today() - 3);  // the refused roll-over is not stored
      EXPECT_EQ(horse.wellbeing, 7);
      // The world keeps the old day as well. If the rolled state from the reply had stayed here,
      // the world and the row would disagree.
      EXPECT_EQ(world->player(1)->horse.care_day, today() - 3);
    }
  }
  EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
}

// A price below zero counts as 0: a rider without coins stays at 0 instead of gaining 5. The stale
// case starts with 150 in the world and adds 1000 in the store alone, so the payment gives 1150 -
// 100 = 1050. When the horse cannot be saved, the coins are not taken either, and 150 remain.
INSTANTIATE_TEST_SUITE_P(
    Visits, Vet,
    ::testing::Values(
        VetCase{.name = "PaidRestoresEverything",
                .star_money = 150,
                .reply = {15, 7, 50},
                .stored = true,
                .stored_star = 50,
                .log = {"INFO hollimar_server::horses: the vet looked after Anna Berg's Blaze "
                        "sid=1 horse=",
                        "price=100"}},
        VetCase{.name = "RefusedAnswersTheRollOverAndStoresNothing",
                .star_money = 99,
                .reply = {0, 4, 99},
                .stored_star = 99,
                .log = {"INFO hollimar_server::horses: Anna Berg cannot pay the vet sid=1 "
                        "price=100 star=99"}},
        VetCase{.name = "NegativePriceIsFree",
                .price = -5,
                .reply = {15, 7, 0},
                .stored = true,
                .log = {"the vet looked after", "price=0"}},
        // The world's balance went stale: the reply and the world take the stored one.
        VetCase{.name = "ReplyCarriesTheStoredBalance",
                .star_money = 150,
                .before = [](HorseWorldTest& h) { h.change_stored_star_money(1000); },
                .reply = {15, 7, 1050},
                .stored = true,
                .stored_star = 1050},
        VetCase{.name = "StoreErrorAnswersTheUnpaidState",
                .star_money = 150,
                .before = [](HorseWorldTest& h) { h.sql("DROP TABLE horses"); },
                .reply = {0, 4, 150},
                .stored_star = 150,
                .log = {"WARN hollimar_server::horses: saving the vet visit failed: ", "sid=1"}}));

// ---- Message 56 ----

struct TrainingCase {
  std::string name{};
  friend void PrintTo(const TrainingCase& c, std::ostream* os) { *os << c.name; }
  std::uint32_t xp = 0;
  std::int32_t star_money = 100;
  // Without a value the config keeps its own table, whose first thresholds show in the replies as
  // 0, 300, 900 and 1800.
  std::optional<levels::LevelTable> table{};
  std::function<void(HorseWorldTest&)> before = [](HorseWorldTest&) {};
  std::vector<std::uint32_t> reply{};  // level, xp, floor, next, star coins
  // Stays at 1 where no training takes place, whatever xp the case sets, because the setup writes
  // xp without the level.
  std::int64_t stored_level = 0;
  std::int64_t stored_star = 0;
  std::vector<std::string> log{};
};

class Training : public HorseWorldTest, public ::testing::WithParamInterface<TrainingCase> {};

// The price is 25 coins times the current level, and the horse's xp is set to the threshold of the
// next one. At level 2 with 300 xp the training costs 50, lifts the xp to 900 and leaves 100 - 50
// = 50 coins.
TEST_P(Training, RaisesTheActiveHorseByOneLevel) {
  const TrainingCase& c = GetParam();
  server::GameConfig config;
  if (c.table) config.horse_level_xp = *c.table;
  start(config, c.star_money);
  set_horse_xp(c.xp);
  // Comes after the xp is set, because a case may drop the table that set_horse_xp writes to.
  c.before(*this);
  logs.clear();
  send(1, client_id::HORSE_TRAINING, {});
  const auto sent = replies(take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Reply{server_id::TRAINING_REPLY, c.reply}));
  // Holds for refusals too: there the reply repeats the xp from the setup, and the world's horse
  // must still have it.
  EXPECT_EQ(world->player(1)->horse.xp, c.reply[1]);
  EXPECT_EQ(world->player(1)->character.star_money, static_cast<std::int32_t>(c.reply[4]));
  if (has_horses()) {
    // The level is stored next to the xp it follows from, so a training that forgot to save it
    // shows here.
    EXPECT_EQ(read("SELECT level FROM horses WHERE character_id = ?1"), c.stored_level);
  }
  EXPECT_EQ(stored_star_money(), c.stored_star);
  EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
}

// Two limits end the training. Level 15 is the last, although the table still has 50000 after
// 42000. A shorter table ends it sooner: with {0, 300} a horse at 300 xp is level 2, and the reply
// gives 300 as both floor and next. Neither case costs anything. The stale balance works out as
// 100 + 1000 - 25 = 1075.
INSTANTIATE_TEST_SUITE_P(
    Trainer, Training,
    ::testing::Values(
        TrainingCase{.name = "LevelOneCostsOneTrainerPrice",
                     .reply = {2, 300, 300, 900, 75},
                     .stored_level = 2,
                     .stored_star = 75,
                     .log = {"INFO hollimar_server::horses: the trainer raised Anna Berg's Blaze "
                             "sid=1 horse=",
                             "level=2 price=25"}},
        TrainingCase{.name = "LevelTwoCostsTwice",
                     .xp = 300,
                     .reply = {3, 900, 900, 1800, 50},
                     .stored_level = 3,
                     .stored_star = 50,
                     .log = {"the trainer raised", "level=3 price=50"}},
        TrainingCase{.name = "RefusedAnswersTheCurrentValues",
                     .star_money = 24,
                     .reply = {1, 0, 0, 300, 24},
                     .stored_level = 1,
                     .stored_star = 24,
                     .log = {"INFO hollimar_server::horses: Anna Berg cannot pay the trainer "
                             "sid=1 price=25 star=24"}},
        TrainingCase{.name = "LevelFifteenIsFullyTrained",
                     .xp = 42000,
                     .reply = {15, 42000, 42000, 50000, 100},
                     .stored_level = 1,
                     .stored_star = 100,
                     .log = {"INFO hollimar_server::horses: Anna Berg's Blaze is fully trained "
                             "sid=1 level=15"}},
        TrainingCase{.name = "TheTablesEndIsFullyTrained",
                     .xp = 300,
                     .table = levels::LevelTable{0, 300},
                     .reply = {2, 300, 300, 300, 100},
                     .stored_level = 1,
                     .stored_star = 100,
                     .log = {"is fully trained", "level=2"}},
        // The world's balance went stale: the reply and the world take the stored one.
        TrainingCase{.name = "ReplyCarriesTheStoredBalance",
                     .before = [](HorseWorldTest& h) { h.change_stored_star_money(1000); },
                     .reply = {2, 300, 300, 900, 1075},
                     .stored_level = 2,
                     .stored_star = 1075},
        TrainingCase{
            .name = "StoreErrorAnswersTheCurrentValues",
            .before = [](HorseWorldTest& h) { h.sql("DROP TABLE horses"); },
            .reply = {1, 0, 0, 300, 100},
            .stored_star = 100,
            .log = {"WARN hollimar_server::horses: saving the training failed: ", "sid=1"}}));

// ---- Message 58 ----

struct CareTaskCase {
  std::string name{};
  friend void PrintTo(const CareTaskCase& c, std::ostream* os) { *os << c.name; }
  // Sets the horse up; returns the id the task names.
  std::function<std::uint32_t(HorseWorldTest&)> horse{};
  // Slots run from 0 to 3; 4 is the first one refused.
  std::uint32_t slot = 0;
  bool replied = true;
  // Each slot has its own bit, 1 << slot: slot 1 alone gives 2, slots 0 and 2 give 5, and all four
  // give 15.
  std::uint8_t flags = 0;      // replied and stored
  std::uint8_t wellbeing = 0;  // replied and stored
  std::vector<std::string> log{};
};

class CareTask : public HorseWorldTest, public ::testing::WithParamInterface<CareTaskCase> {};

// The handler first rolls the horse over to today, then sets the slot's bit and clears that slot's
// care value. Wellbeing rises by one only when this bit completes the four.
TEST_P(CareTask, SetsTheSlotsBitAndAnswersTheCare) {
  const CareTaskCase& c = GetParam();
  start();
  // Has to run after start, since the cases work on Anna's horse and on the world's day.
  const std::uint32_t horse_id = c.horse(*this);
  // Kept as an optional because horse 999 has no row; after the refusal the second load must then
  // be empty as well.
  const auto before = db::load_horse(*db, horse_id);
  logs.clear();
  send_u32s(client_id::CARE_TASK, {horse_id, c.slot});
  const auto sent = take();
  if (!c.replied) {
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(db::load_horse(*db, horse_id), before);
  } else {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, server_id::CARE_VALUES);
    EXPECT_EQ(fields(sent[0], {4, 1, 4}),
              (std::vector<std::uint32_t>{horse_id, c.flags, c.wellbeing}));
    const db::HorseRow horse = stored(horse_id);
    EXPECT_EQ(horse.care_day, today());
    EXPECT_EQ(horse.care_flags, c.flags);
    EXPECT_EQ(horse.wellbeing, c.wellbeing);
    EXPECT_EQ(horse.care[c.slot], 0);
    // The remainder wraps slot 3 round to slot 0, so the neighbour is also one of the four. The
    // check relies on the horses being created with care values of 1.
    EXPECT_EQ(horse.care[(c.slot + 1) % 4], 1);  // another slot's value stays
    // The world's player holds the active horse only; for the horse in a stall the row is all
    // there is to compare.
    if (horse_id == anna.horse_id) {
      EXPECT_EQ(world->player(1)->horse, horse);
    }
  }
  EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, CareTask,
    ::testing::Values(
        CareTaskCase{.name = "LastTaskOfTheDayRaisesWellbeing",
                     .horse =
                         [](HorseWorldTest& h) {
                           // Flags 7 are slots 0, 1 and 2. Slot 3 adds 8, which makes 15 and lifts
                           // wellbeing from 5 to 6.
                           h.set_horse_care(h.anna.horse_id, h.today(), 7, 5);
                           return h.anna.horse_id;
                         },
                     .slot = 3,
                     .flags = 15,
                     .wellbeing = 6,
                     .log = {"INFO hollimar_server::horses: Blaze is fully cared for today sid=1 "
                             "horse=",
                             "wellbeing=6"}},
        CareTaskCase{.name = "ASecondTaskTheSameDayRaisesNothing",
                     .horse =
                         [](HorseWorldTest& h) {
                           // The four bits are already set, so the task is answered and stored as
                           // usual but 6 stays 6. Otherwise repeating a task would raise wellbeing
                           // without end.
                           h.set_horse_care(h.anna.horse_id, h.today(), 15, 6);
                           return h.anna.horse_id;
                         },
                     .slot = 3,
                     .flags = 15,
                     .wellbeing = 6},
        CareTaskCase{.name = "ATaskOnANewDayRollsOverFirst",
                     .horse =
                         [](HorseWorldTest& h) {
                           // The first missed day had full care and keeps 7, the second had none
                           // and costs one. The old flags are dropped in the roll-over, so slot 1
                           // leaves 2 and not 15.
                           h.set_horse_care(h.anna.horse_id, h.today() - 2, 15, 7);
                           return h.anna.horse_id;
                         },
                     .slot = 1,
                     .flags = 2,
                     .wellbeing = 6},
        CareTaskCase{.name = "AHorseInAStall",
                     .horse =
                         [](HorseWorldTest& h) {
                           // Flag 1 is slot 0, and slot 2 adds 4 to make 5. That is not full care,
                           // so wellbeing stays at 3.
                           const std::uint32_t id = h.add_horse(h.anna, "Star", 1, false);
                           h.set_horse_care(id, h.today(), 1, 3);
                           return id;
                         },
                     .slot = 2,
                     .flags = 5,
                     .wellbeing = 3},
        CareTaskCase{.name = "SlotFourIsRefused",
                     .horse = [](HorseWorldTest& h) { return h.anna.horse_id; },
                     .slot = 4,
                     .replied = false,
                     .log = {"WARN hollimar_server::horses: care task for an unknown slot or a "
                             "horse that is not hers sid=1 task=CareTask { horse_id: ",
                             ", slot: 4 }"}},
        CareTaskCase{
            .name = "AnotherRidersHorseIsRefused",
            .horse =
                [](HorseWorldTest& h) {
                  // Ben's horse has a row and slot 0 is valid, so it is the owner check that
                  // refuses this task.
                  return h.make_rider("ben", "Ben", "Moor", "Comet").horse_id;
                },
            .replied = false,
            .log = {"care task for an unknown slot or a horse that is not hers", "slot: 0 }"}},
        CareTaskCase{.name = "AMissingHorseIsRefused",
                     .horse = [](HorseWorldTest&) { return 999u; },
                     .slot = 1,
                     .replied = false,
                     .log = {"task=CareTask { horse_id: 999, slot: 1 }"}}));

// ---- Message 60 ----

std::vector<std::uint8_t> care_report(std::uint32_t horse_id, std::array<float, 5> values) {
  // The message is the horse id followed by five floats, 24 bytes in all.
  std::vector<std::uint8_t> out;
  stream::write_u32(out, horse_id);
  for (float v : values) stream::write_f32(out, v);
  return out;
}

struct CareValuesCase {
  std::string name{};
  friend void PrintTo(const CareValuesCase& c, std::ostream* os) { *os << c.name; }
  // Names Ben's horse instead of Anna's. Ben is created for this but does not enter the world.
  bool foreign = false;
  std::array<float, 5> values{};
  std::optional<db::CareValues> stored{};  // none: unchanged
  std::vector<std::string> log{};          // empty: nothing logged at all
};

class CareValues : public HorseWorldTest, public ::testing::WithParamInterface<CareValuesCase> {};

TEST_P(CareValues, StoresTheFirstFourValues) {
  const CareValuesCase& c = GetParam();
  start();
  // A day behind on purpose: a handler that rolled the horse over would store today with flags 0
  // and wellbeing 4, and the comparison of the whole row would fail.
  set_horse_care(anna.horse_id, today() - 1, 3, 5);
  const std::uint32_t horse_id =
      c.foreign ? make_rider("ben", "Ben", "Moor", "Comet").horse_id : anna.horse_id;
  const db::HorseRow before = stored(horse_id);
  logs.clear();
  send(1, client_id::CARE_VALUES, care_report(horse_id, c.values));
  EXPECT_TRUE(take().empty());
  db::HorseRow want = before;
  if (c.stored) want.care = *c.stored;  // and nothing else: no roll-over
  EXPECT_EQ(stored(horse_id), want);
  if (!c.foreign) {
    // The report goes to the world's copy as well as the row; if it did not, a later save from
    // that copy could bring the old values back.
    EXPECT_EQ(world->player(1)->horse, want);
  }
  // Silence is checked on its own terms: a single line from the server's loggers fails a case that
  // expects none.
  if (c.log.empty()) {
    EXPECT_TRUE(logs.find("hollimar_server::").empty()) << ::testing::PrintToString(logs.lines());
  } else {
    EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
  }
}

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The fifth value must be finite but is not kept: 9 is stored as 0, while a NaN there discards the
// four good values too. The infinite value is sent for Ben's horse and must log nothing. Had the
// owner been checked first, the warning of the last case would appear, so the silence proves the
// order of the two checks.
INSTANTIATE_TEST_SUITE_P(
    Reports, CareValues,
    ::testing::Values(
        CareValuesCase{.name = "FifthValueIsStoredAsZero",
                       .values = {0.5f, 0.25f, 1, 2, 9},
                       .stored = db::CareValues{0.5f, 0.25f, 1, 2, 0}},
        CareValuesCase{.name = "NaNFifthValueEndsItSilently", .values = {0.5f, 0.25f, 1, 2, NaN}},
        CareValuesCase{.name = "InfiniteValueEndsItBeforeTheHorseLookup",
                       .foreign = true,
                       .values = {-INF, 0, 0, 0, 0}},
        CareValuesCase{.name = "AnotherRidersHorseIsRefused",
                       .foreign = true,
                       .values = {1, 1, 1, 1, 1},
                       .log = {"WARN hollimar_server::horses: care values for a horse that is not "
                               "hers sid=1 horse_id="}}));

// 54 and 56 read nothing of their bodies: any payload is answered.
TEST_F(HorseWorldTest, VetAndTrainerAnswerAnyBody) {
  start({}, 500);
  for (std::uint8_t id : {client_id::VET_VISIT, client_id::HORSE_TRAINING}) {
    // An empty body would fail a handler that tried to read one, and nine bytes of 0xFF would hand
    // it nonsense. The rounds share one world, so later ones start from the coins and xp that
    // earlier ones left; only the arrival of a reply is checked.
    for (const auto& body : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(9, 0xFF)}) {
      send(1, id, body);
      const auto sent = take();
      ASSERT_EQ(sent.size(), 1u) << int{id};
      // A reply's id is one above its request's: 55 answers 54, and 57 answers 56.
      EXPECT_EQ(sent[0].id, id + 1);
    }
  }
}

}  // namespace
}  // namespace hollimar::world::testing
