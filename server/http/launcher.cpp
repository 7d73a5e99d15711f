/*
 * Answers the game client's sign-in requests, from the posted body to the JSON reply. A route
 * reads the body into fields, turns the token into an account, opens a logging scope for that
 * account and only then logs the request; a refused token ends the route right after that. Later
 * queries use the account id found through the token, not one from the body. Database calls go
 * through db::attempt, and a failure is logged here and turned into an ordinary answer. The router
 * runs the routes either directly or one at a time in `turns`.
 */
#include "server/http/launcher.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/on_pool.hpp"
#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "base/text.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"

namespace hollimar::http {

namespace {

const log::Target& launcher_log() {
  static const log::Target target("hollimar_server::http");
  return target;
}

constexpr std::string_view EXPIRED =
    "Your Hollimar session has expired. Please start the game from the Hollimar launcher again.";
constexpr std::string_view ACCOUNT_NOT_FOUND = "Account not found.";
constexpr std::string_view TICKET_FAILED = "The Hollimar server could not create a login ticket.";
constexpr std::string_view CHOOSE_NAMES = "Please choose a first and last name.";
constexpr std::string_view CHOOSE_HORSE_NAME = "Please choose another name for your horse.";
constexpr std::string_view NAME_TAKEN = "That name is already taken on this server.";
constexpr std::string_view NOT_CREATED =
    "Your character could not be created. It may already exist.";

// A database failure that the route answers in-band; the client's answer does not name it,
// so the log record is where an operator finds it. A token lookup is any caller's to repeat,
// so each step's failures are one limited kind.
void log_database_error(std::string_view what, const std::string& error) {
  // The error text stays out of the kind: a text that varies would make many kinds out of one
  // step's failures, and the limit would no longer hold them together.
  const std::string kind = fmt::format("{} failed", what);
  launcher_log().limited().log_as(kind, log::Level::warn, fmt::format("{}: {}", kind, error));
}

// Whether another account's rider has the full name; the failure is logged here.
std::expected<bool, std::string> name_taken(const LauncherRequest& request,
                                            const RequestedNames& names, std::uint32_t account_id) {
  auto taken = db::attempt([&] {
    return db::name_taken(request.state.db, names.first_name, names.last_name, account_id);
  });
  // The error is also handed on, so a caller must test for it before it reads the bool. Both
  // callers refuse the name then.
  if (!taken) log_database_error("name lookup", taken.error());
  return taken;
}

// A send that finds no listener is lost, as intended.
void send_event(const LauncherState& state, engine::ServerEvent event) {
  // The state is const, so a copy of the sender does the sending; copies share one channel.
  auto sender = state.events;
  sender.send(std::move(event));
}

names::NamesContext names_context(const LauncherState& state) {
  return names::NamesContext{state.names_folder, state.name_cache};
}

std::string key_text(const LauncherState& state, std::string_view language, std::string_view key) {
  return names::name_text(names_context(state), language, key);
}

std::optional<std::string> joined_name(const LauncherState& state, std::string_view language,
                                       std::string_view first_key, std::string_view second_key) {
  // None sends name_labels to the field that holds the whole name.
  return names::compose_name(names_context(state), language, {first_key, second_key});
}

// At most `limit` characters of valid UTF-8 text.
std::string cap_characters(std::string_view text, std::size_t limit) {
  // Counts code points and cuts only after a whole one, so no character is split: with a limit of
  // 2, "aéb" becomes "aé", which is 3 bytes. Shorter text comes back whole.
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    text::next_code_point(text, pos);
  }
  return std::string(text.substr(0, pos));
}

std::string look_value(const LauncherFields& fields, std::string_view key) {
  // The limit is in characters, so a kept value can take up to 256 bytes (64 times 4).
  return cap_characters(field(fields, key), LOOK_VALUE_LIMIT);
}

db::PlayerLook player_look(const LauncherFields& f) {
  db::PlayerLook look;
  look.face = look_value(f, "character.Face");
  look.hair = look_value(f, "character.Hair");
  look.eyes = look_value(f, "character.Eyes");
  look.top = look_value(f, "character.Top");
  look.pants = look_value(f, "character.Pants");
  look.shoes = look_value(f, "character.Shoes");
  look.hands = look_value(f, "character.Hands");
  look.hat = look_value(f, "character.Hat");
  return look;
}

db::HorseLook horse_look(const LauncherFields& f) {
  db::HorseLook look;
  look.body = look_value(f, "horse.Body");
  look.hair = look_value(f, "horse.Hair");
  look.saddle = look_value(f, "horse.Saddle");
  look.blanket = look_value(f, "horse.Blanket");
  look.reins = look_value(f, "horse.Reins");
  look.shoes = look_value(f, "horse.Shoes");
  return look;
}

// The name keys as the client sent them; nlohmann's object keeps its keys sorted, which is
// the listed order for both objects.
nlohmann::json label_object(const LauncherFields& f, std::initializer_list<std::string_view> keys) {
  nlohmann::json labels = nlohmann::json::object();
  // Every listed key is written, whatever the request held for it, so the stored object has the
  // same keys for each rider.
  for (const auto key : keys) labels[std::string(key)] = field(f, key);
  return labels;
}

// Walks a table of names and member pointers, so one body serves both looks, and a member added to
// its table shows up in the log without a change here. Two entries give the form `HorseLook { a:
// ..., b: ... }`.
template <typename Look, typename Fields>
std::string look_debug_text(std::string_view type, const Look& look, const Fields& fields) {
  std::string out(type);
  out += " { ";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    // The values are the client's own text, hence the quoting.
    out += text::quote(look.*(f.member));
  }
  out += " }";
  return out;
}

