// The drivers of the subcommands that administer the local database, talk to a stable from
// the outside or check a game folder: `accounts`, `reset-character`, `launchline`, `probe` and
// `inspect`. Each is a short, fixed
// sequence of calls plus its console output; a failure ends the run as an error chain.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/console.hpp"
#include "client/probe.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"

namespace hollimar::cli {

// The database of the data directory ("hollimar.sqlite3"), created with its schema when
// missing; each of these drivers opens its own connection.
db::Db open_database(const std::filesystem::path& data_dir);

// The account, or an error whose only message is `message`.
db::AccountRow require_account(std::optional<db::AccountRow> account, std::string_view message);

// One line of `accounts`: "{:>4}  {:<20} (no character)\n" or
// "{:>4}  {:<20} {first} {last} (level {n})\n".
std::string account_line(const db::AccountRow& account,
                         const std::optional<db::CharacterRow>& character);

// What `probe` prints after the handshake line for a report: the spawn line, the line for an
// account without a rider, or nothing (a refused login, which is the caller's error).
std::optional<std::string> probe_outcome_line(const probe::ProbeReport& report,
                                              std::string_view user);

void run_accounts(const std::filesystem::path& data_dir, const Print& print = print_stdout);

void run_reset_character(const std::filesystem::path& data_dir, const ResetCharacter& command,
                         const Print& print = print_stdout);

void run_launchline(const std::filesystem::path& data_dir, const Launchline& command,
                    const Print& print = print_stdout);

boost::asio::awaitable<void> run_probe_command(std::filesystem::path data_dir, Probe command,
                                               Print print);

// Prints the game folder's inspection as JSON, then each missing system component (which is
// no error).
void run_inspect(const Inspect& command, const Print& print = print_stdout);

}  // namespace hollimar::cli
