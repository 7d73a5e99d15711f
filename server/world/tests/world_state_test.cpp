/*
 * Tests the world's lookups, saves, horse handling and displayed state, with a database and a
 * clock that the tests move forward themselves. Most tests create a rider, bring its session into
 * the world or only log it in, then edit the Player in memory and compare it with the stored rows.
 * Telling memory and database apart is the point of several cases, so they give the two different
 * values on purpose. The last test drives one session from login to its end through the engine's
 * interface alone.
 */
#include <gtest/gtest.h>

#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(WorldTest, FindSessionByUserNameFoldsOnlyAsciiLetters) {
  enter(1, make_rider("Anna_1", "Anna", "Berg"));
  EXPECT_EQ(find_session_by_user_name(*world, "anna_1"), 1u);
  EXPECT_EQ(find_session_by_user_name(*world, "ANNA_1"), 1u);
  // A trailing space or a missing suffix changes the length, so neither name can match, even
  // though "anna" is a prefix of the stored name.
  EXPECT_FALSE(find_session_by_user_name(*world, "anna_1 "));
  EXPECT_FALSE(find_session_by_user_name(*world, "anna"));
  // Bytes outside A-Z must match exactly (an umlaut in upper and lower case).
  world->player(1)->user_name = "\xC3\x84rger";
  // The two umlaut bytes are equal on both sides, and only "RGER" against "rger" needs folding.
  EXPECT_EQ(find_session_by_user_name(*world, "\xC3\x84RGER"), 1u);
  // Here the second byte is A4 instead of 84. Both lie outside A-Z, so they are compared unfolded
  // and differ.
  EXPECT_FALSE(find_session_by_user_name(*world, "\xC3\xA4rger"));
}

TEST_F(WorldTest, SaveProgressWritesOnlyAfterMovementAndAtLeastLevelOne) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  enter(1, anna);
  advance(1s);
  // Not moved: nothing written, but the save time moves on.
  save_progress(*world, 1, clock->now());
  EXPECT_EQ(world->player(1)->last_save, clock->now());
  EXPECT_FALSE(db::load_character(*db, anna.account_id)->pose);
  EXPECT_EQ(db::load_character(*db, anna.account_id)->level, 0u);

  // The movement message is what marks the rider as moved, so the same call that wrote nothing
  // above now writes a row.
  send(1, client_id::MOVEMENT, movement_body(movement(5, 6, 7, 0, 10)));
  save_progress(*world, 1, clock->now());
  const auto row = db::load_character(*db, anna.account_id);
  EXPECT_EQ(row->level, 1u);  // a level-0 rider is written as level 1
  ASSERT_TRUE(row->pose);
  EXPECT_EQ(row->pose->pos, (std::array<float, 3>{5, 6, 7}));  // no motion pose: the pose
  EXPECT_FALSE(world->player(1)->moved);
  // After a save the poses in memory equal the stored ones, for the rider and for the active horse
  // alike.
  EXPECT_EQ(world->player(1)->character.pose, row->pose);
  EXPECT_EQ(world->player(1)->horse.pose, db::load_horse(*db, anna.horse_id)->pose);
}

TEST_F(WorldTest, SaveAllPlayersVisitsRidersNotYetSpawned) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  // Only logged in, not entered: the player is in the map, but its spawn has not run. The save
  // pass must still reach it, which the new last_save shows, while the unmoved rider gets no pose.
  login(1, anna);
  advance(1s);
  save_all_players(*world);
  EXPECT_EQ(world->player(1)->last_save, clock->now());
  EXPECT_FALSE(db::load_character(*db, anna.account_id)->pose);
}

TEST_F(WorldTest, LoadHorseNeverReturnsAnotherRidersHorse) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  const std::uint32_t spare = add_horse(anna, "Spare", 1, false);
  enter(1, anna);
  // Ben's horse has a row, but its character id is not Anna's, so the result is the same as for an
  // id without a horse.
  EXPECT_FALSE(load_horse(*world, 1, ben.horse_id));
  EXPECT_FALSE(load_horse(*world, 1, 999999));
  EXPECT_FALSE(load_horse(*world, 2, anna.horse_id));  // no player
  ASSERT_TRUE(load_horse(*world, 1, spare));
  EXPECT_EQ(load_horse(*world, 1, spare)->name, "Spare");
  // The active horse comes from memory, even when the database says otherwise.
  world->player(1)->horse.xp = 4242;
  // The value 4242 was set in memory only, so reading it back proves that the database row was not
  // used.
  EXPECT_EQ(load_horse(*world, 1, anna.horse_id)->xp, 4242u);
}

