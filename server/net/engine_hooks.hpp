// What the engine task needs of the game world: eight operations and the outbox. The world
// implements this interface; the engine owns it and calls it only from its own task, one call
// at a time, and drains the outbox right after each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "server/net/events.hpp"
#include "server/net/reliability.hpp"

namespace hollimar::engine {

class WorldHooks {
 public:
  virtual ~WorldHooks() = default;

  // A game message (id 13 and above) of a live session, with its receive instant.
  virtual void handle_message(SessionId session, std::uint8_t message_id,
                              std::span<const std::uint8_t> payload, Instant received) = 0;
  // The 10 ms tick: spawns, autosave and whatever else runs on time.
  virtual void tick(Instant now) = 0;
  // A session has ended (also called for a session the world never saw log in).
  virtual void session_ended(SessionId session) = 0;
  // The session of the in-world rider with this user name (ASCII letters without case).
  virtual std::optional<SessionId> find_session_by_user_name(std::string_view user_name) const = 0;
  // Riders in the world (spawned ones only).
  virtual std::size_t count_players_in_world() const = 0;
  // Saves every rider; called once at stop.
  virtual void save_all_players() = 0;
  // Runs a host action and answers with a success or failure text.
  virtual HostActionResult run_host_action(const AdminCommand& command) = 0;
  // The log party (base/log_budget.hpp) of a session's records once its rider has logged in;
  // none before, when they are its peer address's.
  virtual std::optional<log::Party> log_party(SessionId) const { return std::nullopt; }
  // Whether a game message of this id and of at least `payload_bytes` from the session would be
  // dropped without its body being read (its sender's relay budget cannot take it, say), so
  // that the engine may drop it before it deciphers the rest of the datagram. Only asks: the
  // engine has checked nothing past the first block, so anyone who can send from the rider's
  // address could have made it; it writes no record, counts no refusal and takes nothing in her
  // name (the engine counts the drop as its own). What she sent past her budget in a datagram
  // checked whole is counted and recorded by handle_message.
  virtual bool refuses_unread(SessionId, std::uint8_t /*message_id*/,
                              std::size_t /*payload_bytes*/) const {
    return false;
  }

  // Entries queued since the engine's last drain, in the order the world produced them. The
  // world only appends; the engine takes everything out after each call above.
  virtual Outbox& outbox() = 0;
};

}  // namespace hollimar::engine
