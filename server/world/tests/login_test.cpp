/*
 * Drives logins and session ends through the world and checks the messages sent, the events, the
 * log, the player table and the roster after each. An accepted login answers 0 and creates a
 * player who holds an entity id but is not in the world until the spawn; a refused one answers a
 * code, announces the reason and leaves no player. The later tests cover a login that replaces an
 * older session and the release of entity ids when a session ends. take() and events() are called
 * between steps so that each check sees only what the last step produced.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/address_text.hpp"
#include "base/log_budget.hpp"
#include "server/db/accounts.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using namespace std::chrono_literals;

// Checks on the way that the message is a login result sent with delivery 0, so each caller gets
// both checks along with the code.
std::uint32_t login_code(const Sent& s) {
  EXPECT_EQ(s.id, server_id::LOGIN_RESULT);
  EXPECT_EQ(s.delivery, 0);
  Body b(s.payload);
  return b.u32();
}

TEST_F(WorldTest, AcceptedLoginAnswersZeroAndWaitsForTheSpawn) {
  const Rider anna = make_rider("Anna", "Anna", "Berg");
  login(7, anna);
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, 7u);
  EXPECT_EQ(login_code(sent[0]), 0u);
  EXPECT_TRUE(logs.has(
      {"INFO", "hollimar_server::world: login accepted", "sid=7", "entity_id=1", "user=\"Anna\""}));
  // The player exists as soon as the login is accepted; only in_world keeps her out of lookups,
  // counts and the roster until a tick spawns her.
  const Player* p = world->player(7);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->in_world);
  EXPECT_EQ(p->horse.id, anna.horse_id);
  EXPECT_EQ(p->original_horse_name, "Blaze");
  // Not yet in the world: invisible to lookups and counts; no event at login.
  EXPECT_FALSE(player_name(*world, 7));
  EXPECT_FALSE(find_session_by_user_name(*world, "Anna"));
  EXPECT_EQ(count_players_in_world(*world), 0u);
  EXPECT_TRUE(events().empty());
}

// A login acts for its rider only once its ticket is accepted: logins refused for a forged
// ticket are the sender's to pay for, their events too, and spend nothing of the rider they
// name, whose own login is then written whole.
TEST_F(WorldTest, RefusedLoginsNamingARiderSpendNothingOfHers) {
  // A small rider budget, 300 at once and 1 per second after that, so that anything charged to
  // Anna by mistake has a limit to run into.
  log::Budgets::Settings tight;
  tight.rider = {.per_second = 1, .at_once = 300};
  log::Budgets::process().reset(tight);
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const log::Party sender = text::address_party("203.0.113.5:4000");
  {
    // Holds for the enclosing block only. It must end before Anna's own login below, or that login
    // would run in the sender's name as well.
    const log::ActingFor from(sender);  // as the engine names a datagram's sender
    for (int i = 0; i < 5; ++i) {
      send(2, client_id::LOGIN, messages::encode_login("anna", 0, "forged ticket"));
    }
  }
  EXPECT_EQ(logs.count({"login rejected: unknown user or invalid ticket", "sid=2"}), 5u);
  const auto refusals = events();
  ASSERT_EQ(refusals.size(), 5u);
  for (const auto& e : refusals) EXPECT_EQ(engine::log_party(e), sender);
  login(3, anna);
  EXPECT_TRUE(logs.has({"login accepted", "sid=3"}));
  // Has the budgets write their counts now; the next check then finds no line that names Anna's
  // budget.
  log::tell_budget_counts();
  EXPECT_FALSE(logs.has({"rider \"anna\""})) << logs.text();
}

// What is wrong with the login in each case; the test body turns the value into database rows and
// a login message.
enum class Setup { unknown_user, bad_ticket, other_ticket, wrong_user_id, no_character, island };

struct RefusalCase {
  Setup setup;
  std::uint32_t code;
  std::string reason;
};

// GoogleTest finds this by argument-dependent lookup and shows the reason as the parameter in its
// output, where it would otherwise print the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.reason; }

class LoginRefusal : public WorldTest, public ::testing::WithParamInterface<RefusalCase> {};

// Both riders are made for every case, because some bodies mix the name of one with the ticket or
// account id of the other.
TEST_P(LoginRefusal, AnswersTheCodeLogsAndAnnounces) {
  const RefusalCase& c = GetParam();
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  std::vector<std::uint8_t> body;
  switch (c.setup) {
    case Setup::unknown_user:
      body = messages::encode_login("nobody", 0, anna.ticket);
      break;
    case Setup::bad_ticket:
      body = messages::encode_login("anna", anna.account_id, "not-a-ticket");
      break;
    // The ticket itself is genuine but was issued to Ben, so a check that only asked whether the
    // ticket exists would let this through.
    case Setup::other_ticket:
      body = messages::encode_login("anna", anna.account_id, ben.ticket);
      break;
    // Name and ticket belong together here and only the id is wrong, which is why this case has a
    // reason of its own.
    case Setup::wrong_user_id:
      body = messages::encode_login("anna", ben.account_id, anna.ticket);
      break;
    // The account and its ticket are good, so the login gets past the ticket check and fails only
    // for want of a character.
    case Setup::no_character: {
      const auto acc = db::ensure_account(*db, "carl");
      body = messages::encode_login("carl", acc.id,
                                    db::issue_token(*db, db::TokenKind::ticket, acc.id, 60));
      break;
    }
    // Anna has a character, but her first horse is moved to the island and the second is added
    // there too, so none is left to be the active horse. That stays true after the refusal, which
    // is why the last login of this test uses Ben in this case.
    case Setup::island:
      db->locked([&](sqlite::Connection& conn) {
        conn.execute("UPDATE horses SET at_island = 1, is_main = 0 WHERE character_id = ?1",
                     anna.character_id);
      });
      add_horse(anna, "Far Away", 0, true);
      body = messages::encode_login("anna", anna.account_id, anna.ticket);
      break;
  }
  send(3, client_id::LOGIN, body);
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(login_code(sent[0]), c.code);
  EXPECT_TRUE(
      logs.has({"WARN", "login rejected: " + c.reason, "sid=3", "code=" + std::to_string(c.code)}));
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(engine::to_json(ev[0]), R"({"type":"login_rejected","reason":")" + c.reason + "\"}");
  EXPECT_EQ(world->player(3), nullptr);

  // The session stays usable: a good login afterwards is handled afresh.
  login(3, c.setup == Setup::island ? ben : anna);
  // If the refusal had left a player on session 3, this login would be ignored as a duplicate,
  // nothing would be sent, and at(0) would throw.
  EXPECT_EQ(login_code(take().at(0)), 0u);
}

// Code 1 stands for a failed identity check, code 3 for an account with nobody to play. An unknown
// user, a made-up ticket and another account's ticket share one reason, so neither the answer nor
// the log tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Reasons, LoginRefusal,
    ::testing::Values(
        RefusalCase{Setup::unknown_user, 1, "unknown user or invalid ticket"},
        RefusalCase{Setup::bad_ticket, 1, "unknown user or invalid ticket"},
        RefusalCase{Setup::other_ticket, 1, "unknown user or invalid ticket"},
        RefusalCase{Setup::wrong_user_id, 1, "user id does not match the account"},
        RefusalCase{Setup::no_character, 3,
                    "account has no character yet (create one in the game's setup screen)"},
        RefusalCase{Setup::island, 3,
                    "account has no character yet (create one in the game's setup screen)"}));

// Anna is already playing on session 1, so an accepted login on session 2 would replace that
// session. The failed read must therefore refuse the login before the older session is touched: no
// notice, no player_left event, and session 1 still in the world.
TEST_F(WorldTest, DatabaseErrorRefusesWithCodeOneAndLeavesThePlayingSessionAlone) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  enter(1, anna);
  (void)events();
  // Renaming the table makes the login's read of the horses fail with a real database error. It is
  // renamed back right after the login, before the results are checked.
  const auto move_horses = [&](std::string_view from, std::string_view to) {
    db->locked([&](sqlite::Connection& c) {
      c.execute(fmt::format("ALTER TABLE {} RENAME TO {}", from, to));
    });
  };
  move_horses("horses", "horses_away");
  login(2, anna);
  move_horses("horses_away", "horses");

  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);  // nothing for the older session
  EXPECT_EQ(sent[0].to, 2u);
  EXPECT_EQ(login_code(sent[0]), 1u);
  EXPECT_TRUE(logs.has({"WARN", "login rejected: database error: ", "horses", "sid=2", "code=1"}));
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(engine::to_json(ev[0]).find(R"("reason":"database error: )"), std::string::npos);
  EXPECT_EQ(world->player(2), nullptr);
  ASSERT_NE(world->player(1), nullptr);
  EXPECT_TRUE(world->player(1)->in_world);
}

// An id of 0 in the message skips the comparison with the account, while a wrong id that is not 0
// is refused. The player carries the account's spelling, "Anna", not the "aNNA" that was typed.
TEST_F(WorldTest, UserIdZeroAndOtherLetterCaseAreAccepted) {
  const Rider anna = make_rider("Anna", "Anna", "Berg");
  send(1, client_id::LOGIN, messages::encode_login("aNNA", 0, anna.ticket));
  EXPECT_EQ(login_code(take().at(0)), 0u);
  EXPECT_EQ(world->player(1)->user_name, "Anna");
}

// Anna gets in with an empty ticket, while "ghost", who has no account, is still refused with code
// 1 and the usual reason.
TEST_F(WorldTest, OpenLoginsSkipTheTicketButNotTheAccount) {
  server::GameConfig config;
  config.open_logins = true;
  EXPECT_FALSE(logs.has({"open logins"}));  // the fixture's world has them off
  logs.clear();
  // The world is built anew because the warning is written as it starts; the log is cleared first
  // so that the line found belongs to this world.
  make_world(config);
  EXPECT_TRUE(logs.has({"WARN", "hollimar_server::world", "open logins"}));
  const Rider anna = make_rider("anna", "Anna", "Berg");
  send(1, client_id::LOGIN, messages::encode_login("anna", anna.account_id, ""));
  EXPECT_EQ(login_code(take().at(0)), 0u);
  send(2, client_id::LOGIN, messages::encode_login("ghost", 0, ""));
  EXPECT_EQ(login_code(take().at(0)), 1u);
  EXPECT_TRUE(logs.has({"login rejected: unknown user or invalid ticket", "sid=2"}));
}

// Two lookups with different rules: the active horse may not be on the island, but the original
// name is still read from the first horse, which is there.
TEST_F(WorldTest, ActiveHorseSkipsTheIslandAndOriginalNameComesFromTheOriginalHorse) {
  const Rider anna = make_rider("anna", "Anna", "Berg", "First");
  // The first horse goes to the island; a stalled horse becomes the active one.
  db->locked([&](sqlite::Connection& conn) {
    conn.execute("UPDATE horses SET at_island = 1, is_main = 0 WHERE id = ?1", anna.horse_id);
  });
  const std::uint32_t stalled = add_horse(anna, "Second", 2, false);
  login(1, anna);
  ASSERT_NE(world->player(1), nullptr);
  EXPECT_EQ(world->player(1)->horse.id, stalled);
  EXPECT_EQ(world->player(1)->original_horse_name, "First");
}

// A repeat on the same session is not a login from elsewhere: no notice, no player_left event and
// not even a result code, unlike the replacement tests below.
TEST_F(WorldTest, SecondLoginOnTheSameSessionIsIgnored) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  login(1, anna);
  take();
  (void)events();
  login(1, anna);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logs.has({"DEBUG", "duplicate login on an authenticated session ignored", "sid=1"}));
}

// A body that cannot be decoded gets no answer at all, whereas a readable login that is refused
// gets a code.
TEST_F(WorldTest, MalformedLoginIsLoggedAndDropped) {
  send(1, client_id::LOGIN, {});
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logs.has(
      {"WARN", "malformed login message: payload ended early at byte 0 (needed 4 more)", "sid=1"}));
}

// The order matters to the clients: the old window has to get its notice before its session is
// ended, and the new one is answered last, once the old session is gone.
TEST_F(WorldTest, LoginElsewhereReplacesTheOlderSessionInOrder) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(1, anna);
  enter(2, ben);
  (void)events();
  ASSERT_EQ(world->player(1)->entity_id, 1);

  login(3, anna);
  const auto sent = take();
  ASSERT_EQ(sent.size(), 4u);
  // The notice to the old session, then the rider-left message to the others, then the old
  // session's end, then the answer to the new one.
  EXPECT_EQ(sent[0].to, 1u);
  EXPECT_EQ(sent[0].id, server_id::NOTICE);
  EXPECT_EQ(sent[0].delivery, 0);
  Body notice(sent[0].payload);
  EXPECT_EQ(notice.u32(), 3u);
  EXPECT_EQ(notice.text(), "Logged in from another game window.");
  EXPECT_EQ(sent[1].to, 2u);
  EXPECT_EQ(sent[1].id, server_id::RIDER_LEFT);
  // The entity id as two bytes, low byte first: 1, 0 is rider 1.
  EXPECT_EQ(sent[1].payload, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(sent[2].to, 1u);
  EXPECT_EQ(sent[2].delivery, 2);
  EXPECT_EQ(sent[3].to, 3u);
  EXPECT_EQ(login_code(sent[3]), 0u);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(engine::to_json(ev[0]), R"({"type":"player_left","username":"anna"})");
  EXPECT_TRUE(logs.has({"INFO", "replacing older session of anna", "old=1"}));
  EXPECT_EQ(world->player(1), nullptr);
  // Ben holds 2, so the new session gets 1 only because the old one gave it back before a number
  // was chosen. Anna is missing from the roster below, since her new session has not spawned yet.
  EXPECT_EQ(world->player(3)->entity_id, 1);  // the old number comes back
  ASSERT_EQ(roster->snapshot().size(), 1u);
  EXPECT_EQ(roster->snapshot()[0].user_name, "ben");
}

// Ben is the one spawned rider here, so a rider-left message, if one were sent, would go to him.
// The roster stays as it was, because Anna was not on it before and is not yet on it after.
TEST_F(WorldTest, LoginReplacesAnOlderSessionThatHasNotSpawnedYet) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(2, ben);
  const auto roster_before = roster->snapshot();
  login(1, anna);
  take();
  (void)events();

  login(3, anna);
  const auto sent = take();
  // No rider-left message: the older session never entered the world.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].to, 1u);
  EXPECT_EQ(sent[0].id, server_id::NOTICE);
  EXPECT_EQ(sent[1].to, 1u);
  EXPECT_EQ(sent[1].delivery, 2);
  EXPECT_EQ(sent[2].to, 3u);
  EXPECT_EQ(login_code(sent[2]), 0u);
  ASSERT_EQ(events().size(), 1u);             // player_left
  EXPECT_EQ(world->player(3)->entity_id, 2);  // ben holds 1; the older session gave 2 back
  EXPECT_FALSE(world->player(3)->in_world);
  EXPECT_EQ(roster->snapshot(), roster_before);
}

// Numbers are given at login, without waiting for a spawn. Sessions 1 to 3 take 1, 2 and 3; once 2
// is free, session 4 gets 2 and session 5 finds 1 to 3 taken and gets 4. Counting on from the
// highest would have given 4 and 5.
TEST_F(WorldTest, EntityIdIsTheSmallestFreeNumber) {
  const Rider a = make_rider("a", "A", "One");
  const Rider b = make_rider("b", "B", "Two");
  const Rider c = make_rider("c", "C", "Three");
  const Rider d = make_rider("d", "D", "Four");
  const Rider e = make_rider("e", "E", "Five");
  login(1, a);
  login(2, b);
  login(3, c);
  session_ended(*world, 2);  // frees 2; 1 and 3 stay taken
  login(4, d);
  login(5, e);
  EXPECT_EQ(world->player(4)->entity_id, 2);
  EXPECT_EQ(world->player(5)->entity_id, 4);
}

TEST_F(WorldTest, SessionEndBeforeSpawnAnnouncesButTellsNoRider) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(1, ben);
  const auto roster_before = roster->snapshot();
  login(2, anna);
  take();
  (void)events();
  // Only the clock moves. Without a tick Anna does not spawn, however long her delay has run out,
  // and the minutes in the log still count this time.
  advance(3min);
  session_ended(*world, 2);
  EXPECT_TRUE(take().empty());
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(engine::to_json(ev[0]), R"({"type":"player_left","username":"anna"})");
  EXPECT_TRUE(logs.has({"INFO", "player left", "sid=2", "user=\"anna\"", "minutes=3"}));
  EXPECT_EQ(roster->snapshot(), roster_before);
}

// Each remaining rider gets one message with the number of the one who left, here 2. The order of
// the two receivers is left open, so the test only asks that they differ.
TEST_F(WorldTest, SessionEndOfASpawnedRiderTellsTheOthers) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  const Rider cleo = make_rider("cleo", "Cleo", "Hill");
  enter(1, anna);
  enter(2, ben);
  enter(3, cleo);
  session_ended(*world, 2);
  auto sent = take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.id, server_id::RIDER_LEFT);
    EXPECT_EQ(s.delivery, 0);
    EXPECT_EQ(s.payload, (std::vector<std::uint8_t>{2, 0}));
  }
  EXPECT_NE(sent[0].to, sent[1].to);
  EXPECT_EQ(roster->snapshot().size(), 2u);
  EXPECT_EQ(count_players_in_world(*world), 2u);
}

// Session 42 never logged in, as with a connection that closes before its login. The log is
// cleared first so that the count covers this call alone.
TEST_F(WorldTest, SessionEndWithoutAPlayerDoesNothing) {
  logs.clear();
  session_ended(*world, 42);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(logs.count({"hollimar_server::world"}), 0u);
}

}  // namespace
}  // namespace hollimar::world::testing