TEST_F(WorldTest, ActiveHorseReplacesOnlyTheActiveRowAndKeepsItsPose) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const std::uint32_t spare = add_horse(anna, "Spare", 1, false);
  enter(1, anna);
  world->player(1)->horse.pose = db::StoredPose{{1, 1, 1}, {0, 0, 0, 1}};

  db::HorseRow other = *db::load_horse(*db, spare);
  other.xp = 77;
  active_horse(*world, 1, other);
  // The spare belongs to the same rider but is not the active horse, so passing its row must
  // change neither the id nor the xp held in memory.
  EXPECT_EQ(world->player(1)->horse.id, anna.horse_id);
  EXPECT_NE(world->player(1)->horse.xp, 77u);

  db::HorseRow row = *db::load_horse(*db, anna.horse_id);
  row.xp = 55;
  // With the row's pose emptied, the pose checked below can only be the one set in memory at the
  // start.
  row.pose.reset();
  active_horse(*world, 1, row);
  EXPECT_EQ(world->player(1)->horse.xp, 55u);
  ASSERT_TRUE(world->player(1)->horse.pose);
  EXPECT_EQ(world->player(1)->horse.pose->pos[0], 1.0f);
}

TEST_F(WorldTest, VisibleStateClearsBitFourOrFallsBackToStoredPoses) {
  // A bare Player has no movement and no horse pose. Only the rider's pose is set, so one half of
  // the state comes from a stored pose and the other from the default.
  Player p;
  p.character.pose = db::StoredPose{{1, 2, 3}, {0, 0, 0, 1}};
  messages::EntityState s = visible_state(p);
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.motion, 0);
  EXPECT_FALSE(s.motion_arg);
  ASSERT_TRUE(s.motion_pose);
  EXPECT_EQ(s.motion_pose->position, (stream::Vec3{1, 2, 3}));
  EXPECT_EQ(s.pose.position, default_horse_pose().pos);
  EXPECT_EQ(s.pose.rotation, default_horse_pose().rot);

  p.movement = movement(9, 9, 9, 0x05, 5);
  s = visible_state(p);
  // 0x05 has bits 0x01 and 0x04 set; clearing 0x04 leaves 0x01.
  EXPECT_EQ(s.flags, 0x01);
  EXPECT_EQ(s.motion_arg, std::optional<std::uint8_t>(9));
  EXPECT_EQ(s.pose, p.movement->pose);
}

TEST(WorldHelpers, ListsAndOpcodes) {
  const std::vector<std::uint32_t> ids = {1, 65535, 65536, 7, 0xFFFFFFFF};
  // 65535 is the largest value kept. 65536 and 0xFFFFFFFF vanish without leaving a gap, so 7 moves
  // up to third place.
  EXPECT_EQ(to_u16_list(ids), (std::vector<std::uint16_t>{1, 65535, 7}));
  EXPECT_EQ(opcode_text(0x29), "0x29");
  EXPECT_EQ(opcode_text(200), "0xC8");
  EXPECT_EQ(opcode_text(13), "0x0D");
}

}  // namespace
}  // namespace hollimar::world::testing

namespace hollimar::world::testing {
namespace {

TEST_F(WorldTest, TheEngineReachesTheWorldThroughItsHooks) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  // Calling through the base reference checks the overrides that the engine itself uses.
  engine::WorldHooks& hooks = *world;
  hooks.handle_message(1, client_id::LOGIN,
                       messages::encode_login("anna", anna.account_id, anna.ticket), clock->now());
  ASSERT_EQ(hooks.outbox().size(), 1u);
  hooks.outbox().clear();
  advance(std::chrono::milliseconds(1500));
  // The spawn happens in a tick, not in the login: the clock has to pass the login delay first,
  // and then the rider counts as in the world.
  hooks.tick(clock->now());
  EXPECT_EQ(hooks.count_players_in_world(), 1u);
  EXPECT_EQ(hooks.find_session_by_user_name("ANNA"), 1u);
  hooks.save_all_players();
  hooks.outbox().clear();
  EXPECT_EQ(hooks.run_host_action(engine::admin_command::Broadcast{"hi"}),
            engine::HostActionResult("message shown to 1 rider(s)"));
  EXPECT_EQ(hooks.outbox().size(), 2u);
  hooks.session_ended(1);
  EXPECT_EQ(hooks.count_players_in_world(), 0u);
}

}  // namespace
}  // namespace hollimar::world::testing
