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
// datagram. Their completions (and the timers') only record the result, wake the pump or drop
// the connection; all of them run on the websocket's strand.
struct Relay {
  Relay(RelaySocket websocket_stream, const RelayOptions& options)
      : ws(std::move(websocket_stream)),
        udp_socket(ws.get_executor()),
        idle_timer(ws.get_executor()),
        deadline(ws.get_executor()),
        pause(ws.get_executor()),
        wake(ws.get_executor()),
        idle(options.idle),
        max_message(options.max_message),
        last_heard(Clock::now()) {}

  RelaySocket ws;
  udp::socket udp_socket;
  asio::steady_timer idle_timer;
  asio::steady_timer deadline;  // drops the connection when it expires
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
  // The friend's close frame came; the pending read goes on with the closing handshake.
  bool close_heard = false;
  bool pump_ended = false;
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

// Ends the TCP connection under the websocket: every operation on it completes with an error,
// also a write that waits for a friend who does not read.
void drop_connection(Relay& relay) {
  error_code ignored;
  auto& tcp = beast::get_lowest_layer(relay.ws).socket();
  tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.close(ignored);
}

// The idle limit is kept by the timer itself rather than by the pump, which may be waiting on
// a write: a relay silent for too long loses its connection, and the pump then ends.
void arm_idle_timer(const std::shared_ptr<Relay>& relay) {
  relay->idle_timer.expires_at(relay->last_heard + relay->idle);
  relay->idle_timer.async_wait([relay](error_code ec) {
    if (ec || relay->pump_ended) return;
    if (Clock::now() - relay->last_heard < relay->idle) {
      arm_idle_timer(relay);
      return;
    }
    drop_connection(*relay);
  });
}

// Drops the connection unless disarmed within `limit`.
void arm_deadline(const std::shared_ptr<Relay>& relay, std::chrono::milliseconds limit) {
  relay->deadline.expires_after(limit);
  relay->deadline.async_wait([relay](error_code ec) {
    // A deadline moved or disarmed after this wait had already completed is not this one.
    if (ec || relay->deadline.expiry() > Clock::now()) return;
    drop_connection(*relay);
  });
}

void disarm_deadline(Relay& relay) { relay.deadline.expires_at(Clock::time_point::max()); }

// Closes what is still open; pending operations then complete with errors, and the last of
// their handlers frees the relay.
void tear_down(Relay& relay) {
  error_code ignored;
  relay.udp_socket.close(ignored);
  relay.idle_timer.cancel();
  disarm_deadline(relay);
  relay.pause.cancel();
  drop_connection(relay);
}

// How the websocket is closed once the pump has ended.
enum class Closing {
  none,         // it already failed or ended, or the relay drops it
  finish,       // the friend's close frame came: the pending read answers it
  too_big,      // close code 1009
  invite_gone,  // close code 1008
};

enum class Turn { go_on, end };

// Forwards one message; the relay goes on unless a Closing comes back.
asio::awaitable<std::optional<Closing>> forward_message(Relay& relay) {
  const Relay::Done done = *std::exchange(relay.ws_done, std::nullopt);
  // A close, the end of the stream or a failure.
  if (done.ec) co_return Closing::none;
  // The closing handshake reads and drops the rest of the message.
  if (done.too_big) co_return Closing::too_big;
  relay.last_heard = Clock::now();
  if (relay.ws.got_binary() && done.bytes <= RELAY_DATAGRAM_MAX) {
    const auto bytes = relay.message.data();
    // A failed send to the engine loses this datagram only.
    co_await relay.udp_socket.async_send(asio::buffer(bytes.data(), bytes.size()), use_tuple);
  }
  relay.message.consume(relay.message.size());
  co_return std::nullopt;
}

asio::awaitable<Turn> forward_datagram(const std::shared_ptr<Relay>& relay,
                                       std::chrono::milliseconds write_limit) {
  const Relay::Done done = *std::exchange(relay->udp_done, std::nullopt);
  if (done.ec) {
    relay->pause.expires_after(RECEIVE_ERROR_PAUSE);
    co_await relay->pause.async_wait(use_tuple);
    co_return Turn::go_on;
  }
  relay->ws.binary(true);
  // A friend who stops reading fills the connection's buffers; the write then never ends.
  arm_deadline(relay, write_limit);
  auto [ec, written] =
      co_await relay->ws.async_write(asio::buffer(relay->datagram.data(), done.bytes), use_tuple);
  disarm_deadline(*relay);
  co_return ec ? Turn::end : Turn::go_on;
}

// The closing handshake after the pump, within the close limit.
asio::awaitable<void> close_websocket(const std::shared_ptr<Relay>& relay, Closing closing,
                                      std::chrono::milliseconds limit) {
  if (closing == Closing::none) co_return;
  arm_deadline(relay, limit);
  if (closing == Closing::finish) {
    // The read ends when the handshake does, or when the deadline drops the connection.
    while (!relay->ws_done) co_await relay->wake.async_wait(use_tuple);
  } else {
    const auto code = closing == Closing::too_big ? websocket::close_code::too_big
                                                  : websocket::close_code::policy_error;
    co_await relay->ws.async_close(code, use_tuple);
  }
  disarm_deadline(*relay);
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

  // A friend's Hollimar pings every 20 s; pings and pongs count as heard. A close frame ends
  // the pump at once: Beast finishes the closing handshake inside the pending read, and only
  // once the friend has ended its TCP connection.
  relay->ws.control_callback(
      [weak = std::weak_ptr<Relay>(relay)](websocket::frame_type kind, beast::string_view) {
        if (auto r = weak.lock()) {
          r->last_heard = Clock::now();
          if (kind == websocket::frame_type::close) {
            r->close_heard = true;
            r->wake.notify_one();
          }
        }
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
  Closing closing = Closing::none;
  for (;;) {
    if (relay->close_heard) {
      closing = Closing::finish;
      break;
    }
    if (relay->invite_changed) {
      // The invite this friend was admitted with is gone.
      closing = Closing::invite_gone;
      break;
    }
    const bool message = relay->ws_done.has_value();
    const bool datagram = relay->udp_done.has_value();
    if (message && (!datagram || random::u32() % 2 == 0)) {
      // No temporaries in a condition here: GCC 12 mishandles them inside coroutines.
      const std::optional<Closing> end = co_await forward_message(*relay);
      if (end) {
        closing = *end;
        break;
      }
      read_message(relay);
    } else if (datagram) {
      if (co_await forward_datagram(relay, options.write_limit) == Turn::end) break;
      receive_datagram(relay);
    } else {
      co_await relay->wake.async_wait(use_tuple);
    }
  }
  relay->pump_ended = true;
  relay->idle_timer.cancel();

  // The engine ends the session of this address, if it has one; after the engine stopped,
  // the send fails, which changes nothing. The closing handshake comes after: it is the
  // friend's to finish, and must not keep the rider in the world meanwhile.
  end_session.try_send(engine::EndSessionRequest{engine::PeerGone{via}});
  watch.reset();
  co_await close_websocket(relay, closing, options.close_limit);
  tear_down(*relay);
}

}  // namespace hollimar::share
