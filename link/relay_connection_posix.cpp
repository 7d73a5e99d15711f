// The relay's websocket on Boost.Beast, with TLS from OpenSSL for wss (the Linux build).
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
