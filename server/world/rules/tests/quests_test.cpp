// Quest states and their rewards (message 41), quest time locks bought off (43), the daily
// pass of the spawn's quest list and the count of local days it rests on.
#include "server/world/rules/quests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>
#include <optional>

#include "server/db/quests.hpp"
#include "server/world/rules/tests/quest_world.hpp"

namespace hollimar::world::testing {
namespace {

constexpr std::int64_t START = 1'700'000'000;  // any wall time: the cases give their own

// ---- Message 41 ----

using Slots = std::vector<std::pair<int, std::uint32_t>>;

// One quest report together with what must follow it. A field left out of a case still states an
// expectation: without slots no reply may go out, and an empty stored text means there must be no
// quest row.
struct QuestStateCase {
  std::string name{};
  // GoogleTest finds this friend by argument-dependent lookup and prints the case's name; without
  // it a failure would show the struct as raw bytes.
  friend void PrintTo(const QuestStateCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::uint32_t> body{};  // quest, state, data, echo
  // The default is a callable that does nothing, because the test calls it unconditionally and an
  // empty std::function would throw std::bad_function_call.
  std::function<void(QuestWorldTest&)> before = [](QuestWorldTest&) {};
  // Reply 42 as (1-based slot, value) pairs; none when nothing may be sent.
  std::optional<Slots> slots{};
  // "state data completed_at rewarded" of the quest row ("NOW": the clock's time), "" for none.
  std::string stored{};
  std::vector<std::string> log{};  // parts of one logged line
};

// Adds one reader of the stored quest row to the world fixture, so that a case can compare what
// the client was told with what the database kept.
class QuestState : public QuestWorldTest, public ::testing::WithParamInterface<QuestStateCase> {
 protected:
  // Packs the row into one text so that a single comparison covers four columns: state 5, data
  // 255, no completion time and no payment read "5 255 - 0". A missing row and a missing table
  // both give "", which is also the default expectation of a case.
  std::string quest_row(std::uint32_t quest) {
    return db->locked([&](sqlite::Connection& c) {
      // StoreErrorSendsNothing drops the quests table before the report. Asking sqlite_master
      // first keeps this helper from failing on its own SELECT, so the case can still check the
      // reply and the log.
      if (!c.first_value<std::string>(
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'quests'")) {
        return std::string();  // dropped by the case
      }
      const auto row =
          c.first_row<std::int64_t, std::int64_t, std::optional<std::int64_t>, std::int64_t>(
              "SELECT state, data, completed_at, rewarded FROM quests WHERE character_id = ?1 "
              "AND quest_id = ?2",
              anna.character_id, quest);
      if (!row) return std::string();
      const auto& [state, data, at, paid] = *row;
      return std::to_string(state) + " " + std::to_string(data) + " " +
             (at ? std::to_string(*at) : "-") + " " + std::to_string(paid);
    });
  }
};

// Runs one report from start to finish: the world starts, the case prepares it, the report goes
// in, then the reply, the stored row and the log are compared. The preparation must follow
// start(), because cases change tables and send messages through the running world.
TEST_P(QuestState, StoresPaysAndReplies) {
  const QuestStateCase& c = GetParam();
  start();
  c.before(*this);
  // Lines logged by start() and by the preparation must not count. SecondCompletionPaysNothing,
  // for one, sends a paid completion beforehand, which logs a line of its own.
  logs.clear();
  send_u32s(client_id::QUEST_STATE, c.body);
  const auto sent = replies(take());
  // An absent slot list and a present one are different claims: absent demands silence, present
  // demands exactly one message 42 with 25 values.
  if (!c.slots) {
    EXPECT_TRUE(sent.empty());
  } else {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, server_id::QUEST_COMPLETION);
    ASSERT_EQ(sent[0].values.size(), 25u);
    // Only the slots named by the case are compared. The paying case names the full 25, while the
    // reputation cases look at 23 to 25 and leave the others open.
    for (const auto& [slot, value] : *c.slots) {
      EXPECT_EQ(sent[0].values[static_cast<std::size_t>(slot - 1)], value) << "slot " << slot;
    }
  }
  std::string stored = c.stored;
  // The clock's time is known only once the world runs, so cases write the placeholder NOW and its
  // three letters are replaced here. "5 255 NOW 1" thus demands a completion time equal to the
  // clock's, to the second.
  if (const auto at = stored.find("NOW"); at != std::string::npos) {
    stored.replace(at, 3, std::to_string(clock->unix_seconds()));
  }
  EXPECT_EQ(quest_row(c.body[0]), stored);
  EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
}

// Slots of a completion of the paying quest: levels by the default tables (xp 350 is rider
// level 2 between 300 and 900; horse xp 1000 is level 3 between 900 and 1800).
const Slots PAID_SLOTS{{1, 7},     {2, 5},  {3, 300}, {4, 99},   {5, 350},  {6, 2},    {7, 0},
                       {8, 0},     {9, 0},  {10, 0},  {11, 300}, {12, 900}, {13, 600}, {14, 1000},
                       {15, 3},    {16, 0}, {17, 0},  {18, 0},   {19, 0},   {20, 0},   {21, 900},
                       {22, 1800}, {23, 0}, {24, 0},  {25, 0}};

// Gives Anna a standing with faction 3 before quest 8 pays. The two cases using it sit on both
// sides of a tier: 5900 comes back as 6000 in tier 4, and 5950 as 6001 in tier 5, not as 6050, so
// the value is held at 6001.
void faction_at(QuestWorldTest& t, std::uint32_t reputation) {
  t.sql("INSERT INTO factions (character_id, faction_id, reputation) VALUES (?1, 3, ?2)",
        t.anna.character_id, reputation);
}

// The cases separate the stored data from the sent data: 300 is stored as 255, yet slot 3 of the
// reply carries 300. They also tell apart three kinds of silence: progress and an unknown quest
// are stored without a reply, a repeated completion leaves the paid row as it was, and a store
// error sends nothing although the quest would have paid.
INSTANTIATE_TEST_SUITE_P(
    Reports, QuestState,
    ::testing::Values(
        QuestStateCase{
            .name = "QuestAbove65535IsNotStored",
            .body = {70000, 5, 0, 0},
            .stored = "",
            .log = {"WARN hollimar_server::quests: quest id/state out of range; not stored",
                    "quest=70000", "state=5"}},
        QuestStateCase{.name = "StateAbove255IsNotStored",
                       .body = {7, 256, 0, 0},
                       .stored = "",
                       .log = {"quest id/state out of range; not stored", "quest=7", "state=256"}},
        QuestStateCase{.name = "ProgressStoresDataCappedAndSendsNothing",
                       .body = {7, 2, 300, 1},
                       .stored = "2 255 - 0",
                       .log = {"INFO hollimar_server::quests: quest progress sid=1 quest=7 "
                               "state=2 data=300"}},
        QuestStateCase{.name = "CompletionPaysOnceWithDataAsReceived",
                       .body = {7, 5, 300, 99},
                       .slots = PAID_SLOTS,
                       .stored = "5 255 NOW 1",
                       .log = {"INFO hollimar_server::quests: quest rewards paid sid=1 quest=7 "
                               "reward=QuestReward { xp: 350, horse_xp: 1000, money: 100"}},
        QuestStateCase{.name = "SecondCompletionPaysNothing",
                       .body = {7, 5, 1, 0},
                       .before =
                           [](QuestWorldTest& w) {
                             // Completes the quest once for real, so that the report under test
                             // meets a row already marked as rewarded. Its data of 1 must not
                             // replace the 255 stored here.
                             w.send_u32s(client_id::QUEST_STATE, {7, 5, 300, 99});
                             // Takes the reply to the first completion out of the way; otherwise
                             // the test would find it and fail the demand that the second one
                             // sends nothing.
                             w.take();
                           },
                       .stored = "5 255 NOW 1",
                       .log = {"DEBUG hollimar_server::quests: quest already paid, or its rewards "
                               "are unknown sid=1 quest=7"}},
        QuestStateCase{.name = "ReputationReaching6000IsTier4",
                       .body = {8, 5, 0, 0},
                       .before = [](QuestWorldTest& w) { faction_at(w, 5900); },
                       .slots = Slots{{23, 3}, {24, 6000}, {25, 4}},
                       .stored = "5 0 NOW 1"},
        QuestStateCase{.name = "ReputationAbove6000IsTier5",
                       .body = {8, 5, 0, 0},
                       .before = [](QuestWorldTest& w) { faction_at(w, 5950); },
                       .slots = Slots{{23, 3}, {24, 6001}, {25, 5}},
                       .stored = "5 0 NOW 1"},
        QuestStateCase{.name = "UnknownQuestIsStoredUnpaid",
                       .body = {40, 5, 0, 0},
                       .stored = "5 0 NOW 0",
                       .log = {"WARN hollimar_server::quests: quest not in the client's quest "
                               "files; its rewards stay with the client quest=40"}},
        QuestStateCase{
            .name = "StoreErrorSendsNothing",
            .body = {7, 5, 0, 0},
            .before = [](QuestWorldTest& w) { w.sql("DROP TABLE quests"); },
            .log = {"WARN hollimar_server::quests: saving quest completion failed: no such "
                    "table: quests sid=1"}}),
    [](const auto& c) { return c.param.name; });

// Looks at the live player, not at the database or the reply. A payment that reached only the
// store would leave the world with old values until they were loaded again. Money ends at 600
// after a reward of 100, so the rider began with 500.
TEST_F(QuestWorldTest, PaidCompletionUpdatesTheRiderInTheWorld) {
  start();
  send_u32s(client_id::QUEST_STATE, {7, 5, 0, 0});
  ASSERT_EQ(take().size(), 1u);
  const Player& p = *world->player(1);
  EXPECT_EQ(p.character.xp, 350u);
  EXPECT_EQ(p.character.level, 2u);
  EXPECT_EQ(p.character.money, 600);
  EXPECT_EQ(p.horse.xp, 1000u);
  EXPECT_EQ(p.horse.level, 3u);
}

// The same 350 xp that make level 2 by the default table must give level 1 here. A table without
// entries has no floor and no next threshold to look up, so both have to come out as zero and not
// as a read beyond its end.
TEST_F(QuestWorldTest, EmptyRiderLevelTableGivesLevelOneWithZeroThresholds) {
  server::GameConfig config;
  config.player_level_xp = levels::LevelTable{};
  start(config);
  send_u32s(client_id::QUEST_STATE, {7, 5, 0, 0});
  const auto sent = replies(take());
  ASSERT_EQ(sent.size(), 1u);
  // The values are indexed from 0 while the reply's slots count from 1, so index 5 is slot 6, and
  // 10 and 11 are slots 11 and 12.
  EXPECT_EQ(sent[0].values[5], 1u);   // rider level
  EXPECT_EQ(sent[0].values[10], 0u);  // its floor
  EXPECT_EQ(sent[0].values[11], 0u);  // the next level's xp
  EXPECT_EQ(world->player(1)->character.level, 1u);
}

// The missing-quest warning comes once per quest and run, and never without client data.
TEST_F(QuestWorldTest, MissingQuestIsReportedOncePerRunAndNeverWithoutCatalog) {
  start();
  // Three completions of two unknown quests: 40 warns on its first report only and 41 once, which
  // makes two lines.
  for (std::uint32_t quest : {40u, 40u, 41u}) send_u32s(client_id::QUEST_STATE, {quest, 5, 0, 0});
  EXPECT_EQ(logs.find({"quest not in the client's quest files"}).size(), 2u);
  // The warning concerns the client data and not a rider, so it must not name a session.
  EXPECT_TRUE(logs.find({"quest not in the client's quest files", "sid="}).empty());

  // Starts again with no catalog at all. Quest 42 is new to this test, so its silence cannot be
  // put down to an earlier warning about the same quest. The search below also relies on no line
  // of the first run being left in the log.
  start({}, 0, std::nullopt);
  send_u32s(client_id::QUEST_STATE, {42, 5, 0, 0});
  EXPECT_TRUE(logs.find({"quest not in the client's quest files"}).empty());
  EXPECT_TRUE(take().empty());
}

TEST_F(QuestWorldTest, ShortReportIsLoggedWhereItEndsAndStoresNothing) {
  start();
  std::vector<std::uint8_t> body = stream::u32_bytes(std::vector<std::uint32_t>{7, 2, 1, 0});
  // Four words make 16 bytes, and dropping one leaves 15. Three words are read up to byte 12, then
  // the fourth finds 3 bytes where it needs 4, hence "needed 1 more".
  body.pop_back();
  send(1, client_id::QUEST_STATE, body);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logged(logs, {"WARN hollimar_server::world: malformed quest message: payload ended "
                            "early at byte 12 (needed 1 more) sid=1 opcode=\"0x29\""}))
      << ::testing::PrintToString(logs.lines());
  // Quest, state and data were complete and only the last word was cut. The zero count shows that
  // nothing is stored before the whole body has been read.
  EXPECT_EQ(read("SELECT COUNT(*) FROM quests WHERE character_id = ?1"), 0);
}

// ---- Message 43 ----

std::vector<std::uint32_t> quest_list_body(std::vector<std::uint32_t> ids,
                                           std::optional<std::uint32_t> count = {}) {
  // The count goes in front of the ids, so {7, 70000, 8} becomes {3, 7, 70000, 8}. A count handed
  // in takes the place of the real length.
  ids.insert(ids.begin(), count.value_or(static_cast<std::uint32_t>(ids.size())));
  return ids;
}

// Gives the ids 1 to n without gaps or repeats, so that the number of stored rows equals the
// number of accepted ids.
std::vector<std::uint32_t> first_ids(std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 1u);
  return ids;
}

// One purchase of quest unlocks. By default the rider owns 30 star coins and the price is 10, so a
// successful purchase leaves 20 and a refused one leaves 30.
struct UnlockCase {
  std::string name{};
  friend void PrintTo(const UnlockCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::uint32_t> body{};
  std::int32_t price = 10;
  std::int32_t stars = 30;
  std::function<void(QuestWorldTest&)> before = [](QuestWorldTest&) {};
  std::uint32_t balance = 0;       // reply 44's second value, also the stored balance
  // A negative number skips the count. FailedUnlockChargesNothing needs that, since its quests
  // table is gone and counting rows would fail.
  std::int64_t unlocked_rows = 0;  // quest rows with state 255
  std::vector<std::string> log{};  // parts of one logged line
};

class Unlock : public QuestWorldTest, public ::testing::WithParamInterface<UnlockCase> {};

// Price and coins go in through start(), then the case's preparation runs, then the purchase.
// Exactly one reply 44 is expected in each case, failures included, so that the client learns its
// true balance.
TEST_P(Unlock, ChargesOnlyForStoredUnlocksAndAlwaysReplies) {
  const UnlockCase& c = GetParam();
  server::GameConfig config;
  config.quest_unlock_star_coins = c.price;
  start(config, c.stars);
  c.before(*this);
  send_u32s(client_id::QUEST_LOCKS_BOUGHT, c.body);
  EXPECT_EQ(replies(take()),
            (std::vector<Reply>{{server_id::STAR_COINS_AFTER_CHARGE, {0, c.balance}}}));
  // The balance is held in three places that must agree: the reply above, the stored character and
  // the live player. Any one lagging behind would let a later purchase start from a wrong amount.
  EXPECT_EQ(stored_star_money(), c.balance);
  EXPECT_EQ(world->player(1)->character.star_money, static_cast<std::int32_t>(c.balance));
  if (c.unlocked_rows >= 0) {
    EXPECT_EQ(read("SELECT COUNT(*) FROM quests WHERE character_id = ?1 AND state = 255"),
              c.unlocked_rows);
  }
  EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
}

// The price is charged once per message and not per quest: two kept ids cost 10 coins, and so do
// 4096. A rider with 4 coins still gets the unlock and ends at 0, not at -6. When no id survives
// the range check, or either store step fails, the balance stays at 30.
INSTANTIATE_TEST_SUITE_P(
    Purchases, Unlock,
    ::testing::Values(
        UnlockCase{.name = "IdsAbove65535AreDropped",
                   .body = quest_list_body({7, 70000, 8}),
                   .balance = 20,
                   .unlocked_rows = 2,
                   .log = {"INFO hollimar_server::quests: quest time locks bought off sid=1 "
                           "quests=[7, 8]"}},
        UnlockCase{.name = "CountAbove4096UnlocksTheFirst4096",
                   .body = quest_list_body(first_ids(5000)),
                   .balance = 20,
                   .unlocked_rows = 4096},
        UnlockCase{.name = "PriceZeroKeepsTheBalance",
                   .body = quest_list_body({7}),
                   .price = 0,
                   .balance = 30,
                   .unlocked_rows = 1},
        UnlockCase{.name = "ShortBalanceStopsAtZero",
                   .body = quest_list_body({7}),
                   .stars = 4,
                   .balance = 0,
                   .unlocked_rows = 1},
        // Nothing stored, nothing charged: the store calls go together.
        UnlockCase{.name = "NoKeptIdChargesNothing",
                   .body = quest_list_body({70000, 80000}),
                   .balance = 30,
                   .unlocked_rows = 0},
        UnlockCase{.name = "FailedUnlockChargesNothing",
                   .body = quest_list_body({7}),
                   .before = [](QuestWorldTest& w) { w.sql("DROP TABLE quests"); },
                   .balance = 30,
                   .unlocked_rows = -1,
                   .log = {"WARN hollimar_server::quests: saving quest unlocks failed: no such "
                           "table: quests sid=1"}},
        UnlockCase{.name = "FailedChargeStoresNoUnlock",
                   .body = quest_list_body({7}),
                   .before =
                       [](QuestWorldTest& w) {
                         // The trigger aborts only an update of star_money, so the unlock itself
                         // could be written. Finding zero rows afterwards proves that unlock and
                         // charge share one transaction and that the failed charge takes the
                         // unlock back.
                         w.sql(
                             "CREATE TRIGGER no_pay BEFORE UPDATE OF star_money ON characters "
                             "BEGIN SELECT RAISE(ABORT, 'till closed'); END");
                       },
                   .balance = 30,
                   .unlocked_rows = 0,
                   .log = {"saving quest unlocks failed: till closed"}}),
    [](const auto& c) { return c.param.name; });

// ---- The daily pass and local days ----

// Local time is UTC+1 here: the local day of 2024-03-10 ends at 1710111600 (23:00 UTC), while
// the UTC day goes on, so only local dates can tell these instants apart.
constexpr std::int64_t OFFSET = 3600;
constexpr std::int64_t LOCAL_MIDNIGHT = 1'710'111'600;  // 2024-03-11 00:00 local
constexpr std::int64_t DAY = 86400;

// One stored quest row, the moment of the pass and what the pass must make of it. The row holds
// quest, state, data and completion time. Unless a case says otherwise the pass runs at 00:10
// local time, ten minutes into the new day.
struct DailyCase {
  std::string name{};
  friend void PrintTo(const DailyCase& c, std::ostream* os) { *os << c.name; }
  db::QuestRow row{};
  std::int64_t now = LOCAL_MIDNIGHT + 600;
  bool time_locks = true;
  bool with_catalog = true;
  db::QuestListEntry entry{};  // quest, state, data, days
  bool reset = false;
};

class DailyPass : public ::testing::TestWithParam<DailyCase> {};

// Calls the pass directly, without a world or database. It returns two things: the list shown to
// the client and the ids whose rows need resetting; a reset quest must already appear in the list
// in its new state.
TEST_P(DailyPass, ListsAndResets) {
  const DailyCase& c = GetParam();
  // The clock stands at START, months before the cases' moments, so the expected results can only
  // come from the time passed in; the clock contributes the local offset.
  const clock::ManualClock local(START, OFFSET);
  server::GameConfig config;
  config.quest_time_locks = c.time_locks;
  // An empty catalog knows no quest as daily, so even DAILY_QUEST has to be treated like an
  // ordinary one.
  const catalog::Catalog catalog =
      c.with_catalog ? quest_catalog() : catalog::Catalog::from_tables({});
  const std::vector<db::QuestRow> rows{c.row};
  const quests::DailyPass pass = quests::daily_quest_pass(rows, catalog, config, local, c.now);
  EXPECT_EQ(pass.list, std::vector<db::QuestListEntry>{c.entry});
  EXPECT_EQ(pass.reset,
            c.reset ? std::vector<std::uint16_t>{c.row.quest_id} : std::vector<std::uint16_t>{});
}

// A daily quest finished at 23:50 local time is reset at 00:10, although both moments fall on
// March 10 in UTC. Time locks count dates too: from 23:50 on March 8 to 00:10 on March 11 is
// barely more than 48 hours but gives 3 days. The count is held between 0 and 65535, so 70000 days
// show as 65535 and a completion in the future as 0. A missing completion time resets a daily
// quest but shows 65535 for an ordinary one.
INSTANTIATE_TEST_SUITE_P(
    Rows, DailyPass,
    ::testing::Values(DailyCase{.name = "DailyDoneAt2350IsResetAt0010",
                                .row = {DAILY_QUEST, 5, 3, LOCAL_MIDNIGHT - 600},
                                .entry = {DAILY_QUEST, 255, 0, 0},
                                .reset = true},
                      DailyCase{.name = "DailyDoneAt2350IsNotResetAt2359",
                                .row = {DAILY_QUEST, 5, 3, LOCAL_MIDNIGHT - 600},
                                .now = LOCAL_MIDNIGHT - 60,
                                .entry = {DAILY_QUEST, 5, 3, 0}},
                      DailyCase{.name = "DailyWithoutCompletionTimeIsReset",
                                .row = {DAILY_QUEST, 5, 3, std::nullopt},
                                .entry = {DAILY_QUEST, 255, 0, 0},
                                .reset = true},
                      DailyCase{.name = "DailyNotCompletedStaysAsItIs",
                                .row = {DAILY_QUEST, 2, 3, LOCAL_MIDNIGHT - 5 * DAY},
                                .entry = {DAILY_QUEST, 2, 3, 0}},
                      DailyCase{.name = "WithoutCatalogNothingIsDaily",
                                .row = {DAILY_QUEST, 5, 3, LOCAL_MIDNIGHT - 600},
                                .with_catalog = false,
                                .entry = {DAILY_QUEST, 5, 3, 1}},
                      DailyCase{.name = "TimeLockCountsLocalDays",
                                .row = {PAYING_QUEST, 5, 3, LOCAL_MIDNIGHT - 2 * DAY - 600},
                                .entry = {PAYING_QUEST, 5, 3, 3}},
                      DailyCase{.name = "TimeLockStopsAt65535",
                                .row = {PAYING_QUEST, 5, 3, LOCAL_MIDNIGHT - 70000 * DAY},
                                .entry = {PAYING_QUEST, 5, 3, 65535}},
                      DailyCase{.name = "CompletionInTheFutureCountsZero",
                                .row = {PAYING_QUEST, 5, 3, LOCAL_MIDNIGHT + 9 * DAY},
                                .entry = {PAYING_QUEST, 5, 3, 0}},
                      DailyCase{.name = "TimeLocksOffShow65535",
                                .row = {PAYING_QUEST, 5, 3, LOCAL_MIDNIGHT - 600},
                                .time_locks = false,
                                .entry = {PAYING_QUEST, 5, 3, 65535}},
                      DailyCase{.name = "CompletedWithoutTimeShows65535",
                                .row = {PAYING_QUEST, 5, 3, std::nullopt},
                                .entry = {PAYING_QUEST, 5, 3, 65535}},
                      DailyCase{.name = "OpenQuestShowsZero",
                                .row = {PAYING_QUEST, 1, 9, std::nullopt},
                                .entry = {PAYING_QUEST, 1, 9, 0}}),
    [](const auto& c) { return c.param.name; });

struct DaysCase {
  std::string name{};
  friend void PrintTo(const DaysCase& c, std::ostream* os) { *os << c.name; }
  std::int64_t t0{};
  std::int64_t t1{};
  std::int64_t days{};
};

class LocalDays : public ::testing::TestWithParam<DaysCase> {};

// Inside the years 1 to 9999 the result is a difference of local dates; when either instant lies
// outside, it is the elapsed seconds divided by 86400 and cut towards zero.
TEST_P(LocalDays, CountsLocalDatesOrWholeDaysOutsideTheCalendar) {
  const clock::ManualClock local(START, OFFSET);
  EXPECT_EQ(quests::local_days_between(local, GetParam().t0, GetParam().t1), GetParam().days);
}

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
// Local time runs an hour ahead, so the last local second of 9999 comes 3600 seconds before the
// UTC one. The first local second of year 1 moves the same way.
constexpr std::int64_t LAST_LOCAL_SECOND = 253'402'300'799 - OFFSET;   // 9999-12-31 23:59:59
constexpr std::int64_t FIRST_LOCAL_SECOND = -62'135'596'800 - OFFSET;  // 0001-01-01 00:00:00

// The pairs at the calendar's edges differ by one second to pin down where the rule changes.
// PastYear9999 spans a midnight but only 1 second, so it gives 0, where dates would give 1. From
// MIN to MAX are 2^64 - 1 seconds, too many for a signed 64-bit difference, so the subtraction
// must not be done in that type. NearTheBottom exceeds it by just 6 seconds. The backward cases
// demand the same size with a minus sign, so the division may not round down.
INSTANTIATE_TEST_SUITE_P(
    Instants, LocalDays,
    ::testing::Values(
        DaysCase{"AcrossLocalMidnight", LOCAL_MIDNIGHT - 600, LOCAL_MIDNIGHT + 600, 1},
        DaysCase{"SameLocalDay", LOCAL_MIDNIGHT - 600, LOCAL_MIDNIGHT - 60, 0},
        DaysCase{"Backwards", LOCAL_MIDNIGHT + 600, LOCAL_MIDNIGHT - 600, -1},
        DaysCase{"SeventyThousandDays", LOCAL_MIDNIGHT, LOCAL_MIDNIGHT + 70000 * DAY, 70000},
        DaysCase{"LastDayOfTheCalendar", LAST_LOCAL_SECOND - DAY, LAST_LOCAL_SECOND, 1},
        // A second later the date is in year 10000: whole days of 86400 s count instead.
        DaysCase{"PastYear9999", LAST_LOCAL_SECOND, LAST_LOCAL_SECOND + 1, 0},
        DaysCase{"PastYear9999Far", LAST_LOCAL_SECOND - 1, LAST_LOCAL_SECOND + 2 * DAY, 2},
        DaysCase{"FirstDayOfTheCalendar", FIRST_LOCAL_SECOND, FIRST_LOCAL_SECOND + DAY, 1},
        DaysCase{"BeforeYear1", FIRST_LOCAL_SECOND - 1, FIRST_LOCAL_SECOND, 0},
        DaysCase{"BeforeYear1Backwards", FIRST_LOCAL_SECOND + DAY, FIRST_LOCAL_SECOND - DAY, -2},
        DaysCase{"FullRange", MIN, MAX, 213'503'982'334'601},
        DaysCase{"FullRangeBackwards", MAX, MIN, -213'503'982'334'601},
        DaysCase{"NearTheBottom", MIN + 5, 10, 106'751'991'167'300},
        DaysCase{"SameExtreme", MAX, MAX, 0}),
    [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace hollimar::world::testing
