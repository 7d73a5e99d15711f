// Position saves while another connection holds the database: nothing a rider did is lost,
// the retry never waits for the database, and an older place never overwrites a newer one.
#include <gtest/gtest.h>

#include "server/db/characters.hpp"
#include "tests/support/server/db/exclusive_hold.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using namespace std::chrono_literals;
using db::testing::ExclusiveHold;

class SavesTest : public WorldTest {
 protected:
  SavesTest() {
    // The first refused save waits out the busy time-out; a short one keeps the tests quick.
    db = db::open(file(), nullptr, 100ms);
    make_world({});
  }

  std::filesystem::path file() const { return dir.path() / "hollimar.sqlite3"; }

  // A movement with a motion pose: the rider's stored x is one more than the horse's.
  void move(SessionId sid, float x) {
    send(sid, client_id::MOVEMENT, movement_body(movement(x, 0, 0, 0, 0)));
  }
  // The stored x of the rider's and of its horse's position.
  std::pair<float, float> stored_x(const Rider& r) {
    return {db::load_character(*db, r.account_id)->pose.value().pos[0],
            db::load_horse(*db, r.horse_id)->pose.value().pos[0]};
  }
  // One retry pass is due each second.
  void next_second() {
    advance(1s);
    tick();
  }
};

TEST_F(SavesTest, PlacesChangedDuringTheLockAreStoredAfterItForRidersInTheWorldAndGone) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(1, anna);
  enter(2, ben);
  ExclusiveHold hold(file());
  move(1, 10);
  move(2, 20);
  save_progress(*world, 1, clock->now());  // anna's autosave waits once and fails
  EXPECT_TRUE(world->player(1)->unsaved);
  session_ended(*world, 2);  // ben leaves; his save joins the retry without a wait
  ASSERT_EQ(world->pending_saves.size(), 1u);
  EXPECT_EQ(world->pending_saves[0].user_name, "ben");
  move(1, 30);  // anna rides on
  for (int i = 0; i < 3; ++i) next_second();
  // Once for each rider whose save was refused (anna's at once, ben's at the first pass), not
  // at every pass.
  EXPECT_EQ(logs.count({"WARN", "saving progress failed: database is locked"}), 2u);

  hold.release();
  next_second();
  EXPECT_EQ(stored_x(anna), std::pair(31.0f, 30.0f));  // her newest place
  EXPECT_EQ(stored_x(ben), std::pair(21.0f, 20.0f));
  EXPECT_TRUE(world->pending_saves.empty());
  EXPECT_FALSE(world->player(1)->unsaved);
  EXPECT_FALSE(world->save_retry_at);
  EXPECT_EQ(logs.count({"INFO", "progress saved again", "sid=1", "user=\"anna\""}), 1u);
}

enum class Return { after_the_lock, during_the_lock, replacing_her_session };

class LaterLogin : public SavesTest, public ::testing::WithParamInterface<Return> {};

TEST_P(LaterLogin, SeesTheNewestPlaceAndItIsNeverOverwrittenByAnOlderOne) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  enter(1, anna);
  {
    ExclusiveHold hold(file());
    move(1, 10);
    if (GetParam() != Return::replacing_her_session) session_ended(*world, 1);
    if (GetParam() != Return::after_the_lock) {
      login(2, anna);  // her old session's save, if any, fails on the way
      ASSERT_TRUE(world->player(2));
      EXPECT_TRUE(world->player(2)->unsaved);
      EXPECT_TRUE(world->pending_saves.empty());  // the new player carries it
    }
  }
  if (GetParam() == Return::after_the_lock) {
    login(2, anna);  // completes the pending save before reading her
    EXPECT_EQ(stored_x(anna), std::pair(11.0f, 10.0f));
    EXPECT_TRUE(world->pending_saves.empty());
  }
  const Player& p = *world->player(2);
  EXPECT_EQ(p.character.pose.value().pos[0], 11.0f);
  EXPECT_EQ(p.horse.pose.value().pos[0], 10.0f);

  advance(std::chrono::milliseconds(world->config.spawn_delay_ms));
  tick();
  move(2, 40);  // newer than what she left
  next_second();
  save_progress(*world, 2, clock->now());
  next_second();
  EXPECT_EQ(stored_x(anna), std::pair(41.0f, 40.0f));
}

INSTANTIATE_TEST_SUITE_P(Saves, LaterLogin,
                         ::testing::Values(Return::after_the_lock, Return::during_the_lock,
                                           Return::replacing_her_session));

TEST_F(SavesTest, StopWithTheLockHeldLogsEveryUnsavedRiderByName) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  const Rider cara = make_rider("cara", "Cara", "Lind");
  enter(1, anna);
  enter(2, ben);
  enter(3, cara);
  ExclusiveHold hold(file());
  move(1, 10);
  move(2, 20);
  session_ended(*world, 2);  // pending
  save_all_players(*world);
  EXPECT_TRUE(logs.has(
      {"ERROR", "the progress of Anna Berg was not saved: database is locked", "user=\"anna\""}));
  EXPECT_TRUE(logs.has(
      {"ERROR", "the progress of Ben Moor was not saved: database is locked", "user=\"ben\""}));
  EXPECT_FALSE(logs.has({"ERROR", "Cara Lind"}));  // she had not moved: nothing to lose
}

}  // namespace
}  // namespace hollimar::world::testing
