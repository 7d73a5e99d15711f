// The engine's table of live sessions, by session id and by peer address. It holds at most
// MAX_SESSIONS sessions, and at most MAX_SESSIONS_PER_ADDRESS of them from one address that is
// not a loopback one: a handshake needs only the key every game client carries, so without
// that cap one sender could fill the table and lock every real client out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
  enum class Room { free, table_full, address_full };

  // Whether a new session from `peer` fits.
  Room room_for(const PeerAddress& peer) const;
  // Adds a session whose id and peer address are not in the table; room_for said free.
  void insert(ClientSession session);
  // Removes a session from both indexes; false when it was not there.
  bool erase(SessionId id);

  ClientSession* find(SessionId id);
  const ClientSession* find(SessionId id) const;
  // The session of a peer address.
  ClientSession* at(const PeerAddress& peer);
  const ClientSession* at(const PeerAddress& peer) const;
  bool contains(const PeerAddress& peer) const { return by_address_.contains(peer); }
  std::size_t size() const { return sessions_.size(); }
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

  Sessions sessions_;
  std::unordered_map<PeerAddress, SessionId, PeerAddressHash, PeerAddressEqual> by_address_;
  std::map<HostKey, std::size_t> per_host_;
};

}  // namespace hollimar::engine
