// The relay's websocket on Boost.Beast, with TLS from OpenSSL for wss (the Linux build).
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "link/relay_connection.hpp"
#include "proto/share_bodies.hpp"

namespace hollimar::friends::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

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

template <typename Stream>
class WsConnection final : public Connection,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(asio::any_io_executor ex, Limits limits)
      : resolver_(ex), write_deadline_(ex), close_deadline_(ex), limits_(limits), ws_(ex) {}
  WsConnection(asio::any_io_executor ex, Limits limits, std::shared_ptr<asio::ssl::context> tls)
      : resolver_(ex),
        write_deadline_(ex),
        close_deadline_(ex),
        limits_(limits),
        tls_(std::move(tls)),
        ws_(ex, *tls_) {}

  asio::awaitable<void> connect(RelayUrl url) override {
    auto self = this->shared_from_this();
    const auto endpoints =
        co_await resolver_.async_resolve(url.host, url.port, asio::use_awaitable);
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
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
  std::shared_ptr<asio::ssl::context> tls_;  // wss only; outlives the stream that uses it
  Stream ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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

std::shared_ptr<Connection> new_connection(asio::any_io_executor ex, const RelayUrl& url,
                                           const ConnectionOptions& options) {
  const Limits limits{options.write_timeout, options.close_timeout};
  if (url.secure) {
    return std::make_shared<WsConnection<SecureWs>>(ex, limits, new_tls_context(options));
  }
  return std::make_shared<WsConnection<PlainWs>>(ex, limits);
}

}  // namespace hollimar::friends::relay
