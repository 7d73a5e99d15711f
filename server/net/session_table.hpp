// The engine's table of live sessions, by session id and by peer address. It holds at most
// MAX_SESSIONS sessions, and at most MAX_SESSIONS_PER_ADDRESS of them from one host (the host
// key of base/host_key.hpp): a handshake needs only the key every game client carries, so
// without that cap one sender could fill the table and lock every real client out. New sessions
// are also counted over time, so that one sender replacing its own session again and again
// (each a session's start and end, for the world and the log) meets a limit too. The table
// keeps the order sessions came in, so that a full one can give way to a new client at the
// cost of the first session that has not logged in (the engine knows which have).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/host_key.hpp"
#include "base/rate.hpp"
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
// An IPv6 /48 has an allowance of its own beside each of its /64s', so that a sender minting
// /64s gets no more than this. A /48 may be one site or hundreds of home lines and phones, hence
// the reserve below.
inline constexpr std::size_t NEW_SESSIONS_AT_ONCE_PER_SITE = 64;
inline constexpr std::chrono::seconds NEW_SESSION_EVERY_PER_SITE{1};
// The last half of a /48's allowance is a reserve: a session from it costs its /64 half of its
// own allowance, so only a /64 that still has that half gets one. A few /64s spending theirs
// again and again each get back to half only every 32 s and leave the reserve to their
// neighbours (it takes 32 of them to keep it spent), while a sender minting fresh /64s still
// gets the /48's 64 at once and one a second, and no more.
inline constexpr std::size_t SITE_RESERVE = NEW_SESSIONS_AT_ONCE_PER_SITE / 2;
inline constexpr std::size_t RESERVE_SESSION_COST = NEW_SESSIONS_AT_ONCE / 2;
// Hosts (and /48 sites) whose allowance is remembered at most: 64 Ki entries of 27 bytes, in
// sets of 8. A spent allowance is whole again 64 s after its last session, so a table full of
// spent ones takes a thousand new hosts a second; beyond that a new host takes the place of the
// one in its set that is whole soonest, which gives a sender of that many hosts nothing it did
// not already have through them.
inline constexpr std::size_t ALLOWANCES_KEPT = 64 * 1024;

// The allowances of new sessions, one per host, in a table of fixed size and fixed work: a
// host's entry lives in one set of WAYS entries, chosen by a hash keyed with a random seed so
// nobody can aim many hosts at one set. An entry whose allowance is whole holds nothing worth
// keeping and is free; when a set has none free, a new host takes the place of the entry whole
// soonest. Each look-up or take walks one set, however full the table.
class HostAllowances {
 public:
  // The bytes of a host key (base/host_key.hpp), or of a /48 site's key made from one.
  using Key = std::array<std::uint8_t, hosts::HostKey::SIZE>;
  struct Seed {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
  };
  static constexpr std::size_t WAYS = 8;

  // `sets` is rounded up to a power of two.
  HostAllowances(std::size_t sets, Seed seed);

  // The allowance of `key`; a key without an entry has its allowance whole.
  rate::Allowance of(const Key& key) const;
  // Whether `units` more fit in the allowance of `key` at `now`.
  bool holds(const Key& key, Instant now, const rate::Rate& rate, std::uint64_t units) const;
  // Takes `units` from the allowance of `key` (whether they fit or not: room_for asked first),
  // making its entry when it has none. That entry never takes the place of `keep`'s.
  void take(const Key& key, Instant now, const rate::Rate& rate, std::uint64_t units,
            const Key* keep = nullptr);

  // The set `key` belongs to, and the entries whose allowance is partly in use at `now`, for
  // tests and counts.
  std::size_t set_of(const Key& key) const;
  std::size_t in_use(Instant now) const;
  std::size_t capacity() const { return sets_.size() * WAYS; }

