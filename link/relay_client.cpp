#include "link/relay_client.hpp"

#include <fmt/format.h>
#if HOLLIMAR_OPENSSL
#include <openssl/ssl.h>
#endif

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#if HOLLIMAR_OPENSSL
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#if HOLLIMAR_OPENSSL
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/oneshot.hpp"
#include "base/async/queue.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "link/friend_log.hpp"
#include "proto/share_bodies.hpp"

namespace hollimar::friends {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t RECV_BUFFER_BYTES = 2048;
// Messages read ahead of the relay loop; the reader waits when the loop falls behind.
constexpr std::size_t INCOMING_SLOTS = 64;

// Where the websocket goes: "ws" or "wss", the host (brackets removed) and port to connect to,
// the Host header's text, and the path with its query.
struct RelayUrl {
  bool secure = false;
  std::string host;
  std::string port;
  std::string authority;
  std::string target;
};

RelayUrl parse_relay_url(std::string_view url) {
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

#if HOLLIMAR_OPENSSL
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}
#endif

// One item the websocket's reader hands to the relay loop: a binary message, or the end of
// the stream (a close, an error).
struct Incoming {
  bool end = false;
  std::string data;
};

// The time limits of one websocket's writes and of its closing handshake.
struct Limits {
  std::chrono::milliseconds write;
  std::chrono::milliseconds close;
};

// One websocket, plain or over TLS. The relay loop sends; a reader task of its own reads for
// as long as the connection lives (a cancelled read would break a websocket stream) and
// feeds `incoming`. A write that outlasts its limit, and a closing handshake (the host's or
// the stop's) that outlasts its own, end the connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual asio::awaitable<void> connect(RelayUrl url) = 0;
  // Both fail at once on a websocket that is closing (the host's close, a message over the
  // limit): nothing sent then would reach the host.
  virtual asio::awaitable<void> send(std::string_view bytes) = 0;
  virtual asio::awaitable<void> ping() = 0;
  // Sends an empty close frame and waits for the host's within the close limit.
  virtual asio::awaitable<void> close() = 0;
  virtual void start_reader(async::QueueSender<Incoming> incoming) = 0;
  // Ends every operation at once (closes the socket).
  virtual void abort() = 0;
};

template <typename Stream>
class WsConnection final : public Connection,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  template <typename... Args>
  explicit WsConnection(asio::any_io_executor ex, Limits limits, Args&&... args)
      : resolver_(ex),
        write_deadline_(ex),
        close_deadline_(ex),
        limits_(limits),
        ws_(std::forward<Args>(args)...) {}

  asio::awaitable<void> connect(RelayUrl url) override {
    auto self = this->shared_from_this();
    const auto endpoints =
        co_await resolver_.async_resolve(url.host, url.port, asio::use_awaitable);
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
#if HOLLIMAR_OPENSSL
    if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
      auto& tls = ws_.next_layer();
      if (!is_ip_literal(url.host)) {
        // The name the certificate is asked for (SNI).
        if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
          throw std::runtime_error("setting the TLS server name failed");
        }
      }
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
      co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    }
