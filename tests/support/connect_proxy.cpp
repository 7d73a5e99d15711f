/*
 * Answers a request head on a loopback connection with 403 after noting the second word of its
 * first line. LoopbackServer hands each socket to refuse(), which appends to the shared Seen;
 * targets() copies that list under the same mutex. The target is stored before the reply is
 * written, so a client that has read the 403 can already find it there.
 */
#include "tests/support/connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "tests/support/loopback_server.hpp"

namespace hollimar::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Seen {
  std::mutex mutex;
  std::vector<std::string> targets;
};

asio::awaitable<void> refuse(Seen& st, tcp::socket socket) {
  std::string head;
  // Errors arrive in ec instead of being thrown; 64 KiB without a blank line also ends here,
  // unanswered.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 64 * 1024),
                                                 "\r\n\r\n", use_tuple);
  if (ec) co_return;
  // "CONNECT host:port HTTP/1.1": the second word.
  const auto first_space = head.find(' ');
  // Without a first space, npos + 1 wraps to 0 and this search fails too. "CONNECT github.com:443
  // HTTP/1.1" has spaces at 7 and 22, so 14 characters are kept.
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

}  // namespace

// The server goes first: no task touches what it saw after that.
struct ConnectProxy::State {
  Seen seen;
  LoopbackServer server{[this](tcp::socket socket) { return refuse(seen, std::move(socket)); }};
};

ConnectProxy::ConnectProxy() : state_(std::make_unique<State>()) {}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->server.port());
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(state_->seen.mutex);
  return state_->seen.targets;
}

}  // namespace hollimar::testsupport