// The request's token as the routes echo it: trimmed.
std::string echo_hash(const LauncherRequest& request) {
  return field(request.fields, "launcher_hash");
}

}  // namespace

// ---- common layer ----

LauncherRequest read_request(LauncherState state, std::string_view body) {
  FieldReading read = read_fields(body);
  return LauncherRequest{std::move(state), std::move(read.fields), read.skipped};
}

void log_request(const LauncherRequest& request) {
  // Anyone who reaches the launcher's address can send requests, token or not: the record is
  // limited, and built only when it is written.
  const auto& log = launcher_log().limited();
  constexpr std::string_view RECORD = "launcher API request";
  // Asked before the text is built, so a record that is not admitted costs no formatting.
  if (log.admit(log::Level::debug, RECORD)) {
    // The token is dropped by loggable_fields before any text is made of the fields.
    const std::string shown = fields_log_text(loggable_fields(request.fields));
    if (request.skipped == 0) {
      log.write(log::Level::debug, RECORD, {log::Field::display("fields", shown)});
    } else {
      log.write(log::Level::debug, RECORD,
                {log::Field::display("fields", shown), {"skipped_fields", request.skipped}});
    }
  }
}

log::Party log_party(const std::expected<db::AccountRow, LauncherReply>& account) {
  // A refused token gives an empty party, so a route can open its logging scope before it has
  // looked at the result.
  return account ? log::Party::rider(account->username) : log::Party{};
}

std::expected<db::AccountRow, LauncherReply> authenticate(const LauncherRequest& request) {
  const std::string token = field(request.fields, "launcher_hash");
  // An empty token is answered without a query.
  if (token.empty()) return std::unexpected(error_reply(std::string(EXPIRED)));
  // The result has two layers: the outer one is empty when the query failed, the inner one when no
  // account belongs to the token. Asking for the launcher kind keeps a ticket from passing here.
  const auto account_id = db::attempt(
      [&] { return db::account_for_token(request.state.db, db::TokenKind::launcher, token); });
  if (!account_id) log_database_error("launcher token lookup", account_id.error());
  // Both layers get the same answer, so the client can't tell a database failure from an old
  // token; only the log can. Past this line `**account_id` is valid.
  if (!account_id || !*account_id) return std::unexpected(error_reply(std::string(EXPIRED)));

  auto account = db::attempt([&] { return db::account_by_id(request.state.db, **account_id); });
  if (!account) log_database_error("account lookup", account.error());
  // As above, a failed query and a missing row share one answer.
  if (!account || !*account) return std::unexpected(error_reply(std::string(ACCOUNT_NOT_FOUND)));
  return std::move(**account);
}

