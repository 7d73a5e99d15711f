#include "server/http/relay.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <utility>

#include "base/async/notify.hpp"
#include "base/random.hpp"

namespace hollimar::share {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const log::Target& share_log() {
  static const log::Target target("hollimar_server::share");
  return target;
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// After a failed receive on the relay socket (a refused port reports one per datagram sent),
// wait this long before the next, so the relay cannot spin.
constexpr std::chrono::milliseconds RECEIVE_ERROR_PAUSE{10};
// A message is read in pieces of at most this many bytes.
constexpr std::size_t READ_PIECE = 16 * 1024;

// Everything one relay owns. The websocket read and the socket receive stay pending across
// turns: cancelling a websocket read breaks the stream, and a cancelled receive could lose a
// datagram. Their completions (and the timer's) only record the result and wake the pump;
// all of them run on the websocket's strand.
struct Relay {
  Relay(RelaySocket websocket_stream, const RelayOptions& options)
      : ws(std::move(websocket_stream)),
        udp_socket(ws.get_executor()),
        idle_timer(ws.get_executor()),
        pause(ws.get_executor()),
        wake(ws.get_executor()),
        idle(options.idle),
        max_message(options.max_message),
        last_heard(Clock::now()) {}

  RelaySocket ws;
  udp::socket udp_socket;
  asio::steady_timer idle_timer;
  asio::steady_timer pause;
  async::Notify wake;
  std::chrono::milliseconds idle;
  std::size_t max_message;

  beast::flat_buffer message;
  std::array<std::uint8_t, 2048> datagram{};

