// The small shared types through which the engine task meets the rest of the server: session
// ids, the world's outbox, the server events broadcast to whoever listens, and the requests
// other tasks send the engine (end a session, run a host action), with their channels.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/address_text.hpp"
#include "base/async/primitives.hpp"
#include "base/log_budget.hpp"

namespace hollimar::engine {

// The number by which the engine and the world name a session; never reused by one engine.
using SessionId = std::uint64_t;

using PeerAddress = boost::asio::ip::udp::endpoint;

// An address as events and log records show it.
using text::address_text;

// --- the world's outbox -----------------------------------------------------------------------

// One queued server-to-client action; the world appends them, the engine sends them in order.
struct OutboxEntry {
  enum class Delivery : std::uint8_t { reliable = 0, unreliable = 1, end_session = 2 };

  Delivery delivery = Delivery::reliable;
  std::uint8_t message_id = 0;  // unused for end_session
  SessionId session = 0;
  std::vector<std::uint8_t> payload;  // empty for end_session
  // Another rider's message passed on (chat, its values, actor syncs, movement): left out
  // while the session's resend queue is past the relay marks (reliability.hpp), the heaviest
  // senders' first.
  bool relayed = false;
  // The session whose rider sent what is relayed; 0 for entries not relayed.
  SessionId from = 0;
  // A relayed state of which only the newest counts (a rider's horse): one left out is held
  // for the session, the newest of each sender and id, and sent once the session is back under
  // the relay mark, so that a lagging session never keeps an old one for good. It is counted as
  // left out only if it is dropped unsent.
  bool newest_only = false;