namespace {

using Route = LauncherReply (*)(LauncherState, std::string_view);

// One request's route run in `turns`; the awaiting connection parks meanwhile.
boost::asio::awaitable<Response> answer_in(std::shared_ptr<async::OneByOne> turns,
                                           LauncherState state, Route route, Request request) {
  // The closure owns the state and the body, because it runs later in `turns`. The route's
  // string_view points into this body, which lives as long as the closure. The coroutine takes its
  // parameters by value for the same reason: references could dangle once it is suspended.
  auto answer = [state = std::move(state), route, body = std::move(request.body)] {
    return json_reply(route(state, body));
  };
  co_return co_await async::run_on(std::move(turns), std::move(answer));
}

}  // namespace

Router router(LauncherState state, std::shared_ptr<async::OneByOne> turns) {
  Router r;
  // A local table, gone when the router is returned, so each handler below copies its function
  // pointer out of it.
  const std::pair<const char*, Route> routes[] = {
      {"/launcher/game_data/", &game_data},
      {"/launcher/update_ticket/", &update_ticket},
      {"/launcher/reserve_character_name/", &reserve_character_name},
      {"/launcher/create_character_horse/", &create_character_horse},
  };
  for (const auto& [path, route] : routes) {
    if (turns) {
      // The request is taken by value and moved on, since the coroutine needs the body after this
      // call has returned.
      r.route("POST", path, Handler([state, route = route, turns](Request request) {
                return answer_in(turns, state, route, std::move(request));
              }));
    } else {
      // Without `turns` the route runs to its end inside the handler, database calls included.
      r.route("POST", path, [state, route = route](const Request& request) {
        return json_reply(route(state, request.body));
      });
    }
  }
  // Needs neither the state nor `turns`, so an unknown path does not wait for a turn.
  r.fallback([](const Request&) { return unknown_endpoint(); });
  return r;
}

// ---- sign-in routes ----

LauncherReply game_data(LauncherState state, std::string_view body) {
  // The state is moved into the request; from here on it is reached as `request.state`.
  const LauncherRequest request = read_request(std::move(state), body);
  const auto account = authenticate(request);
  // What a token's holder makes the stable log is the token's rider's.
  const log::ActingFor party(log_party(account));
  // Comes before the refusal is returned, so requests with a bad token are recorded too, for
  // nobody.
  log_request(request);
  if (!account) return account.error();

  // A failed lookup answers as an account without a rider.
  std::optional<db::CharacterRow> character;
  // Three outcomes: an error is logged, an empty row means that the account has no rider yet, and
  // a row is moved out. The first two both leave `character` empty.
  if (auto loaded =
          db::attempt([&] { return db::load_character(request.state.db, account->id); })) {
    character = std::move(*loaded);
  } else {
    log_database_error("character lookup", loaded.error());
  }
  launcher_log().info("game_data", {log::Field::display("user", account->username),
                                    {"has_character", character.has_value()}});
  // Sent on every successful call, with or without a rider.
  send_event(request.state,
             engine::event::SetupContacted{account->username, character.has_value()});

  LauncherReply reply = ok_reply();
  reply.emplace_back("LauncherHash", echo_hash(request));
  reply.emplace_back("GameServerAddress", request.state.game_server_address);
  reply.emplace_back("UserName", account->username);
  reply.emplace_back("UserId", std::to_string(account->id));
  // "0" tells the client that there is no rider; after a failed lookup it gets "0" as well.
  reply.emplace_back("CharacterId", character ? std::to_string(character->id) : "0");
  return reply;
}

