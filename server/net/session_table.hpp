// The engine's table of live sessions, by session id and by peer address. It holds at most
// MAX_SESSIONS sessions, and at most MAX_SESSIONS_PER_ADDRESS of them from one address that is
// not a loopback one: a handshake needs only the key every game client carries, so without
// that cap one sender could fill the table and lock every real client out. New sessions are
// also counted over time, so that one sender replacing its own session again and again (each
// a session's start and end, for the world and the log) meets a limit too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "server/net/events.hpp"
#include "server/net/reliability.hpp"

namespace hollimar::engine {

// Sessions the table holds at most; a request beyond it is refused: connect requests from many
// addresses cannot grow the table, or the tick's walk over it, without bound.
inline constexpr std::size_t MAX_SESSIONS = 256;
// Sessions from one IPv4 address, or one IPv6 /64 network (what one host is given), unless it
// is a loopback address: friends' relays (capped on their own) and clients on this PC.
inline constexpr std::size_t MAX_SESSIONS_PER_ADDRESS = 8;
// New sessions one host may open at once, and how often it gets one more: a game start, a
// reconnect, or a few players behind one router starting together stay far below; a sender
// replacing its session without pause gets 15 a minute. The host is the one the per-address
// cap counts; a loopback address (a friend's relay, a client on this PC) counts by its port
// too, as each of those is one client.
inline constexpr std::size_t NEW_SESSIONS_AT_ONCE = 16;
inline constexpr std::chrono::seconds NEW_SESSION_EVERY{4};
// Hosts whose use of the allowance is remembered at most; beyond it those nearest to a full
// allowance are forgotten (given it whole again), so many senders cannot grow the memory.
inline constexpr std::size_t ALLOWANCES_KEPT = 4096;

// One connected client.
struct ClientSession : SessionReliability {
  Bytes stored_connect_reply;  // framed, unsealed; sent again to a repeated request
  PeerAddress peer;
  SessionId id = 0;
  std::uint32_t token = 0;
  std::uint16_t sid = 0;
};

// Equality of peer addresses: family, address, port, and for IPv6 flow information and scope.
struct PeerAddressHash {
  std::size_t operator()(const PeerAddress& a) const;
};
struct PeerAddressEqual {
  bool operator()(const PeerAddress& a, const PeerAddress& b) const;
};

class SessionTable {
 public:
  using Sessions = std::unordered_map<SessionId, ClientSession>;
  // new_too_soon: the host has used its allowance of new sessions.
  enum class Room { free, table_full, address_full, new_too_soon };

  // Whether a new session from `peer` fits at `now`. `replacing`: it takes the place of the
  // live session at this very address, so only the allowance counts.
  Room room_for(const PeerAddress& peer, Instant now, bool replacing) const;
  // Adds a session whose id and peer address are not in the table, room_for said free; it
  // uses one of its host's allowance at `now`.
  void insert(ClientSession session, Instant now);
  // Removes a session from both indexes; false when it was not there.
  bool erase(SessionId id);

  ClientSession* find(SessionId id);
  const ClientSession* find(SessionId id) const;
  // The session of a peer address.
  ClientSession* at(const PeerAddress& peer);
  const ClientSession* at(const PeerAddress& peer) const;
  bool contains(const PeerAddress& peer) const { return by_address_.contains(peer); }
  std::size_t size() const { return sessions_.size(); }
  // Keys whose allowance of new sessions is partly in use (kept at most ALLOWANCES_KEPT).
  std::size_t allowances_kept() const { return allowances_.size(); }
  // The smallest session number from 1 upward that no live session holds.
  std::uint16_t free_sid() const;

  Sessions::iterator begin() { return sessions_.begin(); }
  Sessions::iterator end() { return sessions_.end(); }
  Sessions::const_iterator begin() const { return sessions_.begin(); }
  Sessions::const_iterator end() const { return sessions_.end(); }

 private:
  // The IPv4 address, or the IPv6 /64 network, that the per-address cap counts; none for a
  // loopback address.
  using HostKey = std::pair<std::uint64_t, std::uint64_t>;
  static std::optional<HostKey> host_key(const PeerAddress& peer);
  // What the allowance counts: the host key and 0, or a loopback address and its port (with a
  // bit above it, so no host key's entry is one).
  using AllowanceKey = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
  static AllowanceKey allowance_key(const PeerAddress& peer);
  // Forgets the allowances used up longest ago, when too many are kept.
  void forget_allowances(Instant now);

  Sessions sessions_;
  std::unordered_map<PeerAddress, SessionId, PeerAddressHash, PeerAddressEqual> by_address_;
  std::map<HostKey, std::size_t> per_host_;
  // For each key with part of its allowance in use, the instant it is whole again; it grows by
  // NEW_SESSION_EVERY with each new session, from now when it lies in the past, and a session
  // is let in while it lies at most NEW_SESSIONS_AT_ONCE - 1 steps ahead.
  std::map<AllowanceKey, Instant> allowances_;
};

}  // namespace hollimar::engine
