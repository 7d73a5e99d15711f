// The joining side's relay: the game client's datagrams to a local UDP socket travel to the
// host's stable as binary websocket messages over "/hollimar/relay", and the host's messages
// come back as datagrams to the game client's newest address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/async/stop.hpp"
#include "proto/share_bodies.hpp"

namespace hollimar::friends {

struct RelayOptions {
  std::chrono::milliseconds ping_interval{20'000};
  // A connect (name, TCP, TLS and the websocket's opening) that takes longer has failed.
  std::chrono::milliseconds connect_timeout{15'000};
  // The pause after a failed connect, so attempts come at most once per pause.
  std::chrono::milliseconds retry_pause{1'000};
  // After the stop, datagrams still arriving are carried until this long passes without one.
  std::chrono::milliseconds drain_quiet{50};
  // A send or ping that takes longer ends the connection, as does a closing handshake (the
  // host's, or the stop's) that takes longer than its own limit: the host's relay keeps the
  // same limits.
  std::chrono::milliseconds write_timeout = share::RELAY_WRITE_LIMIT;
  std::chrono::milliseconds close_timeout = share::RELAY_CLOSE_LIMIT;
  // Tests only: one more trusted certificate (PEM) for wss, beside the system's store (on
  // Windows, test builds only, matched as the whole certificate).
  std::string extra_trust_pem;
  // Tests only: called before each park of the relay's loops. A throw here fails the relay
  // itself, which nothing from outside can (a failed connection is tried again), so that a
  // test sees what its owner does with a failed relay.
  std::function<void()> at_park;
};

// The relay task: opens the websocket `relay_url` ("ws://" or "wss://" host, path and query)
// on the game client's first datagram, and a new one on the next datagram after it ends or
// fails; pings while connected; on the stop carries the last datagrams, closes and ends. Only
// the stop (or an abort of its task) ends it; a connection's failure is logged, not reported.
// Runs on a strand; where the system's websocket blocks (Windows), its calls run on
// `blocking`.
boost::asio::awaitable<void> run_relay(boost::asio::ip::udp::socket socket, std::string relay_url,
                                       async::StopToken stop,
                                       boost::asio::thread_pool::executor_type blocking,
                                       RelayOptions options);

}  // namespace hollimar::friends