LauncherReply update_ticket(LauncherState state, std::string_view body) {
  const LauncherRequest request = read_request(std::move(state), body);
  const auto account = authenticate(request);
  // What a token's holder makes the stable log is the token's rider's.
  const log::ActingFor party(log_party(account));
  log_request(request);
  if (!account) return account.error();

  // Each call issues a ticket for 86400 seconds, which is 24 hours. The launcher token is not
  // replaced, and the reply echoes the one that was sent.
  auto ticket = db::attempt([&] {
    return db::issue_token(request.state.db, db::TokenKind::ticket, account->id, TICKET_SECONDS);
  });
  if (!ticket) {
    log_database_error("ticket issue", ticket.error());
    return error_reply(std::string(TICKET_FAILED));
  }
  // The ticket is left out of the record, since whoever holds it can log in with it.
  launcher_log().info("ticket issued", {log::Field::display("user", account->username)});
  LauncherReply reply = ok_reply();
  reply.emplace_back("LauncherHash", echo_hash(request));
  reply.emplace_back("Ticket", std::move(*ticket));
  return reply;
}

// ---- character routes ----

RequestedNames name_labels(const LauncherFields& f, const LauncherState& state) {
  // One language serves all three names. Nothing is refused here: a name that comes out empty is
  // for the callers to judge.
  const std::string language = field(f, "language_code");
  RequestedNames names;

  std::string first_key = field(f, "character.FirstNameLabel");
  // The plain field is only read when the label is empty, and its value goes through the same key
  // lookup.
  if (first_key.empty()) first_key = field(f, "character.FirstName");
  names.first_name = key_text(state, language, first_key);

  // The two parts are tried first, and the single field is used only when they give no joined
  // name. The horse's name below follows the same order.
  auto last = joined_name(state, language, field(f, "character.LastNamePart1Label"),
                          field(f, "character.LastNamePart2Label"));
  names.last_name =
      last ? std::move(*last) : key_text(state, language, field(f, "character.LastName"));

  auto horse = joined_name(state, language, field(f, "horse.NamePart1Label"),
                           field(f, "horse.NamePart2Label"));
  names.horse_name = horse ? std::move(*horse) : key_text(state, language, field(f, "horse.Name"));
  return names;
}

bool name_acceptable(std::string_view name) {
  if (name.empty()) return false;
  // The loop below steps by code point and needs valid UTF-8, so broken text is decoded into a
  // valid copy first.
  const std::string valid =
      text::is_valid_utf8(name) ? std::string(name) : text::decode_lossy(name);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < valid.size();) {
    const char32_t c = text::next_code_point(valid, pos);
    if (c < 0x20 || c == U'"' || (c >= 0x7F && c <= 0x9F)) return false;
    // Counted before the comparison, so the 64th character passes and the 65th refuses the name.
    // Bytes don't matter: 64 times "é" is 128 bytes and passes.
    if (++count > 64) return false;
  }
  return true;
}

// Returns the refusal and not a verdict, so an empty result means that both names pass.
std::optional<std::string> check_names(std::string_view first_name, std::string_view last_name) {
  if (!name_acceptable(first_name) || !name_acceptable(last_name)) {
    return std::string(CHOOSE_NAMES);
  }
  return std::nullopt;
}

// "HorseBody_3" gives 33 and "HorseBody_+7" gives 37, as one leading plus is allowed.
// "HorseBody_", "HorseBody_2a" and "HorseBody_15" give the default. Leading zeros do no harm:
// "HorseBody_014" gives 44.
std::uint32_t horse_type_for_body(std::string_view body, std::uint32_t default_type) {
  constexpr std::string_view prefix = "HorseBody_";
  if (!body.starts_with(prefix)) return default_type;
  std::string_view rest = body.substr(prefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return default_type;
  std::uint64_t n = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return default_type;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `n` is at most 4294967295 before the next multiplication. The
    // largest step then gives 42949672959, which fits 64 bits, and a long run of digits can't wrap
    // around into a small number.
    if (n > 0xFFFFFFFFull) return default_type;
  }
  // The types given here run from 30 to 44.
  return n < 15 ? static_cast<std::uint32_t>(30 + n) : default_type;
}

