// The launcher interface the game client signs in through: the router of its four POST
// routes, the request log and token check they share, and the routes themselves (who am I
// and where is the server, a login ticket, a name check, the new rider with its first horse).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/one_by_one.hpp"
#include "base/http/server.hpp"
#include "base/log_budget.hpp"
#include "server/db/accounts.hpp"
#include "server/db/handle.hpp"
#include "server/gamedata/names.hpp"
#include "server/http/launcher_format.hpp"
#include "server/net/events.hpp"

namespace hollimar::http {

// What the launcher routes work with; each request gets its own copy (the database, the
// name cache and the event channel are shared).
struct LauncherState {
  std::string game_server_address;  // the advertised IPv4 address, dotted
  std::optional<std::filesystem::path> names_folder;
  std::shared_ptr<names::NameCache> name_cache;
  db::Db db;
  engine::EventSender events;
  std::uint32_t horse_type_id = 1;
  std::int32_t starting_money = 500;
  std::int32_t starting_star_money = 0;
};

// A route's state together with the request's fields.
struct LauncherRequest {
  LauncherState state;
  LauncherFields fields;
  std::size_t skipped = 0;  // values the reader did not keep
};

// Lifetimes of the tokens these routes hand out and the local login issues, in seconds.
inline constexpr std::int64_t LAUNCHER_TOKEN_SECONDS = 21600;
inline constexpr std::int64_t TICKET_SECONDS = 86400;

// Longest look value kept: looks are sent on to every other rider.
inline constexpr std::size_t LOOK_VALUE_LIMIT = 64;

// The four routes (POST only) and the fallback "Unknown endpoint.". With `turns` each route runs
// there, one at a time (on the engine's thread), while the request's reading and the reply's
// writing stay where the connection runs.
Router router(LauncherState state, std::shared_ptr<async::OneByOne> turns = nullptr);

// Reads the body into fields.
LauncherRequest read_request(LauncherState state, std::string_view body);
// Writes the debug record "launcher API request" with every field but the token (cut as
// fields_log_text does), and the number of values the reader did not keep when there are any.
// A route writes it once it knows the token's account, for whom it then acts.
void log_request(const LauncherRequest& request);
// The party a route acts for (base/log_budget.hpp): the token's rider, or nobody without one.
log::Party log_party(const std::expected<db::AccountRow, LauncherReply>& account);

// The account of the request's launcher token, or the answer to send instead: the expired
// session text (no, unknown, expired or wrong-kind token, or a database failure), or
// "Account not found.".
std::expected<db::AccountRow, LauncherReply> authenticate(const LauncherRequest& request);

LauncherReply game_data(LauncherState state, std::string_view body);
LauncherReply update_ticket(LauncherState state, std::string_view body);
LauncherReply reserve_character_name(LauncherState state, std::string_view body);
LauncherReply create_character_horse(LauncherState state, std::string_view body);

// The names a request asks for, name keys turned into text; any may be empty.
struct RequestedNames {
  std::string first_name;
  std::string last_name;
  std::string horse_name;
};
RequestedNames name_labels(const LauncherFields& fields, const LauncherState& state);

// Nothing when both pass, else "Please choose a first and last name.".
std::optional<std::string> check_names(std::string_view first_name, std::string_view last_name);

// The rule every rider and horse name must pass: 1 to 64 characters, none below U+0020,
// no '"', none from U+007F to U+009F.
bool name_acceptable(std::string_view name);

// "HorseBody_N" with N below 15 gives type 30 + N; anything else the default.
std::uint32_t horse_type_for_body(std::string_view body, std::uint32_t default_type);

}  // namespace hollimar::http
