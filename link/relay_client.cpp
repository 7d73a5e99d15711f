#include "link/relay_client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/async/oneshot.hpp"
#include "base/async/queue.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "link/friend_log.hpp"
#include "link/relay_connection.hpp"

namespace hollimar::friends {

relay::RelayUrl relay::parse_relay_url(std::string_view url) {
  RelayUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    throw std::runtime_error("not a websocket address");
  }
  const auto slash = rest.find('/');
  out.authority = std::string(rest.substr(0, slash));
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view authority = out.authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::runtime_error("bad websocket address");
    out.host = std::string(authority.substr(1, close - 1));
    if (authority.size() > close + 1 && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) throw std::runtime_error("bad websocket address");
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  return out;
}

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
using relay::Connection;
using relay::Incoming;
using relay::RelayUrl;

constexpr std::size_t RECV_BUFFER_BYTES = 2048;
// Messages read ahead of the relay loop; the reader waits when the loop falls behind.
constexpr std::size_t INCOMING_SLOTS = 64;

class Relay {
 public:
  Relay(udp::socket socket, std::string url, async::StopToken stop, RelayOptions options)
      : socket_(std::move(socket)),
        url_(std::move(url)),
        stop_(std::move(stop)),
        options_(std::move(options)) {}

  asio::awaitable<void> run() {
    ex_ = co_await asio::this_coro::executor;
    error_code ignored;
    socket_.non_blocking(true, ignored);
    for (;;) {
      // Idle: no websocket until the game client sends something.
      std::optional<std::string> first;
      while (!first) {
        if (stop_.stop_requested()) co_return;
        co_await wait_for(socket_.async_wait(udp::socket::wait_read, asio::use_awaitable) ||
                          stop_.wait());
        // Whichever came first, both are looked at, starting with either one.
        if (random::below(2) == 0 && stop_.stop_requested()) co_return;
        first = read_datagram(true);
      }

      std::shared_ptr<Connection> connection;
      std::optional<std::string> failure;
      try {
        connection = co_await connect();
      } catch (const Stopped&) {
        co_return;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) {
        friend_log().warn(fmt::format("relay connection failed: {}", *failure));
        if (co_await pause_or_stop()) co_return;
        continue;  // the datagram that started the attempt is dropped
      }
      friend_log().debug("relay connected");
      try {
        co_await connection->send(*first);
      } catch (...) {
        connection->abort();
        continue;
      }
      if (co_await relay(connection)) co_return;
    }
  }

 private:
  struct Stopped {};

  // Waits on an `||` of readiness waits; a failed wait only means: look again, unless the task
  // itself is being aborted.
  template <typename Awaitable>
  static asio::awaitable<void> wait_for(Awaitable wait) {
    try {
      co_await std::move(wait);
    } catch (const boost::system::system_error&) {
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  // One datagram if one is waiting; `record` makes its sender the game client's address.
  std::optional<std::string> read_datagram(bool record) {
    udp::endpoint from;
    error_code ec;
    const std::size_t n = socket_.receive_from(asio::buffer(recv_buf_), from, 0, ec);
    if (ec) return std::nullopt;  // nothing there, or a failed read: ignored
    if (record) client_addr_ = from;
    return std::string(recv_buf_.data(), n);
  }

  // Opens the websocket within the connect time-out; throws Stopped on the stop signal.
  asio::awaitable<std::shared_ptr<Connection>> connect() {
    const RelayUrl url = relay::parse_relay_url(url_);
    const relay::ConnectionOptions websocket{options_.ping_interval, options_.write_timeout,
                                             options_.close_timeout, options_.connect_timeout,
                                             options_.extra_trust_pem};
    auto connection = relay::new_connection(ex_, url, websocket);
    auto [tx, rx] = async::oneshot<std::exception_ptr>(ex_);
    RelayUrl url_copy = url;
    std::shared_ptr<Connection> connection_copy = connection;
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Connection> c, RelayUrl u,
           async::OneShotSender<std::exception_ptr> done) -> asio::awaitable<void> {
          std::exception_ptr failure;
          try {
            co_await c->connect(std::move(u));
          } catch (...) {
            failure = std::current_exception();
          }
          done.send(failure);
        }(connection_copy, std::move(url_copy), std::move(tx)),
        asio::detached);

    asio::steady_timer timer(ex_, options_.connect_timeout);
    std::optional<std::exception_ptr> outcome;
    bool stopped = false;
    try {
      auto which = co_await (rx.recv() || timer.async_wait(asio::use_awaitable) || stop_.wait());
      if (which.index() == 0) {
        outcome = std::get<0>(which).value_or(nullptr);
        if (!std::get<0>(which)) outcome = std::make_exception_ptr(std::runtime_error("failed"));
      }
      stopped = which.index() == 2;
    } catch (const boost::system::system_error&) {
    }
    if (stopped || (!outcome && stop_.stop_requested())) {
      connection->abort();
      throw Stopped{};
    }
    if (!outcome) {
      connection->abort();
      throw std::runtime_error("the connection timed out");
    }
    if (*outcome) {
      connection->abort();
      std::rethrow_exception(*outcome);
    }
    co_return connection;
  }

