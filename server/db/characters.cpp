/*
 * Reads and writes riders and their horses in SQLite, with looks, poses and care values kept as
 * JSON text in their rows. Loading runs a query under the handle's lock and turns each row into a
 * struct by column position, so a SELECT list and its reader must change together. Saving goes the
 * other way, serialising the parts of a record and updating the row by id. Creating a rider and
 * saving a position touch both tables, so each runs in one transaction. write_horse_care works on
 * a connection the caller already holds, so it can join a larger transaction.
 */
#include "server/db/characters.hpp"

#include <fmt/format.h>

#include "server/db/internal.hpp"

namespace hollimar::db {

namespace {

std::optional<StoredPose> pose_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_pose_json(*text);
}

// No pose becomes SQL NULL, which the COALESCE in save_position takes as "keep the stored pose".
std::optional<std::string> pose_text(const std::optional<StoredPose>& pose) {
  if (!pose) return std::nullopt;
  return pose_to_json(*pose);
}

// The indexes follow the SELECT list in load_character.
CharacterRow character_from_row(const sqlite::Statement& row) {
  CharacterRow c;
  c.id = row.get<std::uint32_t>(0);
  c.account_id = row.get<std::uint32_t>(1);
  c.first_name = row.get<std::string>(2);
  c.last_name = row.get<std::string>(3);
  c.level = row.get<std::uint32_t>(4);
  c.xp = row.get<std::uint32_t>(5);
  c.stars = row.get<std::uint32_t>(6);
  c.money = row.get<std::int32_t>(7);
  c.star_money = row.get<std::int32_t>(8);
  c.look = parse_player_look_json(row.get<std::optional<std::string>>(9));
  c.pose = pose_from(row.get<std::optional<std::string>>(10));
  c.stable_care_until = row.get<std::int64_t>(11);
  return c;
}

}  // namespace

HorseRow horse_from_row(const sqlite::Statement& row) {
  HorseRow h;
  h.id = row.get<std::uint32_t>(0);
  h.character_id = row.get<std::uint32_t>(1);
  h.name = row.get<std::string>(2);
  h.level = row.get<std::uint32_t>(3);
  h.xp = row.get<std::uint32_t>(4);
  h.type_id = row.get<std::uint32_t>(5);
  h.look = parse_horse_look_json(row.get<std::optional<std::string>>(6));
  h.pose = pose_from(row.get<std::optional<std::string>>(7));
  // Care that parses to nothing falls back to default values, so the horse still loads.
  h.care = parse_care_json(row.get<std::optional<std::string>>(8)).value_or(CareValues{});
  h.stall = row.get<std::uint8_t>(9);
  h.at_island = row.get<bool>(10);
  h.original = row.get<bool>(11);
  h.is_main = row.get<bool>(12);
  h.care_flags = row.get<std::uint8_t>(13);
  h.care_day = row.get<std::int64_t>(14);
  h.wellbeing = row.get<std::uint8_t>(15);
  return h;
}

std::uint32_t create_character(const Db& db, std::uint32_t account_id,
                               const NewCharacter& character) {
  return db.locked([&](sqlite::Connection& connection) {
    sqlite::Transaction transaction(connection);
    // Counted in the same transaction as the inserts, so two calls on this handle cannot both find
    // zero and create two riders.
    const auto existing = connection.single_value<std::int64_t>(
        "SELECT COUNT(*) FROM characters WHERE account_id = ?1", account_id);
    if (existing > 0) throw error::Error("this account already has a character");
    const std::int64_t now = db.now();
    // ?7 is bound once and used twice, so a new rider's created_at and updated_at are equal.
    connection.execute(
        "INSERT INTO characters (account_id, first_name, last_name, labels_json, level,\n"
        "items_json, language_code, created_at, updated_at, money, star_money)\n"
        "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?7, ?8, ?9)",
        account_id, character.first_name, character.last_name, character.labels.dump(),
        player_look_to_json(character.look), character.language_code, now, character.money,
        character.star_money);
    // Read before the horse is inserted, since that insert replaces the connection's last row id
    // with the horse's own.
    const std::uint32_t id = detail::id_from_rowid(connection.last_insert_rowid());
    connection.execute(
        "INSERT INTO horses (character_id, name, labels_json, level, type_id, items_json, "
        "is_main, original)\n"
        "VALUES (?1, ?2, ?3, 1, ?4, ?5, 1, 1)",
        id, character.horse_name, character.horse_labels.dump(), character.horse_type_id,
        horse_look_to_json(character.horse_look));
    // An exception before this point undoes both inserts, so no rider is left without a first
    // horse.
    transaction.commit();
    return id;
  });
}

