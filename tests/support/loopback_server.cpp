/*
 * Runs a small TCP server on one background thread. The constructor binds, queues the accept loop
 * and starts the thread; each accepted socket then becomes a separate coroutine on the same
 * io_context, so a serve task that blocks instead of awaiting holds up all the others.
 */
#include "tests/support/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace hollimar::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Member order matters: destroying io drops suspended tasks, and serve, declared before it, is
// still alive then.
struct LoopbackServer::State {
  explicit State(Serve s) : serve(std::move(s)) {}
  Serve serve;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;
};

namespace {

asio::awaitable<void> accept_loop(LoopbackServer::State& st) {
  for (;;) {
    auto [ec, socket] = co_await st.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(st.io, st.serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Serve serve) : state_(std::make_unique<State>(std::move(serve))) {
  // Queued before the thread starts, as run() returns at once when it has no work.
  asio::co_spawn(state_->io, accept_loop(*state_), asio::detached);
  state_->thread = std::thread([st = state_.get()] { st->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  state_->io.stop();
  // The thread uses State through a raw pointer, so it must finish before State is destroyed.
  state_->thread.join();
}

tcp::endpoint LoopbackServer::endpoint() const { return state_->acceptor.local_endpoint(); }

}  // namespace hollimar::testsupport
