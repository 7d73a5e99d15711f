// The engine's table of live sessions, by session id and by peer address. It holds at most
// MAX_SESSIONS sessions, and at most MAX_SESSIONS_PER_ADDRESS of them from one host (the host
// key of base/host_key.hpp): a handshake needs only the key every game client carries, so
// without that cap one sender could fill the table and lock every real client out. New sessions
// are also counted over time, so that one sender replacing its own session again and again
// (each a session's start and end, for the world and the log) meets a limit too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/host_key.hpp"
#include "server/net/events.hpp"
#include "server/net/relay_shares.hpp"
#include "server/net/reliability.hpp"

namespace hollimar::engine {

// Sessions the table holds at most; a request beyond it is refused: connect requests from many
// addresses cannot grow the table, or the tick's walk over it, without bound.
inline constexpr std::size_t MAX_SESSIONS = 256;
// Sessions from one host: an IPv4 address or an IPv6 /64 network (what one peer is given). A
// loopback host is one port (a friend's relay, a client on this PC), which holds one session.
inline constexpr std::size_t MAX_SESSIONS_PER_ADDRESS = 8;
// New sessions one host may open at once, and how often it gets one more: a game start, a
// reconnect, or a few players behind one router starting together stay far below; a sender
// replacing its session without pause gets 15 a minute.
inline constexpr std::size_t NEW_SESSIONS_AT_ONCE = 16;
inline constexpr std::chrono::seconds NEW_SESSION_EVERY{4};
// Hosts whose use of the allowance is remembered at most, so many senders cannot grow the
// memory. A host is forgotten only once its allowance is whole again; while the table is full
// of hosts still using theirs, every new host shares one allowance, so that no number of
// new hosts flushes out a host that has spent its own.
inline constexpr std::size_t ALLOWANCES_KEPT = 4096;

// One connected client.
struct ClientSession : SessionReliability {
  Bytes stored_connect_reply;  // framed, unsealed; sent again to a repeated request
  PeerAddress peer;
  SessionId id = 0;
  std::uint32_t token = 0;
  std::uint16_t sid = 0;
  // What the other riders offered it to relay lately, for the cut past the relay mark.
  RelayShares relay_shares;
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
  // live session at this very address, so only the allowance counts. Forgets the allowances
  // that are whole again when it needs the room.
  Room room_for(const PeerAddress& peer, Instant now, bool replacing);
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
  // Hosts whose allowance of new sessions is partly in use (kept at most ALLOWANCES_KEPT; the
  // shared allowance of the hosts beyond them is not counted).
  std::size_t allowances_kept() const { return allowances_.size(); }
  // The smallest session number from 1 upward that no live session holds.
  std::uint16_t free_sid() const;

  Sessions::iterator begin() { return sessions_.begin(); }
  Sessions::iterator end() { return sessions_.end(); }
  Sessions::const_iterator begin() const { return sessions_.begin(); }
  Sessions::const_iterator end() const { return sessions_.end(); }

 private:
  using HostKey = hosts::HostKey;
  // The instant at which the allowance `peer` uses is whole again: its host's own, or, for a
  // host the full table does not hold, the shared one; none when it is whole.
  Instant* allowance_of(const HostKey& host, Instant now);
  // Forgets the allowances that are whole again, when the table is full and one may be.
  void forget_whole_allowances(Instant now);

  Sessions sessions_;
  std::unordered_map<PeerAddress, SessionId, PeerAddressHash, PeerAddressEqual> by_address_;
  std::map<HostKey, std::size_t> per_host_;
  // For each host with part of its allowance in use, the instant it is whole again; it grows by
  // NEW_SESSION_EVERY with each new session, from now when it lies in the past, and a session
  // is let in while it lies at most NEW_SESSIONS_AT_ONCE - 1 steps ahead.
  std::map<HostKey, Instant> allowances_;
  // The earliest of those instants (none sooner is kept), so a full table is walked only
  // when an allowance may have come whole.
  Instant earliest_whole_ = Instant::max();
  // The allowance that hosts beyond a full table share.
  Instant shared_whole_at_{};
};

}  // namespace hollimar::engine