  // The pause after a failed connect; true when the stop came during it.
  asio::awaitable<bool> pause_or_stop() {
    asio::steady_timer timer(ex_, options_.retry_pause);
    co_await wait_for(timer.async_wait(asio::use_awaitable) || stop_.wait());
    co_return stop_.stop_requested();
  }

  // Carries datagrams both ways until the websocket ends (false) or the stop (true, after
  // the drain and the close).
  asio::awaitable<bool> relay(const std::shared_ptr<Connection>& connection) {
    auto [tx, incoming] = async::queue<Incoming>(ex_, INCOMING_SLOTS);
    connection->start_reader(std::move(tx));
    struct Drop {
      const std::shared_ptr<Connection>& c;
      ~Drop() { c->abort(); }
    } drop{connection};

    // The first tick is due at once; ticks missed while busy are delivered one by one.
    Clock::time_point next_ping = Clock::now();
    asio::steady_timer ticker(ex_);
    for (;;) {
      bool handled = false;
      const auto start = random::below(4);
      for (std::uint64_t i = 0; i < 4 && !handled; ++i) {
        switch ((start + i) % 4) {
          case 0:  // a datagram from the game client
            if (auto datagram = read_datagram(true)) {
              handled = true;
              try {
                co_await connection->send(*datagram);
              } catch (...) {
                co_return false;
              }
            }
            break;
          case 1:  // a message from the host, or the end of the stream
            if (auto item = incoming.try_receive()) {
              handled = true;
              if (item->end) {
                friend_log().warn("relay connection closed");
                co_return false;
              }
              if (client_addr_) {
                error_code ignored;
                socket_.send_to(asio::buffer(item->data), *client_addr_, 0, ignored);
              }
            }
            break;
          case 2:  // a ping tick
            if (Clock::now() >= next_ping) {
              handled = true;
              next_ping += options_.ping_interval;
              try {
                co_await connection->ping();
              } catch (...) {
              }
            }
            break;
          case 3:  // the stop
            if (stop_.stop_requested()) {
              co_await drain_and_close(*connection);
              co_return true;
            }
            break;
        }
      }
      if (handled) continue;
      ticker.expires_at(next_ping);
      co_await wait_for(socket_.async_wait(udp::socket::wait_read, asio::use_awaitable) ||
                        incoming.wait_ready() || ticker.async_wait(asio::use_awaitable) ||
                        stop_.wait());
    }
  }

  asio::awaitable<void> drain_and_close(Connection& connection) {
    asio::steady_timer timer(ex_);
    for (;;) {
      timer.expires_after(options_.drain_quiet);
      const auto which = co_await (
          socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (which.index() != 0 || std::get<0>(std::get<0>(which))) break;
      const auto datagram = read_datagram(false);
      if (!datagram) break;
      try {
        co_await connection.send(*datagram);
      } catch (...) {
        break;
      }
    }
    try {
      co_await connection.close();
    } catch (...) {
    }
  }

  udp::socket socket_;
  std::string url_;
  async::StopToken stop_;
  RelayOptions options_;
  asio::any_io_executor ex_;
  std::array<char, RECV_BUFFER_BYTES> recv_buf_{};
  std::optional<udp::endpoint> client_addr_;
};

}  // namespace

asio::awaitable<void> run_relay(udp::socket socket, std::string relay_url, async::StopToken stop,
                                RelayOptions options) {
  Relay relay(std::move(socket), std::move(relay_url), std::move(stop), std::move(options));
  co_await relay.run();
}

}  // namespace hollimar::friends
