#include "tests/support/connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

namespace hollimar::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ConnectProxy::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::thread thread;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> refuse(ConnectProxy::State& st, tcp::socket socket) {
  std::string head;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 64 * 1024),
                                                 "\r\n\r\n", use_tuple);
  if (ec) co_return;
  // "CONNECT host:port HTTP/1.1": the second word.
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  if (first_space != std::string::npos && second_space != std::string::npos) {
    std::lock_guard lock(st.mutex);
    st.targets.push_back(head.substr(first_space + 1, second_space - first_space - 1));
  }
  static const std::string answer =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(ConnectProxy::State& st) {
  for (;;) {
    auto [ec, socket] = co_await st.acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(st.io, refuse(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

ConnectProxy::ConnectProxy() : state_(std::make_unique<State>()) {
  asio::co_spawn(state_->io, accept_loop(*state_), asio::detached);
  state_->thread = std::thread([st = state_.get()] { st->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  state_->io.stop();
  state_->thread.join();
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

}  // namespace hollimar::testsupport
