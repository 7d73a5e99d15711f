/*
 * Carries out the commands that work on the local database or a game folder. The account drivers
 * open a connection for the length of one call, look rows up and print them; the inspection prints
 * JSON. Line formatting is kept in functions that return strings, and failures leave as
 * exceptions.
 */
#include "cli/drivers.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/error.hpp"
#include "cli/launch_game.hpp"
#include "client/inspect.hpp"

namespace hollimar::cli {

namespace fs = std::filesystem;

db::Db open_database(const fs::path& data_dir) { return db::open(db::database_path(data_dir)); }

db::AccountRow require_account(std::optional<db::AccountRow> account, std::string_view message) {
  if (!account) throw error::Error(std::string(message));
  // The explicit move is needed: `*account` is no plain local name, so returning it without the
  // move would copy the row.
  return std::move(*account);
}

std::string account_line(const db::AccountRow& account,
                         const std::optional<db::CharacterRow>& character) {
  // The id is right-aligned to four and the name padded to twenty, so the rest lines up for
  // shorter values.
  if (!character)
    return fmt::format("{:>4}  {:<20} (no character)\n", account.id, account.username);
  return fmt::format("{:>4}  {:<20} {} {} (level {})\n", account.id, account.username,
                     character->first_name, character->last_name, character->level);
}

std::optional<std::string> probe_outcome_line(const probe::ProbeReport& report,
                                              std::string_view user) {
  // A spawn is checked first and wins over the login code; a report with neither a spawn nor the
  // no-character code gives nullopt.
  if (report.spawn) {
    return fmt::format("spawned {} {} (entity {}, {} bytes)\n", report.spawn->first_name,
                       report.spawn->last_name, report.spawn->entity_id,
                       report.spawn->record_bytes);
  }
  if (report.login_code == probe::LOGIN_NO_CHARACTER) {
    return fmt::format("server reachable; account '{}' has no character yet\n", user);
  }
  return std::nullopt;
}

void run_accounts(const fs::path& data_dir, const Print& print) {
  const db::Db db = open_database(data_dir);
  for (const db::AccountRow& account : db::list_accounts(db)) {
    // Lines already printed stay when a later look-up fails.
    print(account_line(account, db::load_character(db, account.id)));
  }
}

void run_reset_character(const fs::path& data_dir, const ResetCharacter& command,
                         const Print& print) {
  const db::Db db = open_database(data_dir);
  // An unknown name throws here, before anything is deleted.
  const db::AccountRow account =
      require_account(db::account_by_name(db, command.user), "no such account");
  // The result tells whether there was a character to delete; having none is reported as a normal
  // outcome.
  if (db::reset_character(db, account.id)) {
    print(
        fmt::format("character of {} deleted; the game will open the character creator next time\n",
                    command.user));
  } else {
    print(fmt::format("{} has no character\n", command.user));
  }
}

void run_inspect(const Inspect& command, const Print& print) {
  // A folder that can't be inspected throws here, so no JSON is printed. The call also logs what
  // it found.
  const client::ClientInstall install = inspect_client(command.client);
  print(client::to_json(install) + "\n");
  for (const std::string& component : client::missing_system_components()) {
    print(fmt::format("missing system component: {}\n", component));
  }
}

}  // namespace hollimar::cli
