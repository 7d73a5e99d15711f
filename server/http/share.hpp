// Opening a stable to friends: the sharing routes ("/hollimar/hello", "/hollimar/join" and the
// relay websocket "/hollimar/relay"), served on the launcher's port, with the invite secret's
// drawing and checking.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/task_group.hpp"
#include "base/clock.hpp"
#include "base/http/server.hpp"
#include "base/random.hpp"
#include "base/rate.hpp"
#include "proto/share_bodies.hpp"
#include "server/db/accounts.hpp"
#include "server/db/handle.hpp"
#include "server/http/invite_store.hpp"
#include "server/http/relay_gate.hpp"
#include "server/net/events.hpp"

namespace hollimar::share {

// Bounds on what friends can make a shared stable hold; the reasons are at their use.
struct ShareLimits {
  db::NewAccountLimit new_accounts;
  // The relays' places and openings, for the whole stable and for each friend.
  RelayGateLimits relays;
  std::size_t max_message = RELAY_MESSAGE_LIMIT;
  std::chrono::milliseconds relay_idle{90'000};
  std::chrono::milliseconds relay_write_limit = RELAY_WRITE_LIMIT;
  std::chrono::milliseconds relay_close_limit = RELAY_CLOSE_LIMIT;
  std::chrono::milliseconds relay_give_way_limit = RELAY_GIVE_WAY_LIMIT;
  // How long a friend that won a place waits for the relay that gave it way to end; it ends
  // within the give-way limit, so a wait past twice that is answered as a full stable.
  std::chrono::milliseconds place_wait = 2 * RELAY_GIVE_WAY_LIMIT;
  std::chrono::milliseconds accept_timeout{30'000};
};

}  // namespace hollimar::share

namespace hollimar::server {

// What the sharing routes work with; each request gets its own copy.
struct ShareState {
  std::string name;  // the stable's name
  // Where relays send the friends' datagrams: the engine's bound address, or the loopback
  // address of its family when the engine listens on every address.
  boost::asio::ip::udp::endpoint udp_addr;
  db::Db db;
  engine::EventSender events;
  std::shared_ptr<InviteStore> invite;
  engine::EndSessionSender end_session;
  share::ShareLimits limits;
  // The relays' owner, made by share::relay_group: the routes start each relay there, and the
  // stable ends those left at its stop.
  std::shared_ptr<async::TaskGroup> relays;
  // What the relays' opening rate is measured on; none: the steady clock.
  std::shared_ptr<const clock::Clock> clock = nullptr;
};

}  // namespace hollimar::server

namespace hollimar::share {

// The 32 symbols of an invite secret: capital letters without I and O, then 2 to 9.
inline constexpr std::string_view INVITE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t INVITE_SYMBOLS = 10;

// A new secret of `symbols` symbols, each uniform over the alphabet. A failing source ends
// with its error: a secret never comes from a weaker one.
std::string new_invite_code(std::size_t symbols, random::Source& source = random::secure_source());

// True when `presented` is exactly the stored secret. Compares every byte whatever the
// outcome, so the time taken does not tell how much of a guess was right.
bool invite_matches(const server::InviteStore& store, std::string_view presented);

// The answer to a refused join: `ok` false with `text` for the friend.
JoinResponse refused_join(std::string text);

// An invite secret as log records may show it: its first two symbols and "…".
std::string masked_code(std::string_view code);

// Where a relay sends datagrams for an engine bound to `engine`: a wildcard address is no
// destination, so it becomes the loopback address of its family.
boost::asio::ip::udp::endpoint relay_target(const boost::asio::ip::udp::endpoint& engine);

// A group for the relays of one stable; a relay's failure goes to the log.
std::shared_ptr<async::TaskGroup> relay_group();

// The sharing routes bound to `state`.
http::Router router(server::ShareState state);

}  // namespace hollimar::share
