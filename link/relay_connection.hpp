// The relay client's websocket, one interface with a side per system chosen at build time:
// Boost.Beast with OpenSSL for wss on Linux (relay_connection_posix.cpp), WinHTTP's websocket
// on Windows (relay_connection_windows.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/queue.hpp"
#include "base/async/stop.hpp"

namespace hollimar::friends::relay {

// Where the websocket goes: "ws" or "wss", the host (brackets removed) and port to connect to,
// the Host header's text, and the path with its query.
struct RelayUrl {
  bool secure = false;
  std::string host;
  std::string port;
  std::string authority;
  std::string target;
};

// Throws std::runtime_error for anything that is no ws or wss address with a host.
RelayUrl parse_relay_url(std::string_view url);

// One item the websocket's reader hands to the relay loop: a binary message, or the end of
// the stream (a close, an error).
struct Incoming {
  bool end = false;
  std::string data;
};

// One websocket, plain or over TLS. The relay loop sends; a reader of the relay's own (`read`,
// run as a task beside the sends for as long as the connection lives: a cancelled read would
// break a websocket stream) feeds `incoming`. A write that outlasts its limit, and a closing
// handshake (the host's or the stop's) that outlasts its own, end the connection; so does its
// stop (see new_connection).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::asio::awaitable<void> connect(RelayUrl url) = 0;
  // Both fail at once on a websocket that is closing (the host's close, a message over the
  // limit): nothing sent then would reach the host.
  virtual boost::asio::awaitable<void> send(std::string_view bytes) = 0;
  virtual boost::asio::awaitable<void> ping() = 0;
  // Sends an empty close frame and waits for the host's within the close limit.
  virtual boost::asio::awaitable<void> close() = 0;
  // Reads every binary message into `incoming` until the stream ends, then queues the end.
  virtual boost::asio::awaitable<void> read(async::QueueSender<Incoming> incoming) = 0;
};

// What a websocket takes from the relay's options.
struct ConnectionOptions {
  std::chrono::milliseconds ping_interval{20'000};
  // A write (or ping) and the closing handshake that take longer end the connection.
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds close_timeout{5'000};
  // The opening's own time limit where the system asks for one (the relay times it as well).
  std::chrono::milliseconds connect_timeout{15'000};
  // Tests only: one more trusted certificate (PEM) for wss.
  std::string extra_trust_pem;
};

// A websocket for `url`, not yet opened, on `ex` (a strand); where the system's websocket calls
// block (WinHTTP), they run on `blocking`. Once `stop` is raised, or its source is gone, every
// operation of the connection ends at once (its socket is closed).
std::shared_ptr<Connection> new_connection(boost::asio::any_io_executor ex,
                                           boost::asio::thread_pool::executor_type blocking,
                                           const RelayUrl& url, const ConnectionOptions& options,
                                           async::StopToken stop);

}  // namespace hollimar::friends::relay