  struct Done {
    error_code ec;
    std::size_t bytes = 0;
    bool too_big = false;
  };
  std::optional<Done> ws_done;
  std::optional<Done> udp_done;
  bool idle_due = false;
  std::atomic<bool> invite_changed{false};
  Clock::time_point last_heard;
};

// Reads the next message in pieces, so one larger than the limit is noticed before it is
// held whole; the pump then ends the relay with close code 1009.
void read_message(const std::shared_ptr<Relay>& relay) {
  relay->ws.async_read_some(relay->message, READ_PIECE, [relay](error_code ec, std::size_t) {
    const bool too_big = !ec && relay->message.size() > relay->max_message;
    if (!ec && !too_big && !relay->ws.is_message_done()) {
      read_message(relay);
      return;
    }
    relay->ws_done = Relay::Done{ec, relay->message.size(), too_big};
    relay->wake.notify_one();
  });
}

void receive_datagram(const std::shared_ptr<Relay>& relay) {
  relay->udp_socket.async_receive(asio::buffer(relay->datagram),
                                  [relay](error_code ec, std::size_t n) {
                                    relay->udp_done = Relay::Done{ec, n};
                                    relay->wake.notify_one();
                                  });
}

void arm_idle_timer(const std::shared_ptr<Relay>& relay) {
  relay->idle_timer.expires_at(relay->last_heard + relay->idle);
  relay->idle_timer.async_wait([relay](error_code ec) {
    if (ec) return;
    relay->idle_due = true;
    relay->wake.notify_one();
  });
}

// Closes what is still open; pending operations then complete with errors, and the last of
// their handlers frees the relay.
void tear_down(Relay& relay) {
  error_code ignored;
  relay.udp_socket.close(ignored);
  relay.idle_timer.cancel();
  relay.pause.cancel();
  auto& tcp = beast::get_lowest_layer(relay.ws).socket();
  tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.close(ignored);
}

enum class Turn { go_on, end };

asio::awaitable<Turn> forward_message(Relay& relay) {
  const Relay::Done done = *std::exchange(relay.ws_done, std::nullopt);
  // A close, the end of the stream or a failure.
  if (done.ec) co_return Turn::end;
  if (done.too_big) {
    // The closing handshake reads and drops the rest of the message.
    co_await relay.ws.async_close(websocket::close_code::too_big, use_tuple);
    co_return Turn::end;
  }
  relay.last_heard = Clock::now();
  if (relay.ws.got_binary() && done.bytes <= RELAY_DATAGRAM_MAX) {
    const auto bytes = relay.message.data();
    // A failed send to the engine loses this datagram only.
    co_await relay.udp_socket.async_send(asio::buffer(bytes.data(), bytes.size()), use_tuple);
  }
  relay.message.consume(relay.message.size());
  co_return Turn::go_on;
}

asio::awaitable<Turn> forward_datagram(Relay& relay) {
  const Relay::Done done = *std::exchange(relay.udp_done, std::nullopt);
  if (done.ec) {
    relay.pause.expires_after(RECEIVE_ERROR_PAUSE);
    co_await relay.pause.async_wait(use_tuple);
    co_return Turn::go_on;
  }
  relay.ws.binary(true);
  auto [ec, written] =
      co_await relay.ws.async_write(asio::buffer(relay.datagram.data(), done.bytes), use_tuple);
  co_return ec ? Turn::end : Turn::go_on;
}

}  // namespace

boost::asio::ip::address loopback_like(const boost::asio::ip::address& address) {
  if (address.is_v4()) return boost::asio::ip::address_v4::loopback();
  return boost::asio::ip::address_v6::loopback();
}

asio::awaitable<void> run_relay(RelaySocket ws, udp::endpoint engine,
                                engine::EndSessionSender end_session, RelayOptions options) {
  auto relay = std::make_shared<Relay>(std::move(ws), options);

  // Setup: a loopback socket of the engine address's family, connected to the engine so only
  // its datagrams come back.
  udp::endpoint via;
  {
    const udp::endpoint local(loopback_like(engine.address()), 0);
    error_code ec;
    relay->udp_socket.open(local.protocol(), ec);
    if (!ec) relay->udp_socket.bind(local, ec);
    if (!ec) relay->udp_socket.connect(engine, ec);
    if (!ec) via = relay->udp_socket.local_endpoint(ec);
    if (ec) {
      share_log().debug(fmt::format("relay ended: {}", ec.message()));
      tear_down(*relay);
      co_return;
    }
  }
  share_log().debug("relay opened", {log::Field::display("via", engine::address_text(via))});

  // A friend's Hollimar pings every 20 s; pings and pongs count as heard.
  relay->ws.control_callback(
      [weak = std::weak_ptr<Relay>(relay)](websocket::frame_type, beast::string_view) {
        if (auto r = weak.lock()) r->last_heard = Clock::now();
      });
  std::optional<server::InviteStore::Watch> watch;
  if (options.invite) {
    watch.emplace(options.invite->watch([weak = std::weak_ptr<Relay>(relay)] {
      if (auto r = weak.lock()) {
        r->invite_changed = true;
        r->wake.notify_one();
      }
    }));
    // A change between the check of the friend's secret and this watch counts too.
    if (options.invite->changes() != options.invite_changes) relay->invite_changed = true;
  }

  read_message(relay);
  receive_datagram(relay);
  arm_idle_timer(relay);
  for (;;) {
    if (relay->invite_changed) {
      // The invite this friend was admitted with is gone.
      co_await relay->ws.async_close(websocket::close_code::policy_error, use_tuple);
      break;
    }
    const bool message = relay->ws_done.has_value();
    const bool datagram = relay->udp_done.has_value();
    if (message && (!datagram || random::u32() % 2 == 0)) {
      if (co_await forward_message(*relay) == Turn::end) break;
      read_message(relay);
    } else if (datagram) {
      if (co_await forward_datagram(*relay) == Turn::end) break;
      receive_datagram(relay);
    } else if (relay->idle_due) {
      relay->idle_due = false;
      if (Clock::now() - relay->last_heard >= relay->idle) break;
      arm_idle_timer(relay);
    } else {
      co_await relay->wake.async_wait(use_tuple);
    }
  }

  // The engine ends the session of this address, if it has one; after the engine stopped,
  // the send fails, which changes nothing.
  end_session.try_send(engine::EndSessionRequest{engine::PeerGone{via}});
  watch.reset();
  tear_down(*relay);
}

}  // namespace hollimar::share
