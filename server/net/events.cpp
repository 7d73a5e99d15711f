/*
 * Turns the engine's shared event and request values into names, JSON, log parties and debug text,
 * and builds the channels that carry them. Each conversion is a std::visit over the variant and
 * keeps no state, so it depends on nothing but the value passed in. The JSON form takes its
 * leading type from the same name function that other callers use, so the two cannot drift apart.
 * The channel makers only fix the element type and capacity and hand back the sender and receiver
 * ends as a pair.
 */
#include "server/net/events.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "base/text.hpp"

namespace hollimar::engine {

namespace {

// Merges the call operators of several lambdas into one overload set, so that std::visit picks the
// lambda by the alternative's type. No visitor here has a catch-all, so a new alternative in a
// variant does not compile until each of its visitors handles it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// A text in double quotes with the usual escapes, as a debug form shows it.
std::string debug_quote(std::string_view raw) { return text::quote(text::decode_lossy(raw)); }

}  // namespace

std::string_view event_type(const ServerEvent& e) {
  // Every lambda returns a string literal: std::visit needs one common return type, and the
  // returned view stays valid after the event is gone.
  return std::visit(Overloaded{
                        [](const event::ClientConnected&) { return "client_connected"; },
                        [](const event::SetupContacted&) { return "setup_contacted"; },
                        [](const event::CharacterCreated&) { return "character_created"; },
                        [](const event::LoginRejected&) { return "login_rejected"; },
                        [](const event::PlayerJoined&) { return "player_joined"; },
                        [](const event::FriendJoined&) { return "friend_joined"; },
                        [](const event::PlayerLeft&) { return "player_left"; },
                        [](const event::ClientTimedOut&) { return "client_timed_out"; },
                    },
                    e);
}

log::Party log_party(const ServerEvent& event) {
  return std::visit(
      [](const auto& e) -> log::Party {
        using E = std::decay_t<decltype(e)>;
        // The choice is made at compile time by which field the event type has, address before
        // username. A PlayerJoined has only a username and is charged to that rider; a
        // ClientTimedOut has only an address.
        if constexpr (requires { e.address; }) {
          return text::address_party(std::string_view(e.address));
        } else if constexpr (requires { e.username; }) {
          return log::Party::rider(e.username);
        } else {
          // A new event type with neither field stops the build here instead of being charged to
          // the wrong party.
          static_assert(std::is_same_v<E, event::LoginRejected>);
          return e.party;
        }
      },
      event);
}

std::string to_json(const ServerEvent& e) {
  // The ordered variant keeps keys in insertion order, so the order of the assignments below is
  // the order in the output. A PlayerLeft of anna gives {"type":"player_left","username":"anna"}.
  nlohmann::ordered_json j;
  j["type"] = event_type(e);
  std::visit(Overloaded{
                 [&](const event::ClientConnected& v) { j["address"] = v.address; },
                 [&](const event::SetupContacted& v) {
                   j["username"] = v.username;
                   j["has_character"] = v.has_character;
                 },
                 [&](const event::CharacterCreated& v) {
                   j["username"] = v.username;
                   j["character"] = v.character;
                   j["horse"] = v.horse;
                 },
                 [&](const event::LoginRejected& v) { j["reason"] = v.reason; },
                 [&](const event::PlayerJoined& v) {
                   j["username"] = v.username;
                   j["character"] = v.character;
                   j["horse"] = v.horse;
                 },
                 [&](const event::FriendJoined& v) { j["username"] = v.username; },
                 [&](const event::PlayerLeft& v) { j["username"] = v.username; },
                 [&](const event::ClientTimedOut& v) { j["address"] = v.address; },
             },
             e);
  // An indent of -1 keeps it on one line, and false leaves non-ASCII text unescaped. With the
  // default error handler, dump would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::pair<EventSender, EventReceiver> make_event_channel(async::Executor ex) {
  return async::broadcast<ServerEvent>(std::move(ex), EVENT_SLOTS);
}

std::string debug_text(const EndSessionRequest& request) {
  return std::visit(Overloaded{
                        [](const PeerGone& r) {
                          const bool gave_way = r.why == PeerGone::Why::gave_way;
                          return fmt::format("PeerGone({}{})", address_text(r.address),
                                             gave_way ? ", gave way" : "");
                        },
                        [](const GameClosed& r) {
                          // Doubled braces are fmt's escape for a literal brace; the single pair
                          // takes the quoted name.
                          return fmt::format("GameClosed {{ username: {} }}",
                                             debug_quote(r.username));
                        },
                    },
                    request);
}

std::string debug_text(const AdminCommand& command) {
  return std::visit(Overloaded{
                        [](const admin_command::Kick& c) {
                          return fmt::format("Kick {{ username: {}, message: {} }}",
                                             debug_quote(c.username), debug_quote(c.message));
                        },
                        [](const admin_command::GiveMoney& c) {
                          return fmt::format("GiveMoney {{ username: {}, amount: {} }}",
                                             debug_quote(c.username), c.amount);
                        },
                        [](const admin_command::Broadcast& c) {
                          return fmt::format("Broadcast {{ message: {} }}", debug_quote(c.message));
                        },
                        [](const admin_command::GiveStarCoins& c) {
                          return fmt::format("GiveStarCoins {{ username: {}, amount: {} }}",
                                             debug_quote(c.username), c.amount);
                        },
                    },
                    command);
}

std::pair<HostActionSender, HostActionReceiver> make_host_action_channel(async::Executor ex) {
  return async::queue<HostAction>(std::move(ex), HOST_ACTION_SLOTS);
}

std::pair<EndSessionSender, EndSessionReceiver> make_end_session_channel(async::Executor ex) {
  // A capacity of 0 makes this queue unbounded, unlike the host-action queue above.
  return async::queue<EndSessionRequest>(std::move(ex), 0);
}

}  // namespace hollimar::engine
