// The HTTP/1.1 server of the stable's routes and of a friend's local launcher: routes matched
// on the exact path, replies always sized with Content-Length, bounded request sizes, read and
// write time-outs, and a graceful stop that lets requests in progress finish but never waits
// past a deadline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/stop.hpp"

namespace hollimar::http {

// One request as a route handler sees it.
struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // the request target as sent
  std::string path;    // the target up to the first '?'
  std::string query;   // the text after the first '?', empty without one
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string remote;  // the peer's address and port, e.g. "127.0.0.1:50122"

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first query value of that key, percent-decoded ('+' is a space); none when absent.
  std::optional<std::string> query_value(std::string_view key) const;
};

// One answer. The server adds Content-Length and Connection itself.
struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(std::string body);                   // 200, application/json
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
using PlainHandler = std::function<Response(const Request&)>;

// The connection of a request that asks to switch protocols (a websocket). Its definition,
// with the stream and the parsed request, is in upgrade.hpp beside this file, for the few
// files that speak the upgraded protocol.
class Upgrade;

// An upgrade route either takes the connection over (Upgrade::take) and answers nothing, or
// refuses with an ordinary answer. An answer after take() is ignored.
using UpgradeHandler =
    std::function<boost::asio::awaitable<std::optional<Response>>(Request, Upgrade&)>;

// Routes by exact path (trailing slashes count, the query string does not). One method per
// path: another method gets 405 with Allow; every other path goes to the fallback.
class Router {
 public:
  Router();

  Router& route(std::string method, std::string path, Handler handler);
  Router& route(std::string method, std::string path, PlainHandler handler);
  Router& upgrade_route(std::string method, std::string path, UpgradeHandler handler);
  Router& fallback(Handler handler);
  Router& fallback(PlainHandler handler);

  // Adds every route of `other`; its fallback, when set, replaces this one. A path routed
  // in both is a programming error (std::logic_error).
  Router& merge(Router other);

  struct Route {
    std::string method;
    Handler handler;         // set for ordinary routes
    UpgradeHandler upgrade;  // set for upgrade routes
  };
  // The route of a path, or null.
  const Route* find(std::string_view path) const;
  const Handler& fallback_handler() const { return fallback_; }

 private:
  Router& add(std::string path, Route route);
  std::map<std::string, Route, std::less<>> routes_;
  Handler fallback_;
  bool fallback_set_ = false;
};

// The answer to a request for a routed path with another method: 405, Allow naming the
// route's method (GET routes also take HEAD), empty body.
Response method_not_allowed(const Router::Route& route);

struct Options {
  // What one request may make the server hold. Launcher requests are a few hundred bytes.
  std::size_t body_limit = 64 * 1024;    // larger bodies get 413 and the connection closes
  std::size_t header_limit = 16 * 1024;  // larger headers get 431 and the connection closes
  // Longest wait for a whole request head (also the idle time between requests), and
  // separately for its body; a slower client loses its connection, so clients that send
  // nothing cannot hold connections open.
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  // A body must also keep coming: from `body_rate_grace` after its start on, it must have
  // averaged `body_min_rate` bytes a second since then, or its connection closes (0: only
  // `read_timeout` applies). Real clients send a body right after its head.
  std::size_t body_min_rate = 1024;
  std::chrono::milliseconds body_rate_grace{1000};
  // Open connections at most. A shared stable's port is public, so the number of sockets it
  // holds must be bounded. Past the cap a new client closes the oldest connection that has not
  // finished sending its request (head or body); while every one is busy with a request being
  // handled, it waits until one is not. Connections handed to an upgrade route no longer count.
  std::size_t max_connections = 256;
  // How long a stop waits for requests in progress before closing their connections.
  std::chrono::milliseconds shutdown_grace{10'000};
  // Looks at each request's head before its body is read (the Request's body is empty): an
  // answer given here is sent at once, the body is never read and the connection closes.
  std::function<std::optional<Response>(const Request&)> screen;
  // The answer to a body over `body_limit`; none: 413 with the text "Payload Too Large".
  std::optional<Response> too_large;
  // Tests only: called as each connection is accepted. A throw here fails the server itself,
  // which nothing from outside can (a connection's fault is logged and ends the connection
  // only), so that a test sees what its owner does with a failed server.
  std::function<void()> at_accept;
};

// One HTTP server. `run` serves a listener until `stop`; connections run as tasks of the
// server's, each on its own strand, and a connection's failure goes to the log.
class Server {
 public:
  Server(boost::asio::any_io_executor executor, Router router, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until stop() and returns once every connection has ended: at once for idle
  // connections, after their answer for requests in progress, and at the latest
  // `shutdown_grace` after the stop, when their connections are closed; a handler that does
  // not end even then is aborted a second later. A failure of the server comes back. Call
  // once, and only one of the two.
  boost::asio::awaitable<void> run(boost::asio::ip::tcp::acceptor listener);
  // The same, stopping also when `stop` is requested or its source goes.
  boost::asio::awaitable<void> run(boost::asio::ip::tcp::acceptor listener, async::StopToken stop);

  // Starts the graceful stop: no new connections, idle ones close, busy ones finish their
  // request (answered with Connection: close). Thread-safe; later calls do nothing.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// `ex` without the strand around it, if any: the server makes a strand per connection, and
// those are not to be nested in a caller's strand.
boost::asio::any_io_executor plain_executor(boost::asio::any_io_executor ex);

// Serves `router` on `listener` until `stop` is requested or its source goes (a handle dropped
// without a shutdown), then stops gracefully, and returns once every connection has ended. The
// server runs on the plain executor of the caller's. A failure of the server comes back.
boost::asio::awaitable<void> serve_until_stopped(boost::asio::ip::tcp::acceptor listener,
                                                 Router router, Options options,
                                                 async::StopToken stop);

// "address:port", an IPv6 address in square brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace hollimar::http