#endif
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // A longer message ends the websocket with close code 1009 as soon as its frame head
    // shows its size, so it is never held whole.
    ws_.read_message_max(share::RELAY_MESSAGE_LIMIT);
    // The host's close frame: Beast answers it inside the pending read and then waits for the
    // host to end the connection, with no limit of its own.
    ws_.control_callback([weak = std::weak_ptr<WsConnection>(this->shared_from_this())](
                             websocket::frame_type kind, beast::string_view) {
      if (auto connection = weak.lock(); connection && kind == websocket::frame_type::close) {
        connection->arm(connection->close_deadline_, connection->limits_.close);
      }
    });
    ws_.binary(true);
    co_await ws_.async_handshake(url.authority, url.target, asio::use_awaitable);
  }

  asio::awaitable<void> send(std::string_view bytes) override {
    auto self = this->shared_from_this();
    if (!ws_.is_open()) throw boost::system::system_error(websocket::error::closed);
    arm(write_deadline_, limits_.write);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    disarm(write_deadline_);
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<void> ping() override {
    auto self = this->shared_from_this();
    if (!ws_.is_open()) throw boost::system::system_error(websocket::error::closed);
    arm(write_deadline_, limits_.write);
    auto [ec] = co_await ws_.async_ping({}, use_tuple);
    disarm(write_deadline_);
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<void> close() override {
    auto self = this->shared_from_this();
    arm(close_deadline_, limits_.close);
    // An empty close frame: no code, no reason.
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
    disarm(close_deadline_);
    if (ec) throw boost::system::system_error(ec);
  }

  void start_reader(async::QueueSender<Incoming> incoming) override {
    std::shared_ptr<WsConnection> self = this->shared_from_this();
    asio::co_spawn(ws_.get_executor(), read_all(std::move(self), std::move(incoming)),
                   asio::detached);
  }

  void abort() override {
    resolver_.cancel();
    disarm(write_deadline_);
    disarm(close_deadline_);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  // Aborts the connection unless `deadline` is disarmed within `limit`.
  void arm(asio::steady_timer& deadline, std::chrono::milliseconds limit) {
    deadline.expires_after(limit);
    deadline.async_wait([weak = this->weak_from_this(), &deadline](error_code ec) {
      auto self = weak.lock();
      // A deadline moved or disarmed after this wait had already completed is not this one.
      if (ec || !self || deadline.expiry() > Clock::now()) return;
      self->abort();
    });
  }
  static void disarm(asio::steady_timer& deadline) {
    deadline.expires_at(Clock::time_point::max());
  }

  static asio::awaitable<void> read_all(std::shared_ptr<WsConnection> self,
                                        async::QueueSender<Incoming> incoming) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Text messages are not the game's; pings and pongs never show up here.
      if (!self->ws_.got_binary()) continue;
      const auto data = buffer.cdata();
      Incoming item{false, std::string(static_cast<const char*>(data.data()), data.size())};
      if (!co_await incoming.send(std::move(item))) co_return;
    }
    Incoming end{true, {}};
    co_await incoming.send(std::move(end));
  }

  tcp::resolver resolver_;
  asio::steady_timer write_deadline_;
  asio::steady_timer close_deadline_;
  const Limits limits_;
  Stream ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;

#if HOLLIMAR_OPENSSL
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using TlsContext = asio::ssl::context;

std::shared_ptr<Connection> new_connection(asio::any_io_executor ex, const RelayUrl& url,
                                           TlsContext* tls, Limits limits) {
  if (url.secure) return std::make_shared<WsConnection<SecureWs>>(ex, limits, ex, *tls);
  return std::make_shared<WsConnection<PlainWs>>(ex, limits, ex);
}

std::unique_ptr<TlsContext> new_tls_context(const RelayOptions& options) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  if (!options.extra_trust_pem.empty()) {
    tls->add_certificate_authority(
        asio::buffer(options.extra_trust_pem.data(), options.extra_trust_pem.size()));
  }
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}
#else
// A build without OpenSSL (Windows, until its TLS is built): plain websockets only.
struct TlsContext {};

std::shared_ptr<Connection> new_connection(asio::any_io_executor ex, const RelayUrl&, TlsContext*,
                                           Limits limits) {
  return std::make_shared<WsConnection<PlainWs>>(ex, limits, ex);
}

std::unique_ptr<TlsContext> new_tls_context(const RelayOptions&) {
  throw std::runtime_error("secure websockets (wss) are not supported on Windows yet");
}
#endif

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
    const RelayUrl url = parse_relay_url(url_);
    if (url.secure && !tls_) tls_ = new_tls_context(options_);
    auto connection = new_connection(ex_, url, tls_.get(),
                                     Limits{options_.write_timeout, options_.close_timeout});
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
  std::unique_ptr<TlsContext> tls_;
};

}  // namespace

asio::awaitable<void> run_relay(udp::socket socket, std::string relay_url, async::StopToken stop,
                                RelayOptions options) {
  Relay relay(std::move(socket), std::move(relay_url), std::move(stop), std::move(options));
  co_await relay.run();
}

}  // namespace hollimar::friends
