#include "server/http/share.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/notify.hpp"
#include "base/http/upgrade.hpp"
#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "server/db/accounts.hpp"
#include "server/http/launcher.hpp"
#include "server/http/relay.hpp"

namespace hollimar::share {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view INVITE_INVALID =
    "This invite code is not valid any more. Ask your friend for a new one.";
constexpr std::string_view UPDATE_HOLLIMAR = "Please update Hollimar.";
constexpr std::string_view NAME_TAKEN =
    "That rider name is already used on this stable. Pick another name in Settings.";
constexpr std::string_view HOST_PROBLEM = "The host's stable had a problem. Try again.";
constexpr std::string_view TOO_MANY_NEW =
    "Too many new riders joined just now. Try again in a minute.";
constexpr std::string_view TOO_MANY_FRIENDS = "too many friends are connected";
constexpr std::size_t DEVICE_KEY_MIN_BYTES = 16;
// A friend's version text is theirs to choose; the log keeps a short one.
constexpr std::size_t FRIEND_VERSION_LOG_BYTES = 64;

// True for a JSON media type: "application/json" in any letter case, parameters allowed.
bool is_json_media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view type = content_type->substr(0, content_type->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return text::to_lower_ascii(type) == "application/json";
}

http::Response hello(const server::ShareState& state) {
  Hello body;
  body.name = state.name;
  body.sharing = state.invite->sharing();
  body.hollimar_version = PROGRAM_VERSION;
  return http::Response::json(body.serialize());
}

http::Response answer(const JoinResponse& response) {
  return http::Response::json(response.serialize());
}

static_assert(RelayGateLimits{}.ticket_life == std::chrono::seconds(http::LAUNCHER_TOKEN_SECONDS),
              "a join's ticket is good as long as its launcher token");

JoinResponse join(const server::ShareState& state, RelayGate& gate, const JoinRequest& request) {
  if (!invite_matches(*state.invite, request.code))
    return refused_join(std::string(INVITE_INVALID));
  if (request.device_key.size() < DEVICE_KEY_MIN_BYTES) {
    return refused_join(std::string(UPDATE_HOLLIMAR));
  }

  const std::span key(reinterpret_cast<const std::uint8_t*>(request.device_key.data()),
                      request.device_key.size());
  // Anyone with the invite could otherwise fill the database and the log with accounts.
  auto outcome = db::attempt([&] {
    return db::account_for_join(state.db, request.username, key, state.limits.new_accounts);
  });
  if (!outcome) {
    share_log().limited().log_as("join failed", log::Level::warn,
                                 fmt::format("join failed: {}", outcome.error()));
    return refused_join(std::string(HOST_PROBLEM));
  }
  if (std::holds_alternative<db::join::NameTaken>(*outcome)) {
    return refused_join(std::string(NAME_TAKEN));
  }
  if (std::holds_alternative<db::join::TooManyNew>(*outcome)) {
    return refused_join(std::string(TOO_MANY_NEW));
  }
  if (const auto* bad = std::get_if<db::join::BadName>(&*outcome))
    return refused_join(bad->message);
  const db::AccountRow account = std::get<db::join::Joined>(*outcome).account;
  // Joining again and again under one name spends that rider's budget of records.
  const log::ActingFor party(log::Party::rider(account.username));

  auto token = db::attempt([&] {
    return db::issue_token(state.db, db::TokenKind::launcher, account.id,
                           http::LAUNCHER_TOKEN_SECONDS);
  });
  if (!token) {
    share_log().limited().log_as("join token failed", log::Level::warn,
                                 fmt::format("join token failed: {}", token.error()));
    return refused_join(std::string(HOST_PROBLEM));
  }

  const std::string version =
      request.hollimar_version ? text::cut_for_log(text::strip_controls(*request.hollimar_version),
                                                   FRIEND_VERSION_LOG_BYTES)
                               : std::string("unknown");
  share_log().info("friend joined", {{"user", account.username}, {"friend_version", version}});
  auto events = state.events;
  events.send(engine::event::FriendJoined{account.username});
  // The friend's relays present this ticket: they then have places and openings of their own.
  gate.issue(relay_ticket(*token), account.id);

  JoinResponse admitted;
  admitted.ok = true;
  admitted.username = account.username;
  admitted.user_id = account.id;
  admitted.launcher_hash = std::move(*token);
  admitted.hollimar_version = PROGRAM_VERSION;
  return admitted;
}

asio::awaitable<void> hold_place_while(RelayGate::Pass pass, asio::awaitable<void> relay) {
  const RelayGate::Pass held = std::move(pass);
  co_await std::move(relay);
}

// Points the gate's word at a wake-up for as long as it lives, and at nobody after.
class Watching {
 public:
  Watching(const std::shared_ptr<GateSignal>& signal, std::function<void()> on_fire)
      : signal_(signal) {
    signal_->watch(std::move(on_fire));
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
  ~Watching() { signal_->watch(nullptr); }

 private:
  std::shared_ptr<GateSignal> signal_;
};

// Waits until the pass has its place, it must give way, or `limit` has passed; whether the
// relay may be set up: it has its place and keeps it.
asio::awaitable<bool> wait_for_place(const RelayGate::Pass& pass, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!pass.placed()->fired() && !pass.give_way()->fired()) {
    const async::Executor executor = co_await asio::this_coro::executor;
    async::Notify woken(executor);
    const Watching placed(pass.placed(), [&woken] { woken.notify_one(); });
    const Watching give_way(pass.give_way(), [&woken] { woken.notify_one(); });
    asio::steady_timer timer(executor, limit);
    while (!pass.placed()->fired() && !pass.give_way()->fired() &&
           timer.expiry() > asio::steady_timer::clock_type::now()) {
      co_await (woken.async_wait(use_tuple) || timer.async_wait(use_tuple));
    }
  }
  co_return pass.placed()->fired() && !pass.give_way()->fired();
}

// For the opening handshake: drops the connection when the relay must give way meanwhile, so
// nothing of it is set up. The word comes on the gate's thread; the drop runs on the
// websocket's strand, where this ends too.
class CutHandshakeOnGiveWay {
 public:
  CutHandshakeOnGiveWay(RelaySocket& ws, const std::shared_ptr<GateSignal>& give_way)
      : ws_(std::make_shared<RelaySocket*>(&ws)),
        watching_(give_way, [strand = ws.get_executor(), ws = ws_] {
          asio::post(strand, [ws] {
            if (*ws == nullptr) return;
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(**ws).socket().close(ignored);
          });
        }) {}
  CutHandshakeOnGiveWay(const CutHandshakeOnGiveWay&) = delete;
  CutHandshakeOnGiveWay& operator=(const CutHandshakeOnGiveWay&) = delete;
  ~CutHandshakeOnGiveWay() { *ws_ = nullptr; }