std::optional<CharacterRow> load_character(const Db& db, std::uint32_t account_id) {
  return db.locked([&](sqlite::Connection& connection) -> std::optional<CharacterRow> {
    auto statement = connection.query(
        "SELECT id, account_id, first_name, last_name, level, xp, stars, money, star_money,\n"
        "items_json, pose_json, stable_care_until\n"
        "FROM characters WHERE account_id = ?1",
        account_id);
    if (!statement.step()) return std::nullopt;
    return character_from_row(statement);
  });
}

// An account without a rider deletes nothing and gives false, not an error.
bool reset_character(const Db& db, std::uint32_t account_id) {
  return db.locked([&](sqlite::Connection& connection) {
    return connection.execute("DELETE FROM characters WHERE account_id = ?1", account_id) > 0;
  });
}

std::optional<HorseRow> load_horse(const Db& db, std::uint32_t horse_id) {
  return db.locked([&](sqlite::Connection& connection) -> std::optional<HorseRow> {
    // Only the constant column list is formatted into the text; the id is bound as a parameter.
    auto statement = connection.query(
        fmt::format("SELECT {} FROM horses WHERE id = ?1", horse_columns), horse_id);
    if (!statement.step()) return std::nullopt;
    return horse_from_row(statement);
  });
}

std::vector<HorseRow> load_horses(const Db& db, std::uint32_t character_id) {
  return db.locked([&](sqlite::Connection& connection) {
    // The flags sort as 0 and 1, hence DESC for is_main only. Rows with (is_main, at_island,
    // stall) of (0,1,0), (0,0,3) and (1,0,0) come back as the main horse, the one in stall 3, then
    // the island horse.
    auto statement = connection.query(fmt::format("SELECT {} FROM horses WHERE character_id = ?1 "
                                                  "ORDER BY is_main DESC, at_island, stall, id",
                                                  horse_columns),
                                      character_id);
    std::vector<HorseRow> horses;
    while (statement.step()) horses.push_back(horse_from_row(statement));
    return horses;
  });
}

void save_position(const Db& db, std::uint32_t character_id, std::uint32_t level,
                   const std::optional<StoredPose>& pose, std::uint32_t horse_id,
                   const std::optional<StoredPose>& horse_pose, BusyWait wait) {
  db.locked(
      [&](sqlite::Connection& connection) {
        sqlite::Transaction transaction(connection);
        // With level 7 stored, a late save carrying 5 leaves 7. updated_at moves even when no pose
        // is given.
        connection.execute(
            "UPDATE characters SET level = MAX(level, ?2),\n"
            "pose_json = COALESCE(?3, pose_json), updated_at = ?4 WHERE id = ?1",
            character_id, level, pose_text(pose), db.now());
        // The horse is matched by id alone, so the caller must pass the horse that belongs to this
        // rider.
        connection.execute("UPDATE horses SET pose_json = COALESCE(?2, pose_json) WHERE id = ?1",
                           horse_id, pose_text(horse_pose));
        transaction.commit();
      },
      wait);
}

void save_player_look(const Db& db, std::uint32_t character_id, const PlayerLook& look) {
  // Serialised before the lock is taken, so other users of the handle do not wait for it.
  const std::string text = player_look_to_json(look);
  db.locked([&](sqlite::Connection& connection) {
    connection.execute("UPDATE characters SET items_json = ?2, updated_at = ?3 WHERE id = ?1",
                       character_id, text, db.now());
  });
}

void save_horse_look(const Db& db, std::uint32_t horse_id, const HorseLook& look) {
  const std::string text = horse_look_to_json(look);
  db.locked([&](sqlite::Connection& connection) {
    connection.execute("UPDATE horses SET items_json = ?2 WHERE id = ?1", horse_id, text);
  });
}

// No rider is passed, so ownership is not checked, and the result is dropped: a missing horse goes
// unreported.
void save_horse_care(const Db& db, const HorseRow& horse) {
  db.locked([&](sqlite::Connection& connection) { write_horse_care(connection, horse); });
}

bool write_horse_care(sqlite::Connection& connection, const HorseRow& horse,
                      std::optional<std::uint32_t> character_id) {
  // A NULL ?6 makes the owner test true for any row. For horse 12 of rider 3, passing 3 or nothing
  // updates it and gives true; passing 4 matches no row and gives false. Only the four care
  // columns are written, whatever else in the HorseRow has changed.
  return connection.execute(
             "UPDATE horses SET care_json = ?2, care_flags = ?3, care_day = ?4, wellbeing = ?5 "
             "WHERE id = ?1 AND (?6 IS NULL OR character_id = ?6)",
             horse.id, care_to_json(horse.care), horse.care_flags, horse.care_day, horse.wellbeing,
             character_id) > 0;
}

}  // namespace hollimar::db
