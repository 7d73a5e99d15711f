// Progress reports: achievements (message 61), visited locations (69) and their stars (72),
// transports (74), the home location (132) and the star-coin balance (178).
#include <gtest/gtest.h>

#include <functional>

#include "server/world/rules/tests/quest_world.hpp"

namespace hollimar::world::testing {
namespace {

// Runs each case through the same steps: spawn a rider with 42 star coins, let the case alter the
// database, send its messages as u32 values, then compare the replies, one stored integer and one
// log line. The spawn drains its own messages, so only answers to the case's messages are
// compared. The cases that make the store fail pin down a difference between the rules:
// achievements and visits are answered only once stored, while stars and the home location are
// confirmed even when saving fails.
struct Incoming {
  std::uint8_t id{};
  std::vector<std::uint32_t> body{};
};

// Each member has a default, so a case names only what it needs. Designated initializers must
// follow the order of declaration, so moving a member here breaks the cases below.
struct ProgressCase {
  std::string name{};
  // GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
  friend void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }
  std::vector<Incoming> messages{};
  // Does nothing by default, so the test can call it without asking whether it is set.
  std::function<void(QuestWorldTest&)> before = [](QuestWorldTest&) {};
  std::vector<Reply> replies{};
  std::string check{};  // a query of one integer (?1 the rider), empty for none
  // Ignored while check is empty. A query that matches no row reads as -1, which keeps a missing
  // row apart from a stored 0.
  std::int64_t checked = 0;
  std::vector<std::string> log{};  // parts of one logged line
};

// The cases' lambdas are written outside the class and take the fixture as a QuestWorldTest, so
// they reach only its public members, such as sql.
class Progress : public QuestWorldTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(Progress, StoresAndAnswers) {
  const ProgressCase& c = GetParam();
  // The 42 comes back in the home location and balance replies, and the transport case reads it
  // from the store to show that nothing was charged.
  start({}, 42);
  // Runs after the spawn, so that a dropped table or a trigger meets only the messages below and
  // not the loading of the rider.
  c.before(*this);
  // All messages go out before the replies are taken, so a case lists the answers to all of them
  // as one ordered sequence.
  for (const Incoming& m : c.messages) send_u32s(m.id, m.body);
  EXPECT_EQ(replies(take()), c.replies);
  // The cases that drop a table leave the query empty, as there is nothing left to read.
  if (!c.check.empty()) {
    EXPECT_EQ(read(c.check), c.checked);
  }
  // The search also covers lines logged by the spawn, so the parts must be specific to the case.
  // On failure the whole log is printed.
  EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
}

// The name is joined into the statement because SQL parameters can stand for values but not for
// tables.
void drop(QuestWorldTest& w, const char* table) { w.sql(std::string("DROP TABLE ") + table); }

constexpr std::uint8_t ACHIEVEMENT = client_id::ACHIEVEMENT_PROGRESS;
constexpr std::uint8_t VISITED = client_id::LOCATION_VISITED;
constexpr std::uint8_t STARS = client_id::LOCATION_STARS;
constexpr std::uint8_t HOME = client_id::HOME_LOCATION;
// Packs two columns into the one integer that read returns: 12 visits with mask 3 give 12 * 1000 +
// 3 = 12003. The two stay apart only while the mask is below 1000, so cases with larger masks
// cannot use it.
constexpr const char* VISITS_AND_MASK =
    "SELECT visits * 1000 + star_mask FROM locations WHERE character_id = ?1 AND location_id = 9";

// An id above 65535 drops the whole report without a reply, while an amount above it is cut to
// 65535 and stored. Visits add up before the cut: 40000 + 40000 = 80000 is stored as 65535, and
// with no stars the packed query reads 65535000. Stars for an unknown location create it with one
// visit, hence 1 * 1000 + 5 = 1005. The function at the end turns each name into part of a test
// name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reports, Progress,
    ::testing::Values(
        ProgressCase{.name = "AchievementAbove65535IsDroppedSilently",
                     .messages = {{ACHIEVEMENT, {70000, 5}}},
                     .check = "SELECT COUNT(*) FROM achievements WHERE character_id = ?1",
                     .checked = 0},
        // Extra bytes after the body are not read.
        ProgressCase{.name = "AchievementAmountIsCapped",
                     .messages = {{ACHIEVEMENT, {3, 100000, 77}}},
                     .replies = {{server_id::ACHIEVEMENT_REPLY, {3, 65535}}},
                     .check = "SELECT progress FROM achievements WHERE character_id = ?1",
                     .checked = 65535},
        ProgressCase{.name = "AchievementNotStoredIsNotAnswered",
                     .messages = {{ACHIEVEMENT, {3, 1}}},
                     .before = [](QuestWorldTest& w) { drop(w, "achievements"); },
                     .log = {"WARN hollimar_server::progress: saving achievement failed: no such "
                             "table: achievements sid=1"}},
        ProgressCase{.name = "VisitsAddUpTo65535",
                     .messages = {{VISITED, {9, 40000}}, {VISITED, {9, 40000}}},
                     .replies = {{server_id::LOCATION_VISITED_REPLY, {9, 40000}},
                                 {server_id::LOCATION_VISITED_REPLY, {9, 65535}}},
                     .check = VISITS_AND_MASK,
                     .checked = 65535000,
                     .log = {"INFO hollimar_server::progress: location discovered sid=1 "
                             "location=9 visits=65535"}},
        ProgressCase{.name = "VisitAbove65535IsDroppedSilently",
                     .messages = {{VISITED, {65536, 1}}},
                     .check = "SELECT COUNT(*) FROM locations WHERE character_id = ?1",
                     .checked = 0},
        ProgressCase{.name = "VisitNotStoredIsNotAnswered",
                     .messages = {{VISITED, {9, 1}}},
                     .before = [](QuestWorldTest& w) { drop(w, "locations"); },
                     .log = {"saving location failed: no such table: locations"}},
        ProgressCase{.name = "StarsOfANewLocationCountOneVisit",
                     .messages = {{STARS, {9, 5}}},
                     .replies = {{server_id::LOCATION_STARS_REPLY, {9, 5}}},
                     .check = VISITS_AND_MASK,
                     .checked = 1005},
        ProgressCase{.name = "StarsKeepTheVisits",
                     .messages = {{VISITED, {9, 12}}, {STARS, {9, 3}}},
                     .replies = {{server_id::LOCATION_VISITED_REPLY, {9, 12}},
                                 {server_id::LOCATION_STARS_REPLY, {9, 3}}},
                     .check = VISITS_AND_MASK,
                     .checked = 12003},
        ProgressCase{.name = "StarsAbove65535AreDroppedSilently",
                     .messages = {{STARS, {70000, 1}}},
                     .check = "SELECT COUNT(*) FROM locations WHERE character_id = ?1",
                     .checked = 0},
        ProgressCase{.name = "StarsNotStoredAreStillConfirmed",
                     .messages = {{STARS, {9, 0xFFFFFFFF}}},
                     .before = [](QuestWorldTest& w) { drop(w, "locations"); },
                     .replies = {{server_id::LOCATION_STARS_REPLY, {9, 0xFFFFFFFF}}},
                     .log = {"WARN hollimar_server::progress: saving stars failed: no such "
                             "table: locations sid=1"}},
        ProgressCase{.name = "TransportIsEchoedUnchanged",
                     .messages = {{client_id::TRANSPORT, {1, 70000, 0xFFFFFFFF}}},
                     .replies = {{server_id::TRANSPORT_REPLY, {1, 70000, 0xFFFFFFFF}}},
                     .check = "SELECT star_money FROM characters WHERE id = ?1",
                     .checked = 42,
                     .log = {"INFO hollimar_server::progress: transport sid=1 from=1 to=70000 "
                             "currency=4294967295"}},
        ProgressCase{.name = "HomeLocationTakesAnyValue",
                     .messages = {{HOME, {123456}}},
                     .replies = {{server_id::HOME_LOCATION_REPLY, {123456, 42}}},
                     .check = "SELECT home_location FROM characters WHERE id = ?1",
                     .checked = 123456},
        ProgressCase{.name = "HomeLocationNotStoredIsStillConfirmed",
                     .messages = {{HOME, {8}}},
                     .before =
                         [](QuestWorldTest& w) {
                           // A trigger makes just this update fail, since the characters table has
                           // to survive for the check that home_location is still 0. The text
                           // given to RAISE is the error message that the expected log line ends
                           // with, before the session id.
                           w.sql(
                               "CREATE TRIGGER no_move BEFORE UPDATE OF home_location ON "
                               "characters BEGIN SELECT RAISE(ABORT, 'stay put'); END");
                         },
                     .replies = {{server_id::HOME_LOCATION_REPLY, {8, 42}}},
                     .check = "SELECT home_location FROM characters WHERE id = ?1",
                     .checked = 0,
                     .log = {"WARN hollimar_server::progress: saving home location failed: stay "
                             "put sid=1"}},
        ProgressCase{.name = "BalanceAnswersWhateverTheBody",
                     .messages = {{client_id::STAR_COIN_BALANCE, {}},
                                  {client_id::STAR_COIN_BALANCE, {1, 2, 3}}},
                     .replies = {{server_id::STAR_COIN_BALANCE, {0, 42}},
                                 {server_id::STAR_COIN_BALANCE, {0, 42}}}}),
    [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace hollimar::world::testing