 private:
  std::shared_ptr<RelaySocket*> ws_;  // none once the handshake is over
  Watching watching_;
};

// The relay route: query, then upgrade, then the friend's secret, then the gate (the ticket, the
// friend's own places, a free place or one won from the friend holding most, the opening rate);
// then the wait for a won place, and only then is the websocket accepted and handed to its relay.
// Nothing here is logged but a refusal at the gate.
asio::awaitable<std::optional<http::Response>> relay(server::ShareState state,
                                                     std::shared_ptr<RelayGate> gate,
                                                     http::Request request,
                                                     http::Upgrade& upgrade) {
  const auto query = RelayQuery::deserialize(request.query);
  if (!query) {
    co_return http::Response::text(400, "Failed to deserialize query string: " + query.error());
  }
  if (!upgrade.is_websocket()) {
    co_return http::Response::text(400, "Expected a websocket upgrade request");
  }
  // Read before the check: a change right after it then still ends the relay.
  const std::uint64_t changes = state.invite->changes();
  if (!invite_matches(*state.invite, query->code)) {
    co_return http::Response::text(403, "invalid invite");
  }
  // After the secret, so no one without it can spend the friends' places or rate.
  auto pass = gate->admit(query->ticket);
  if (!pass) {
    if (pass.error() == RelayRefusal::places) {
      share_log().limited().warn("relay refused: too many relays");
    } else {
      share_log().limited().warn("relay refused: relays opened too fast");
    }
    co_return http::Response::text(503, std::string(TOO_MANY_FRIENDS));
  }
  // A place won from another friend is this relay's once the relay that gave it way has ended:
  // the stable never holds more relays than places.
  if (!co_await wait_for_place(*pass, state.limits.place_wait)) {
    if (pass->give_way()->fired()) {
      share_log().limited().warn("relay refused: it gave way while it waited for its place");
    } else {
      share_log().limited().warn("relay refused: the place it won did not come free in time");
    }
    co_return http::Response::text(503, std::string(TOO_MANY_FRIENDS));
  }

  RelaySocket ws(upgrade.take());
  // The opening handshake must be done within the accept time-out; a friend that stops
  // half-way does not hold a place.
  ws.set_option(websocket::stream_base::timeout{state.limits.accept_timeout,
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::permessage_deflate{});  // no compression
  boost::system::error_code accept_error;
  {
    const CutHandshakeOnGiveWay cut(ws, pass->give_way());
    std::tie(accept_error) = co_await ws.async_accept(upgrade.request(), use_tuple);
  }
  if (accept_error) co_return std::nullopt;

  const auto executor = ws.get_executor();
  // A message carries one datagram, far below the message limit; a longer message ends the
  // relay instead of making the host buffer it.
  RelayOptions options{state.invite,
                       changes,
                       state.limits.relay_idle,
                       state.limits.max_message,
                       state.limits.relay_write_limit,
                       state.limits.relay_close_limit,
                       pass->give_way(),
                       state.limits.relay_give_way_limit};
  // The websocket's executor is the connection's strand, which the relay keeps as its own.
  state.relays->spawn_on_serial(
      executor,
      hold_place_while(std::move(*pass), run_relay(std::move(ws), state.udp_addr, state.end_session,
                                                   std::move(options))));
  co_return std::nullopt;
}

}  // namespace

std::string new_invite_code(std::size_t symbols, random::Source& source) {
  std::string code;
  code.reserve(symbols);
  while (code.size() < symbols) {
    const std::uint64_t value = source.next_u64();
    // Dropping values with bit 58 set leaves the top five bits uniform over 32 symbols.
    if (value & (std::uint64_t{1} << 58)) continue;
    code.push_back(INVITE_ALPHABET[value >> 59]);
  }
  return code;
}

bool invite_matches(const server::InviteStore& store, std::string_view presented) {
  return store.read([&](const std::optional<std::string>& code) {
    if (!code || presented.empty() || presented.size() != code->size()) return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < presented.size(); ++i) {
      difference |= static_cast<unsigned char>(presented[i] ^ (*code)[i]);
    }
    return difference == 0;
  });
}

