// The relay's websocket on Boost.Beast, with TLS from OpenSSL for wss (the Linux build).
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async/deadlines.hpp"
#include "link/relay_connection.hpp"
#include "proto/share_bodies.hpp"

namespace hollimar::friends::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The time limits of one websocket's writes and of its closing handshake.
struct Limits {
  std::chrono::milliseconds write;
  std::chrono::milliseconds close;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The plain websocket's TCP stream, whose end of a closing handshake reads what the host still
// sends until the host ends the connection. The library's own teardown of a socket reads once
// and then closes: a socket closed with bytes unread is reset, and a host still writing a
// message (the one over the limit that the websocket failed for) then loses the close frame
// that came before, with its code. Its start arms the close limit, which bounds the reading.
class DrainingTcpStream : public beast::tcp_stream {
 public:
  explicit DrainingTcpStream(const asio::any_io_executor& ex) : beast::tcp_stream(ex) {}

  std::function<void()> on_teardown;
};

// Reads and drops what comes until the peer ends the connection, then closes. The server shuts
// its sending side first, the client only once the server has ended the connection.
class DrainThenClose {
 public:
  DrainThenClose(tcp::socket& socket, beast::role_type role)
      : socket_(socket), role_(role), sink_(std::make_unique<std::array<char, 4096>>()) {}

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    error_code ignored;
    if (!started_) {
      started_ = true;
      if (role_ == beast::role_type::server) {
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
    } else if (ec) {
      if (ec == asio::error::eof) ec = {};
      if (!ec && role_ == beast::role_type::client) {
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      socket_.close(ignored);
      self.complete(ec);
      return;
    }
    socket_.async_read_some(asio::buffer(*sink_), std::move(self));
  }

 private:
  tcp::socket& socket_;
  beast::role_type role_;
  std::unique_ptr<std::array<char, 4096>> sink_;  // moves with the operation, stays in place
  bool started_ = false;
};

// Found by argument-dependent lookup where the websocket ends its stream, in place of the
// library's teardown of a TCP stream.
template <typename Handler>
void async_teardown(beast::role_type role, DrainingTcpStream& stream, Handler&& handler) {
  if (stream.on_teardown) stream.on_teardown();
  asio::async_compose<Handler, void(error_code)>(DrainThenClose(stream.socket(), role), handler,
                                                 stream.socket());
}

using PlainWs = websocket::stream<DrainingTcpStream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <typename Stream>
class WsConnection final : public Connection,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(asio::any_io_executor ex, Limits limits, async::StopToken stop)
      : resolver_(ex),
        deadlines_(ex, ends_connection()),
        limits_(limits),
        stop_(std::move(stop)),
        ws_(ex) {}
  WsConnection(asio::any_io_executor ex, Limits limits, async::StopToken stop,
               std::shared_ptr<asio::ssl::context> tls)
      : resolver_(ex),
        deadlines_(ex, ends_connection()),
        limits_(limits),
        stop_(std::move(stop)),
        tls_(std::move(tls)),
        ws_(ex, *tls_) {}

  // Ends the connection once its stop is raised; called once, right after it is made.
  void watch_stop() {
    stop_.async_wait_hint(
        asio::bind_executor(ws_.get_executor(), [weak = this->weak_from_this()](error_code ec) {
          auto self = weak.lock();
          if (ec || !self) return;  // the connection went first
          if (self->stop_.stop_requested()) {
            self->end();
          } else {
            self->watch_stop();
          }
        }));
  }

