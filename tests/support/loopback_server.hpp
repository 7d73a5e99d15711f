// The listening side of the test stand-ins (the TLS stand-in, the https stub, the CONNECT
// proxy, the websocket host): TCP on 127.0.0.1 at a port chosen by the system, each accepted
// connection served by a task of its own, all on a thread of its own until the server goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

namespace hollimar::testsupport {

class LoopbackServer {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Listens at once; `serve` is called on the server's thread for each connection.
  explicit LoopbackServer(Serve serve);
  // Stops the thread; the connections' tasks end with it.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;
  unsigned short port() const { return endpoint().port(); }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace hollimar::testsupport