LauncherReply reserve_character_name(LauncherState state, std::string_view body) {
  const LauncherRequest request = read_request(std::move(state), body);
  const auto account = authenticate(request);
  // What a token's holder makes the stable log is the token's rider's.
  const log::ActingFor party(log_party(account));
  log_request(request);
  if (!account) return account.error();

  const RequestedNames names = name_labels(request.fields, request.state);
  // Stays false unless the names pass and the query succeeds, so names that break the rules cost
  // no query.
  bool accepted = false;
  if (!check_names(names.first_name, names.last_name)) {
    const auto taken = name_taken(request, names, account->id);
    accepted = taken && !*taken;  // a failed query counts as taken
  }
  // The names are the request's own text until the check has passed them.
  launcher_log().info("reserve_character_name", {log::Field::display("user", account->username),
                                                 {"first", text::cut_for_log(names.first_name)},
                                                 {"last", text::cut_for_log(names.last_name)},
                                                 {"accepted", accepted}});
  LauncherReply reply = ok_reply();
  reply.emplace_back("LauncherHash", echo_hash(request));
  // A refused name is an ordinary "0" in an ok reply, not an error reply. Nothing is stored for an
  // accepted one, so create_character_horse checks the names again.
  reply.emplace_back("Result", accepted ? "1" : "0");
  return reply;
}

LauncherReply create_character_horse(LauncherState state, std::string_view body) {
  const LauncherRequest request = read_request(std::move(state), body);
  const auto account = authenticate(request);
  // What a token's holder makes the stable log is the token's rider's.
  const log::ActingFor party(log_party(account));
  log_request(request);
  if (!account) return account.error();
  const auto& f = request.fields;

  RequestedNames names = name_labels(f, request.state);
  if (auto refusal = check_names(names.first_name, names.last_name)) {
    return error_reply(std::move(*refusal));
  }
  // The default must come before the check, which refuses an empty name.
  if (names.horse_name.empty()) names.horse_name = "Horse";
  // The horse's name reaches every other rider, so it follows the riders' rules.
  if (!name_acceptable(names.horse_name)) return error_reply(std::string(CHOOSE_HORSE_NAME));

  // A failed query counts as taken.
  const auto taken = name_taken(request, names, account->id);
  // The error is tested first, because `*taken` may only be read when the query succeeded.
  if (!taken || *taken) return error_reply(std::string(NAME_TAKEN));

  db::NewCharacter character;
  character.first_name = names.first_name;
  character.last_name = names.last_name;
  // The keys are stored beside the finished text, which was made for one language only.
  character.labels = label_object(f, {"character.FirstNameLabel", "character.LastNamePart1Label",
                                      "character.LastNamePart2Label"});
  character.language_code = field(f, "language_code");
  character.look = player_look(f);
  character.money = request.state.starting_money;
  character.star_money = request.state.starting_star_money;
  character.horse_name = names.horse_name;
  character.horse_labels = label_object(f, {"horse.NamePart1Label", "horse.NamePart2Label"});
  // The state's type is only the fallback: with a default of 1, "HorseBody_3" still gives 33, and
  // an unrecognised body gives 1.
  character.horse_type_id =
      horse_type_for_body(field(f, "horse.Body"), request.state.horse_type_id);
  character.horse_look = horse_look(f);

  const auto created =
      db::attempt([&] { return db::create_character(request.state.db, account->id, character); });
  // Every cause of failure gets the same answer here, and the log record holds the database's own
  // text. No event has been sent at this point.
  if (!created) {
    log_database_error("character creation", created.error());
    return error_reply(std::string(NOT_CREATED));
  }
  const std::uint32_t character_id = *created;

  const std::string look = look_debug_text("PlayerLook", character.look, db::player_look_fields);
  const std::string horse =
      look_debug_text("HorseLook", character.horse_look, db::horse_look_fields);
  launcher_log().info("character created", {log::Field::display("user", account->username),
                                            {"character", character_id},
                                            log::Field::display("look", look),
                                            log::Field::display("horse", horse)});
  // Sent only once the rider is stored, so listeners don't hear of one whose creation failed.
  send_event(request.state,
             engine::event::CharacterCreated{
                 account->username, names.first_name + " " + names.last_name, names.horse_name});

  LauncherReply reply = ok_reply();
  reply.emplace_back("LauncherHash", echo_hash(request));
  reply.emplace_back("CharacterId", std::to_string(character_id));
  return reply;
}

}  // namespace hollimar::http