JoinResponse refused_join(std::string text) {
  JoinResponse response;
  response.ok = false;
  response.error = std::move(text);
  response.hollimar_version = PROGRAM_VERSION;
  return response;
}

std::string masked_code(std::string_view code) { return text::first_chars(code, 2) + "…"; }

boost::asio::ip::udp::endpoint relay_target(const boost::asio::ip::udp::endpoint& engine) {
  if (!engine.address().is_unspecified()) return engine;
  return {loopback_like(engine.address()), engine.port()};
}

std::shared_ptr<async::TaskGroup> relay_group() {
  return std::make_shared<async::TaskGroup>([](std::exception_ptr failure) {
    share_log().limited().failure(log::Level::warn, "relay failed", failure);
  });
}

http::Router router(server::ShareState state) {
  http::Router routes;
  routes.route("GET", "/hollimar/hello", [state](const http::Request&) { return hello(state); });
  auto gate = RelayGate::make(state.limits.relays, state.clock);
  routes.route("POST", "/hollimar/join", [state, gate](const http::Request& request) {
    if (!is_json_media_type(request.header("Content-Type"))) {
      return http::Response::text(415, "Expected request with `Content-Type: application/json`");
    }
    auto body = JoinRequest::deserialize(request.body);
    if (!body) {
      return http::Response::text(
          400, "Failed to deserialize the JSON body into the target type: " + body.error());
    }
    return answer(join(state, *gate, *body));
  });
  routes.upgrade_route("GET", "/hollimar/relay",
                       [state, gate](http::Request request, http::Upgrade& upgrade) {
                         return relay(state, gate, std::move(request), upgrade);
                       });
  return routes;
}

}  // namespace hollimar::share
