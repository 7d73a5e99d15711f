#include "link/relay_client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/async/pump.hpp"
#include "base/async/queue.hpp"
#include "base/async/task.hpp"
#include "base/async/task_group.hpp"
#include "base/log.hpp"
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
  Relay(udp::socket socket, std::string url, async::StopToken stop,
        asio::thread_pool::executor_type blocking, RelayOptions options)
      : socket_(std::move(socket)),
        url_(std::move(url)),
        stop_(std::move(stop)),
        blocking_(std::move(blocking)),
        options_(std::move(options)) {}

  asio::awaitable<void> run() {
    ex_ = co_await asio::this_coro::executor;
    error_code ignored;
    socket_.non_blocking(true, ignored);
    for (;;) {
      // Idle: no websocket until the game client sends something.
      std::optional<std::string> first = co_await idle();
      if (!first) co_return;

      std::optional<Link> link;
      std::optional<std::string> failure;
      try {
        link.emplace(co_await connect());
      } catch (const Stopped&) {
        co_return;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) {
        friend_log().limited().log_as("relay connection failed", log::Level::warn,
                                      fmt::format("relay connection failed: {}", *failure));
        if (co_await pause_or_stop()) co_return;
        continue;  // the datagram that started the attempt is dropped
      }
      friend_log().limited().debug("relay connected");
      try {
        co_await link->connection->send(*first);
      } catch (...) {
        continue;  // the link goes, and its connection with it
      }
      if (co_await relay(*link)) co_return;
    }
  }

 private:
  struct Stopped {};

  // What the relay loop serves while connected.
  enum RelaySource : std::size_t { DATAGRAM, INCOMING, PING, STOP, RELAY_SOURCES };

  // One connection and its stop, raised when the link goes: the websocket then ends every
  // operation at once.
  struct Link {
    async::StopSource ends;
    std::shared_ptr<Connection> connection;
  };

  // One datagram if one is waiting; `record` makes its sender the game client's address.
  std::optional<std::string> read_datagram(bool record) {
    udp::endpoint from;
    error_code ec;
    const std::size_t n = socket_.receive_from(asio::buffer(recv_buf_), from, 0, ec);
    if (ec) return std::nullopt;  // nothing there, or a failed read: ignored
    if (record) client_addr_ = from;
    return std::string(recv_buf_.data(), n);
  }

  template <std::size_t N>
  void arm_datagram(async::Pump<N>& pump, std::size_t source) {
    pump.arm(source, [this](auto handler) {
      socket_.async_wait(udp::socket::wait_read, std::move(handler));
    });
  }

  // Waits for the game client's first datagram (its sender becomes the client's address);
  // nothing once the stop comes first. Both are looked at after each wake-up, starting with
  // either one.
  asio::awaitable<std::optional<std::string>> idle() {
    enum Source : std::size_t { IDLE_DATAGRAM, IDLE_STOP, IDLE_SOURCES };
    async::Pump<IDLE_SOURCES> pump(ex_, async::OnAbort::end_park);
    for (;;) {
      std::optional<std::string> first;
      bool stop = false;
      pump.turn([&](std::size_t source) {
        if (source == IDLE_STOP) return stop = stop_.stop_requested();
        return (first = read_datagram(true)).has_value();
      });
      if (stop) co_return std::nullopt;
      if (first) co_return first;
      if (options_.at_park) options_.at_park();
      arm_datagram(pump, IDLE_DATAGRAM);
      pump.arm_hint(IDLE_STOP, stop_);
      co_await pump.park();
    }
  }

  // Opens the websocket within the connect time-out; throws Stopped on the stop signal, and
  // the opening's failure as it came. The opening runs as a task of its own, so that the wait
  // races only waits that take nothing; its join then hands its failure over.
  asio::awaitable<Link> connect() {
    const RelayUrl url = relay::parse_relay_url(url_);
    const relay::ConnectionOptions websocket{options_.ping_interval, options_.write_timeout,
                                             options_.close_timeout, options_.connect_timeout,
                                             options_.extra_trust_pem};
    Link link{async::StopSource(ex_), nullptr};
    link.connection = relay::new_connection(ex_, blocking_, url, websocket, link.ends.token());
    async::Task opening = async::Task::on_serial(ex_, open(link.connection, url));
    asio::steady_timer timer(ex_, options_.connect_timeout);
    co_await (opening.wait_ended() || timer.async_wait(asio::use_awaitable) || stop_.wait());
    if (!opening.ended()) {
      // The link goes with the throw, and the opening with it.
      if (stop_.stop_requested()) throw Stopped{};
      throw std::runtime_error("the connection timed out");
    }
    co_await opening.join();
    co_return std::move(link);
  }

  // Holds the connection for as long as the opening runs.
  static asio::awaitable<void> open(std::shared_ptr<Connection> connection, RelayUrl url) {
    co_await connection->connect(std::move(url));
  }

  // The pause after a failed connect; true when the stop came during it.
  asio::awaitable<bool> pause_or_stop() {
    asio::steady_timer timer(ex_, options_.retry_pause);
    co_await (timer.async_wait(asio::use_awaitable) || stop_.wait());
    co_return stop_.stop_requested();
  }

  // Carries datagrams both ways until the websocket ends (false) or the stop (true, after
  // the drain and the close); then ends the link's connection and joins its reader, whose
  // failure is logged.
  asio::awaitable<bool> relay(Link& link) {
    async::TaskGroup reader;
    bool stopped = false;
    {
      auto [tx, incoming] = async::queue<Incoming>(ex_, INCOMING_SLOTS);
      reader.spawn_on_serial(ex_, link.connection->read(std::move(tx)));
      stopped = co_await carry(*link.connection, incoming);
    }
    link.ends.request_stop();
    try {
      co_await reader.join_for(options_.close_timeout);
    } catch (const std::exception& e) {
      friend_log().limited().log_as("relay reader failed", log::Level::debug,
                                    fmt::format("relay reader failed: {}", e.what()));
    }
    co_return stopped;
  }

  // The relay loop. Each turn serves one of four sources, starting with any.
  asio::awaitable<bool> carry(Connection& connection, async::QueueReceiver<Incoming>& incoming) {
    async::Pump<RELAY_SOURCES> pump(ex_, async::OnAbort::end_park);
    // The first ping is due at once; pings missed while busy are sent one by one.
    Clock::time_point next_ping = Clock::now();
    for (;;) {
      std::optional<std::string> datagram;
      std::optional<Incoming> item;
      bool ping = false;
      bool stop = false;
      const bool served = pump.turn([&](std::size_t source) {
        switch (source) {
          case DATAGRAM:
            return (datagram = read_datagram(true)).has_value();
          case INCOMING:
            return (item = incoming.try_receive()).has_value();
          case PING:
            return ping = Clock::now() >= next_ping;
          case STOP:
            return stop = stop_.stop_requested();
        }
        return false;
      });
      if (!served) {
        co_await park(pump, incoming, next_ping);
      } else if (datagram) {
        try {
          co_await connection.send(*datagram);
        } catch (...) {
          co_return false;
        }
      } else if (item) {
        if (!forward(*item)) co_return false;
      } else if (ping) {
        next_ping += options_.ping_interval;
        try {
          co_await connection.ping();
        } catch (...) {
        }
      } else if (stop) {
        co_await drain_and_close(connection);
        co_return true;
      }
    }
  }

  // Parks the relay loop until a source may have something or the next ping is due.
  asio::awaitable<void> park(async::Pump<RELAY_SOURCES>& pump,
                             async::QueueReceiver<Incoming>& incoming,
                             Clock::time_point next_ping) {
    if (options_.at_park) options_.at_park();
    arm_datagram(pump, DATAGRAM);
    pump.arm_hint(INCOMING, incoming);
    pump.arm_hint(STOP, stop_);
    pump.wake_at(next_ping, options_.ping_interval);
    co_await pump.park();
  }

  // Sends the host's message to the game client; false at the end of the websocket.
  bool forward(const Incoming& item) {
    if (item.end) {
      friend_log().limited().warn("relay connection closed");
      return false;
    }
    if (client_addr_) {
      error_code ignored;
      socket_.send_to(asio::buffer(item.data), *client_addr_, 0, ignored);
    }
    return true;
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
  asio::thread_pool::executor_type blocking_;
  RelayOptions options_;
  asio::any_io_executor ex_;
  std::array<char, RECV_BUFFER_BYTES> recv_buf_{};
  std::optional<udp::endpoint> client_addr_;
};

}  // namespace

asio::awaitable<void> run_relay(udp::socket socket, std::string relay_url, async::StopToken stop,
                                asio::thread_pool::executor_type blocking, RelayOptions options) {
  Relay relay(std::move(socket), std::move(relay_url), std::move(stop), std::move(blocking),
              std::move(options));
  co_await relay.run();
}

}  // namespace hollimar::friends