  asio::awaitable<void> connect(RelayUrl url) override {
    auto self = this->shared_from_this();
    const auto endpoints =
        co_await resolver_.async_resolve(url.host, url.port, asio::use_awaitable);
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
    if constexpr (std::is_same_v<Stream, SecureWs>) {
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
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // A longer message ends the websocket with close code 1009 as soon as its frame head
    // shows its size, so it is never held whole; what the host still sends of it is read and
    // dropped within the close limit, so that the host reads the close frame.
    ws_.read_message_max(share::RELAY_MESSAGE_LIMIT);
    if constexpr (std::is_same_v<Stream, PlainWs>) {
      beast::get_lowest_layer(ws_).on_teardown = [weak = this->weak_from_this()] {
        if (auto connection = weak.lock()) connection->arm_close_limit();
      };
    }
    // The host's close frame: Beast answers it inside the pending read and then waits for the
    // host to end the connection, with no limit of its own.
    ws_.control_callback([weak = std::weak_ptr<WsConnection>(this->shared_from_this())](
                             websocket::frame_type kind, beast::string_view) {
      if (auto connection = weak.lock(); connection && kind == websocket::frame_type::close) {
        connection->deadlines_.set_after(CLOSE, connection->limits_.close);
      }
    });
    ws_.binary(true);
    co_await ws_.async_handshake(url.authority, url.target, asio::use_awaitable);
  }

  asio::awaitable<void> send(std::string_view bytes) override {
    auto self = this->shared_from_this();
    if (!ws_.is_open()) throw boost::system::system_error(websocket::error::closed);
    deadlines_.set_after(WRITE, limits_.write);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    deadlines_.clear(WRITE);
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<void> ping() override {
    auto self = this->shared_from_this();
    if (!ws_.is_open()) throw boost::system::system_error(websocket::error::closed);
    deadlines_.set_after(WRITE, limits_.write);
    auto [ec] = co_await ws_.async_ping({}, use_tuple);
    deadlines_.clear(WRITE);
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<void> close() override {
    auto self = this->shared_from_this();
    deadlines_.set_after(CLOSE, limits_.close);
    // An empty close frame: no code, no reason.
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
    deadlines_.clear(CLOSE);
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<void> read(async::QueueSender<Incoming> incoming) override {
    auto self = this->shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Text messages are not the game's; pings and pongs never show up here.
      if (!ws_.got_binary()) continue;
      const auto data = buffer.cdata();
      Incoming item{false, std::string(static_cast<const char*>(data.data()), data.size())};
      if (!co_await incoming.send(std::move(item))) co_return;
    }
    Incoming end{true, {}};
    co_await incoming.send(std::move(end));
  }

 private:
  enum Deadline : std::size_t { WRITE, CLOSE, DEADLINES };

  // The closing handshake's limit, from the first of its steps (the host's close, our own, a
  // failed websocket's teardown).
  void arm_close_limit() {
    if (!deadlines_.is_set(CLOSE)) deadlines_.set_after(CLOSE, limits_.close);
  }

  // Both limits end the connection; the deadlines go with it, so `this` is safe there.
  std::move_only_function<void(std::size_t)> ends_connection() {
    return [this](std::size_t) { end(); };
  }

  // Ends every operation at once (closes the socket).
  void end() {
    resolver_.cancel();
    deadlines_.clear(WRITE);
    deadlines_.clear(CLOSE);
    beast::get_lowest_layer(ws_).close();
  }

  tcp::resolver resolver_;
  async::Deadlines<DEADLINES> deadlines_;
  const Limits limits_;
  async::StopToken stop_;
  std::shared_ptr<asio::ssl::context> tls_;  // wss only; outlives the stream that uses it
  Stream ws_;
};

std::shared_ptr<asio::ssl::context> new_tls_context(const ConnectionOptions& options) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  if (!options.extra_trust_pem.empty()) {
    tls->add_certificate_authority(
        asio::buffer(options.extra_trust_pem.data(), options.extra_trust_pem.size()));
  }
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

}  // namespace

std::shared_ptr<Connection> new_connection(asio::any_io_executor ex,
                                           asio::thread_pool::executor_type, const RelayUrl& url,
                                           const ConnectionOptions& options,
                                           async::StopToken stop) {
  const Limits limits{options.write_timeout, options.close_timeout};
  if (url.secure) {
    auto connection = std::make_shared<WsConnection<SecureWs>>(ex, limits, std::move(stop),
                                                               new_tls_context(options));
    connection->watch_stop();
    return connection;
  }
  auto connection = std::make_shared<WsConnection<PlainWs>>(ex, limits, std::move(stop));
  connection->watch_stop();
  return connection;
}

}  // namespace hollimar::friends::relay
