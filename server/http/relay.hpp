// The host's end of a friend's relay websocket: each binary message is one game datagram,
// sent to the engine from a loopback UDP socket of the relay's own, and each datagram the
// engine answers goes back as one binary message. The engine sees one relay as one client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/log.hpp"
#include "proto/share_bodies.hpp"
#include "server/http/gate_signal.hpp"
#include "server/http/invite_store.hpp"
#include "server/net/events.hpp"

namespace hollimar::share {

using RelaySocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Messages longer than this are dropped: the engine's datagrams are never longer.
inline constexpr std::size_t RELAY_DATAGRAM_MAX = 1500;

struct RelayOptions {
  // The relay ends (close code 1008) at the first change of this store after it had
  // `invite_changes` changes, the count read before the friend's secret was checked.
  std::shared_ptr<const server::InviteStore> invite;
  std::uint64_t invite_changes = 0;
  // A relay that hears nothing for this long ends like a closed one, even while a write to
  // the friend waits.
  std::chrono::milliseconds idle{90'000};
  // A longer message ends the relay with close code 1009.
  std::size_t max_message = RELAY_MESSAGE_LIMIT;
  // A write to the friend that takes longer ends the relay and drops the connection.
  std::chrono::milliseconds write_limit = RELAY_WRITE_LIMIT;
  // Once the relay has ended, the closing handshake gets this long before the connection is
  // dropped.
  std::chrono::milliseconds close_limit = RELAY_CLOSE_LIMIT;
  // The relay ends (close code 1013) when the gate that admitted it fires this: its place went
  // to a friend holding fewer relays. From then on, a write to the friend and the closing
  // handshake together get `give_way_limit` before the connection is dropped; fired before the
  // relay starts, it closes without a socket or a session.
  std::shared_ptr<GateSignal> give_way;
  std::chrono::milliseconds give_way_limit = RELAY_GIVE_WAY_LIMIT;
};

// The loopback address of `address`'s family.
boost::asio::ip::address loopback_like(const boost::asio::ip::address& address);

// Runs one relay session to its end: sets up the relay socket (a failure is logged and ends
// the relay without a word to the engine; a relay that must give way already only closes), then
// pumps until the websocket closes (at the friend's close frame, before the closing handshake is
// done), fails, ends, cannot take a datagram in time, stays silent too long, the invite changes
// or it must give way; at each such end it asks the engine to end the session of the relay's
// address (PeerGone, saying whether the relay gave way) once, handing it the relay socket to hold
// until what was forwarded before has been read, and only then finishes the closing handshake.
boost::asio::awaitable<void> run_relay(RelaySocket ws, boost::asio::ip::udp::endpoint engine,
                                       engine::EndSessionSender end_session, RelayOptions options);

// The log target of the sharing routes and the relay. Records that anyone holding the invite
// can make again and again (a relay opened, a join that failed) go to its limited twin.
const log::Target& share_log();

}  // namespace hollimar::share