  static OutboxEntry reliable(SessionId session, std::uint8_t message_id,
                              std::vector<std::uint8_t> payload) {
    return {Delivery::reliable, message_id, session, std::move(payload)};
  }
  static OutboxEntry unreliable(SessionId session, std::uint8_t message_id,
                                std::vector<std::uint8_t> payload) {
    return {Delivery::unreliable, message_id, session, std::move(payload)};
  }
  // The message of the rider of session `from` relayed to `session`, reliable or not.
  static OutboxEntry relay(SessionId from, SessionId session, std::uint8_t message_id,
                           std::vector<std::uint8_t> payload, bool reliable) {
    return {reliable ? Delivery::reliable : Delivery::unreliable,
            message_id,
            session,
            std::move(payload),
            true,
            from};
  }
  // The newest state of the rider of session `from` relayed to `session`, reliably.
  static OutboxEntry relay_state(SessionId from, SessionId session, std::uint8_t message_id,
                                 std::vector<std::uint8_t> payload) {
    OutboxEntry entry = relay(from, session, message_id, std::move(payload), true);
    entry.newest_only = true;
    return entry;
  }
  // Forget the session without sending anything and without calling the world.
  static OutboxEntry end_session(SessionId session) {
    return {Delivery::end_session, 0, session, {}};
  }
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

using Outbox = std::vector<OutboxEntry>;

// --- server events ------------------------------------------------------------------------------

namespace event {
struct ClientConnected {
  std::string address;
};
struct SetupContacted {
  std::string username;
  bool has_character = false;
};
struct CharacterCreated {
  std::string username;
  std::string character;
  std::string horse;
};
struct LoginRejected {
  std::string reason;
  // Whom the event's record is charged to (not part of the event): the party the refusal's
  // own record was written for.
  log::Party party{};
};
struct PlayerJoined {
  std::string username;
  std::string character;
  std::string horse;
};
struct FriendJoined {
  std::string username;
};
struct PlayerLeft {
  std::string username;
};
struct ClientTimedOut {
  std::string address;
};
}  // namespace event

using ServerEvent = std::variant<event::ClientConnected, event::SetupContacted,
                                 event::CharacterCreated, event::LoginRejected, event::PlayerJoined,
                                 event::FriendJoined, event::PlayerLeft, event::ClientTimedOut>;

// The variant's name as its JSON "type": "client_connected", "player_left", ...
std::string_view event_type(const ServerEvent& event);

// Whom the event's record is written for (base/log_budget.hpp), as the records that made it
// were: the address of a connect or a time-out, the rider of a sign-in, join, spawn or leave,
// the party a refused login was charged to.
log::Party log_party(const ServerEvent& event);

// One compact JSON object: "type" first, then the variant's fields in their order. Text that
// is not valid UTF-8 is written with replacement characters.
std::string to_json(const ServerEvent& event);

// The broadcast channel of server events (256 slots). A send that finds no receiver is lost,
// and every sender ignores that. Bounded because peers cause events (every connect is one): a
// slow receiver misses the oldest events instead of the channel growing.
inline constexpr std::size_t EVENT_SLOTS = 256;
using EventSender = async::BroadcastSender<ServerEvent>;
using EventReceiver = async::BroadcastReceiver<ServerEvent>;
std::pair<EventSender, EventReceiver> make_event_channel(async::Executor ex);

// --- requests to the engine ---------------------------------------------------------------------

// End the session of this peer address (sent by a relay when its websocket ends). What else
// comes from the address for a while after is left over from before the end and is dropped;
// the lease, the relay's socket, keeps the address from being taken meanwhile (base/async's
// make_shared_on ends it on the relay's executor, wherever the engine lets go of it).
struct PeerGone {
  // Why the relay ended: its game closed the websocket, or the stable had the relay give its
  // place to another friend; the session's end is recorded so.
  enum class Why { closed, gave_way };
  PeerAddress address;
  std::shared_ptr<const void> lease = nullptr;
  Why why = Why::closed;
};
// End the session of the in-world rider with this user name.
struct GameClosed {
  std::string username;
};
using EndSessionRequest = std::variant<PeerGone, GameClosed>;

// "PeerGone(127.0.0.1:5000)", "PeerGone(127.0.0.1:5000, gave way)" or
// "GameClosed { username: \"anna\" }".
std::string debug_text(const EndSessionRequest& request);

namespace admin_command {
struct Kick {
  std::string username;
  std::string message;
};
struct GiveMoney {
  std::string username;
  std::int32_t amount = 0;
};
struct Broadcast {
  std::string message;
};
struct GiveStarCoins {
  std::string username;
  std::int32_t amount = 0;
};
}  // namespace admin_command

// A host action for the world.
using AdminCommand = std::variant<admin_command::Kick, admin_command::GiveMoney,
                                  admin_command::Broadcast, admin_command::GiveStarCoins>;

// "Kick { username: \"anna\", message: \"bye\" }", "GiveMoney { username: \"anna\", amount: 5 }".
std::string debug_text(const AdminCommand& command);

// A host action's answer: a success text, or (unexpected) a failure text.
using HostActionResult = std::expected<std::string, std::string>;

// A host action together with the one-shot that carries its answer back.
struct HostAction {
  AdminCommand command;
  async::OneShotSender<HostActionResult> reply;
};

// The host-action channel (32 items) and the unbounded end-session channel; the engine task
// is the only receiver of each.
inline constexpr std::size_t HOST_ACTION_SLOTS = 32;
using HostActionSender = async::QueueSender<HostAction>;
using HostActionReceiver = async::QueueReceiver<HostAction>;
std::pair<HostActionSender, HostActionReceiver> make_host_action_channel(async::Executor ex);

using EndSessionSender = async::QueueSender<EndSessionRequest>;
using EndSessionReceiver = async::QueueReceiver<EndSessionRequest>;
std::pair<EndSessionSender, EndSessionReceiver> make_end_session_channel(async::Executor ex);

// The number of riders in the world; the engine is its only writer.
using PlayersOnline = std::shared_ptr<std::atomic<std::uint32_t>>;

}  // namespace hollimar::engine
