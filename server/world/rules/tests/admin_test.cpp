/*
 * Runs the host's commands (kick, gifts of shillings and star coins, broadcast) against a world
 * with two riders in it, and compares the answer to the host with what the riders are sent.
 * Balances are checked twice, in the database and on the world's player, because a gift has to
 * change both when the rider is online. Sent messages and events pile up until take() and events()
 * empty them, so the tests drain them after their setup and between steps.
 */
#include "server/world/rules/admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/stable.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

namespace command = engine::admin_command;
using engine::AdminCommand;
using engine::HostActionResult;

// Expected answers are built in the command's own result type, so one comparison covers both
// success or failure and the text.
HostActionResult ok(std::string text) { return HostActionResult(std::move(text)); }
HostActionResult failed(std::string text) { return std::unexpected(std::move(text)); }

// Anna and Ben ride in sessions 1 and 2; Cleo has a rider but is offline; Dora has an account
// and no rider.
class AdminTest : public WorldTest {
 protected:
  AdminTest() {
    anna = make_rider("anna", "Anna", "Berg");
    ben = make_rider("ben", "Ben", "Moor");
    cleo = make_rider("cleo", "Cleo", "Hill");
    db::ensure_account(*db, "dora");
    enter(1, anna);
    enter(2, ben);
    // Drops the events and log lines of the two riders entering, so that a test sees only its own.
    events();
    logs.clear();
  }

  HostActionResult run(const AdminCommand& c) { return world->run_host_action(c); }

  // Reads the database afresh and never the world's copy, so a gift that reached only the world
  // would show up here.
  std::int32_t stored(const Rider& r, db::Currency currency) {
    const auto row = db::load_character(*db, r.account_id).value();
    return currency == db::Currency::money ? row.money : row.star_money;
  }
  // Sets both copies, so that a case starts from one agreed balance. The currency's enum value
  // doubles as the wallet number the world takes.
  void set_balance(const Rider& r, SessionId sid, db::Currency currency, std::int32_t value) {
    db::set_money(*db, r.character_id, currency, value);
    set_wallet(*world, sid, static_cast<std::uint32_t>(currency), value);
  }

  Rider anna, ben, cleo;
};

// Delivery 0 marks an ordinary message; the kick test meets delivery 2 where a session is ended.
Sent reliable(SessionId to, std::uint8_t id, std::vector<std::uint8_t> payload) {
  return Sent{0, id, to, std::move(payload)};
}

MATCHER_P(Is, want, "") {
  return arg.delivery == want.delivery && arg.id == want.id && arg.to == want.to &&
         arg.payload == want.payload;
}

TEST_F(AdminTest, KickTellsTheRiderThenTheOthersThenEndsItsSession) {
  // Read before the kick, because the player is gone from the world afterwards and the leave
  // messages carry this number.
  const std::uint16_t entity = world->player(1)->entity_id;
  const Rider dave = make_rider("dave", "Dave", "Lund");
  enter(3, dave);
  events();
  logs.clear();

  // Capitals reach the rider stored in lower case; a blank text gives the default one.
  EXPECT_EQ(run(command::Kick{"ANNA", " \t "}), ok("ANNA was disconnected"));

  const auto sent = take();
  // One text to Anna, one leave message each to Ben and Dave, and one record that ends Anna's
  // session.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(
      sent[0],
      Is(reliable(1, server_id::HOST_TEXT,
                  messages::encode(messages::HostKick{std::string(admin::DEFAULT_KICK_TEXT)}))));
  std::vector<SessionId> told;
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(sent[i].id, server_id::RIDER_LEFT);
    EXPECT_EQ(sent[i].payload, messages::encode(messages::RiderLeft{entity}));
    told.push_back(sent[i].to);
  }
  // The order among the remaining riders is left open; only the places of the text and of the
  // session's end are fixed.
  EXPECT_THAT(told, ::testing::UnorderedElementsAre(2u, 3u));
  // The end of the session has to come last, behind the text that tells the rider why.
  EXPECT_EQ(sent[3].delivery, 2);
  EXPECT_EQ(sent[3].to, 1u);

  EXPECT_EQ(world->player(1), nullptr);
  const auto left = events();
  ASSERT_EQ(left.size(), 1u);
  // The event carries the stored username, while the answer to the host repeats the capitals as
  // typed.
  EXPECT_EQ(std::get<engine::event::PlayerLeft>(left[0]).username, "anna");
  EXPECT_EQ(roster->snapshot().size(), 2u);
  const auto lines = logs.find({"hollimar_server::"});
  ASSERT_FALSE(lines.empty());
  // The log shows the command as it was given, with the blank text escaped and not yet replaced by
  // the default.
  EXPECT_NE(lines[0].find("INFO hollimar_server::admin: host action command=Kick { username: "
                          "\"ANNA\", message: \" \\t \" }"),
            std::string::npos)
      << lines[0];

  // The host's text is trimmed.
  EXPECT_EQ(run(command::Kick{"ben", "  see you tomorrow \n"}), ok("ben was disconnected"));
  EXPECT_THAT(take().front(),
              Is(reliable(2, server_id::HOST_TEXT,
                          messages::encode(messages::HostKick{"see you tomorrow"}))));
}