 private:
  struct Set {
    std::array<Key, WAYS> keys{};
    std::array<rate::Allowance, WAYS> allowances{};
  };
  // No padding: 27 bytes an entry.
  static_assert(sizeof(Set) == WAYS * (hosts::HostKey::SIZE + sizeof(rate::Allowance)));
  Seed seed_;
  std::vector<Set> sets_;
};

// One connected client.
struct ClientSession : SessionReliability {
  Bytes stored_connect_reply;  // framed, unsealed; sent again to a repeated request
  PeerAddress peer;
  SessionId id = 0;
  std::uint32_t token = 0;
  std::uint16_t sid = 0;
  // What the other riders offered it to relay lately, for the cut past the relay mark.
  RelayShares relay_shares;
  // The newest states left out past the relay mark (OutboxEntry::newest_only), one at most of
  // each live sender and id, to be sent once the session is back under the mark. Not yet
  // counted as left out: the engine counts one when it drops it unsent.
  std::vector<OutboxEntry> held_states;
  std::uint64_t admitted = 0;  // sessions the table let in before this one: their order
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
  // new_too_soon: the host (or its /48) has used its allowance of new sessions.
  enum class Room { free, table_full, address_full, new_too_soon };

  // The allowances' hash is keyed with a seed drawn from the operating system's generator.
  SessionTable();
  explicit SessionTable(HostAllowances::Seed seed);

  // Whether a new session from `peer` fits at `now`, cheapest refusal first: the host's share
  // of the table, its allowance, its /48's (and the reserve's price), then the table's room.
  // `replacing`: it takes the place of the live session at this very address, so only the
  // allowances count.
  Room room_for(const PeerAddress& peer, Instant now, bool replacing) const;
  // Adds a session whose id and peer address are not in the table, room_for said free; it
  // uses one session of its host's allowance and of its /48's at `now` (RESERVE_SESSION_COST of
  // its host's when only the /48's reserve was left).
  void insert(ClientSession session, Instant now);
  // Removes a session from both indexes; false when it was not there.
  bool erase(SessionId id);

  // The session that came in first among those `logged_in` says false for; none when every
  // session has logged in. Walks the whole table, which holds at most MAX_SESSIONS.
  template <typename LoggedIn>
  std::optional<SessionId> first_not(LoggedIn&& logged_in) const {
    const ClientSession* first = nullptr;
    for (const auto& [id, s] : sessions_) {
      if ((first == nullptr || s.admitted < first->admitted) && !logged_in(id)) first = &s;
    }
    return first ? std::optional(first->id) : std::nullopt;
  }

  ClientSession* find(SessionId id);
  const ClientSession* find(SessionId id) const;
  // The session of a peer address.
  ClientSession* at(const PeerAddress& peer);
  const ClientSession* at(const PeerAddress& peer) const;
  bool contains(const PeerAddress& peer) const { return by_address_.contains(peer); }
  std::size_t size() const { return sessions_.size(); }
  // The hosts and sites whose allowance of new sessions is partly in use at `now` (a walk of
  // the whole allowance table: for tests).
  std::size_t allowances_in_use(Instant now) const { return allowances_.in_use(now); }
  const HostAllowances& allowances() const { return allowances_; }
  // The smallest session number from 1 upward that no live session holds.
  std::uint16_t free_sid() const;

  Sessions::iterator begin() { return sessions_.begin(); }
  Sessions::iterator end() { return sessions_.end(); }
  Sessions::const_iterator begin() const { return sessions_.begin(); }
  Sessions::const_iterator end() const { return sessions_.end(); }

 private:
  using HostKey = hosts::HostKey;

  Sessions sessions_;
  std::unordered_map<PeerAddress, SessionId, PeerAddressHash, PeerAddressEqual> by_address_;
  std::map<HostKey, std::size_t> per_host_;
  HostAllowances allowances_;
  std::uint64_t admitted_ = 0;  // sessions let in so far
};

}  // namespace hollimar::engine