TEST_F(AdminTest, KickOfARiderNotInTheWorldChangesNothing) {
  login(3, cleo);  // logged in, not spawned yet
  take();
  // Names are matched without trimming, so "anna " finds nobody although Anna is online, and the
  // empty name gives the answer " is not online".
  for (const std::string name : {"cleo", "nobody", "anna ", ""}) {
    EXPECT_EQ(run(command::Kick{name, "bye"}), failed(name + " is not online"));
    EXPECT_TRUE(take().empty()) << name;
  }
  // The session that has logged in but not spawned counts as a player too, and its refused kick
  // must not remove it.
  EXPECT_EQ(world->players.size(), 3u);
  EXPECT_TRUE(events().empty());
}

struct MoneyCase {
  std::int32_t amount;
  std::int32_t balance;  // after the gift, from 50
  std::string note;
};

TEST_F(AdminTest, ShillingsAreStoredMirroredAndNotedByTheAmountsSign) {
  // Balances stay between 0 and 2000000000: 50 - 100 stops at 0, and 50 + 2147483647, which would
  // not fit in 32 bits, stops at the upper bound. The note names the amount asked for, not the
  // part that was credited.
  const MoneyCase cases[] = {
      {-100, 0, "Your wallet will show 0 shillings the next time you ride in."},
      {0, 50, "The host sent you 0 shillings! Your wallet shows 50 the next time you ride in."},
      {25, 75, "The host sent you 25 shillings! Your wallet shows 75 the next time you ride in."},
      {2'147'483'647, 2'000'000'000,
       "The host sent you 2147483647 shillings! Your wallet shows 2000000000 the next time you "
       "ride in."},
  };
  for (const MoneyCase& c : cases) {
    // Starts each case from 50 again, so results do not add up from one case to the next.
    set_balance(anna, 1, db::Currency::money, 50);
    EXPECT_EQ(run(command::GiveMoney{"Anna", c.amount}),
              ok("Anna now has " + std::to_string(c.balance) + " shillings"));
    EXPECT_THAT(take(),
                ::testing::ElementsAre(Is(reliable(
                    1, server_id::HOST_TEXT, messages::encode(messages::HostMessage{c.note})))));
    EXPECT_EQ(stored(anna, db::Currency::money), c.balance) << c.amount;
    EXPECT_EQ(world->player(1)->character.money, c.balance) << c.amount;
    EXPECT_EQ(world->player(1)->character.star_money, 0);
  }
}

struct StarCoinCase {
  std::int32_t amount;
  std::int32_t balance;  // after the gift, from 10
  bool gift_message;     // 141 before 44
};

TEST_F(AdminTest, StarCoinsSendTheGiftOnlyWhenAboveZeroAndAlwaysTheBalance) {
  // From 10, a gift of 5 gives 15 and sends both messages; 0 and -30 send the balance alone, the
  // latter stopping at 0.
  const StarCoinCase cases[] = {{0, 10, false}, {5, 15, true}, {-30, 0, false}};
  for (const StarCoinCase& c : cases) {
    set_balance(ben, 2, db::Currency::star_money, 10);
    EXPECT_EQ(run(command::GiveStarCoins{"ben", c.amount}),
              ok("ben now has " + std::to_string(c.balance) + " star coins"));
    std::vector<Sent> want;
    if (c.gift_message) {
      want.push_back(reliable(2, server_id::HOST_STAR_COINS,
                              stream::u32_bytes({static_cast<std::uint32_t>(c.amount)})));
    }
    want.push_back(reliable(2, server_id::STAR_COINS_AFTER_CHARGE,
                            stream::u32_bytes({0, static_cast<std::uint32_t>(c.balance)})));
    const auto sent = take();
    // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
    ASSERT_EQ(sent.size(), want.size()) << c.amount;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_THAT(sent[i], Is(want[i]));
    EXPECT_EQ(stored(ben, db::Currency::star_money), c.balance);
    EXPECT_EQ(world->player(2)->character.star_money, c.balance);
  }
}

TEST_F(AdminTest, GiftsToOfflineRidersAreOnlyStored) {
  EXPECT_EQ(run(command::GiveStarCoins{"CLEO", 7}), ok("CLEO now has 7 star coins"));
  // A new rider has 500 shillings and no star coins, hence 480 here and 7 above.
  EXPECT_EQ(run(command::GiveMoney{"cleo", -20}), ok("cleo now has 480 shillings"));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(stored(cleo, db::Currency::star_money), 7);
  EXPECT_EQ(stored(cleo, db::Currency::money), 480);
  EXPECT_EQ(world->player(1)->character.money, 500);  // nobody else's wallet moved
}

TEST_F(AdminTest, GiftsToRidersThatCannotBeFoundFailWithTheirReason) {
  EXPECT_EQ(run(command::GiveMoney{"nobody", 5}), failed("there is no rider called nobody"));
  EXPECT_EQ(run(command::GiveStarCoins{"Dora", 5}), failed("Dora has not created a character yet"));
  // Has to stay at the end: without the table no later gift in this test could find a rider. The
  // database's own error text must reach the host.
  db->locked([](sqlite::Connection& c) { c.execute("DROP TABLE characters"); });
  const HostActionResult broken = run(command::GiveMoney{"anna", 5});
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), ::testing::HasSubstr("no such table: characters"));
  EXPECT_TRUE(take().empty());
}

TEST_F(AdminTest, BroadcastsReachEveryRiderInTheWorldAsMessageAndBanner) {
  login(3, cleo);  // logged in, not spawned: not reached
  take();
  // Control characters go from inside the text as well as from its ends, while the space between
  // the words stays.
  EXPECT_EQ(run(command::Broadcast{"  \x01Races at\x7f noon!\n "}),
            ok("message shown to 2 rider(s)"));
  const auto sent = take();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<SessionId> reached;
  // Each rider's two messages stand next to each other, text before banner, so the loop steps by
  // two; which rider comes first is left open.
  for (std::size_t i = 0; i < sent.size(); i += 2) {
    EXPECT_THAT(sent[i], Is(reliable(sent[i].to, server_id::HOST_TEXT,
                                     messages::encode(messages::HostMessage{"Races at noon!"}))));
    EXPECT_THAT(sent[i + 1],
                Is(reliable(sent[i].to, server_id::HOST_TEXT,
                            messages::encode(messages::HostBanner{"Races at noon!"}))));
    reached.push_back(sent[i].to);
  }
  EXPECT_THAT(reached, ::testing::UnorderedElementsAre(1u, 2u));

  // A long text is cut to the chat line's length.
  EXPECT_EQ(run(command::Broadcast{std::string(400, 'x')}), ok("message shown to 2 rider(s)"));
  EXPECT_EQ(take()[0].payload, messages::encode(messages::HostMessage{std::string(300, 'x')}));
}

TEST_F(AdminTest, BroadcastsOfNothingFailAndToNobodySucceed) {
  // Texts made only of spaces and control characters count as empty, including the two-byte UTF-8
  // control character U+0085.
  for (const std::string blank : {"", "   ", "\x01\x02\x1b", " \x7f \xc2\x85 "}) {
    EXPECT_EQ(run(command::Broadcast{blank}), failed("the message is empty"));
  }
  EXPECT_TRUE(take().empty());

  // With both riders gone, the broadcast still succeeds and reports 0; only an empty text is a
  // failure.
  session_ended(*world, 1);
  session_ended(*world, 2);
  take();
  EXPECT_EQ(run(command::Broadcast{"anyone?"}), ok("message shown to 0 rider(s)"));
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace hollimar::world::testing
