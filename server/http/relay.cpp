#include "server/http/relay.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include "base/async/deadlines.hpp"
#include "base/async/notify.hpp"
#include "base/async/pump.hpp"
#include "base/async/shared_on.hpp"

namespace hollimar::share {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::udp;
using boost::system::error_code;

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

// The pump's sources: a message read, a datagram received, and a wake-up for the two ends
// that win over both (the friend's close frame, the invite's change).
enum Source : std::size_t { MESSAGE, DATAGRAM, EVENT, SOURCES };
// The relay's time limits; each drops the connection when it passes. STEP bounds the write
// to the friend and, once the pump has ended, the closing handshake; GIVE_WAY, set when the
// relay must give way, bounds both together, so the friend waiting for its place gets it soon.
enum Limit : std::size_t { IDLE, STEP, GIVE_WAY, LIMITS };

// Ends the TCP connection under the websocket: every operation on it completes with an error,
// also a write that waits for a friend who does not read.
void drop_connection(RelaySocket& ws) {
  error_code ignored;
  auto& tcp = beast::get_lowest_layer(ws).socket();
  tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.close(ignored);
}

// Everything one relay owns. The websocket read and the socket receive stay pending across
// turns: cancelling a websocket read breaks the stream, and a cancelled receive could lose a
// datagram. Their completions keep what they got for the pump and wake it; they and the
// limits run on the websocket's strand, which is the relay's own, and the relay ends there
// too (made by make_shared_on), whichever handler lets go of it last.
//
// Handlers capture the relay as `relay = relay`: a plain capture of a `const shared_ptr&` makes
// a const member, which every hand-over of the handler copies instead of moving, so a copy
// would linger wherever Asio completed the operation.
struct Relay {
  Relay(RelaySocket websocket_stream, const RelayOptions& options)
      : ws(std::move(websocket_stream)),
        udp_socket(async::make_shared_on<udp::socket>(ws.get_executor(), ws.get_executor())),
        // The limits go with the relay, so `this` outlives each expiry.
        limits(ws.get_executor(), [this](std::size_t) { drop_connection(ws); }),
        pump(ws.get_executor(), async::OnAbort::end_park),
        wake(ws.get_executor()),
        idle(options.idle),
        max_message(options.max_message),
        give_way_limit(options.give_way_limit) {}

  // The friend was heard from: the idle limit starts again, while the pump runs.
  void heard() {
    if (!pump_ended) limits.set_after(IDLE, idle);
  }

  RelaySocket ws;
  // Shared with the engine once the relay has ended (the lease of its PeerGone): while the
  // engine still drops what the relay forwarded before its end, the address stays bound, so no
  // other relay's socket can take it. Made by make_shared_on, so it ends on this strand too.
  std::shared_ptr<udp::socket> udp_socket;
  async::Deadlines<LIMITS> limits;
  async::Pump<SOURCES> pump;
  async::Notify wake;
  std::chrono::milliseconds idle;
  std::size_t max_message;
  std::chrono::milliseconds give_way_limit;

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
  std::atomic<bool> gave_way{false};
};

// Reads the next message in pieces, so one larger than the limit is noticed before it is
// held whole; the pump then ends the relay with close code 1009. `done` is the pump's
// handler, kept out of the read's reach: the read is never cancelled.
void read_message(const std::shared_ptr<Relay>& relay, async::Pump<SOURCES>::Handler done) {
  relay->ws.async_read_some(
      relay->message, READ_PIECE,
      [relay = relay, done = std::move(done)](error_code ec, std::size_t) mutable {
        const bool too_big = !ec && relay->message.size() > relay->max_message;
        if (!ec && !too_big && !relay->ws.is_message_done()) {
          read_message(relay, std::move(done));
          return;
        }
        relay->ws_done = Relay::Done{ec, relay->message.size(), too_big};
        done();
      });
}

void arm_read(const std::shared_ptr<Relay>& relay) {
  relay->pump.arm(MESSAGE, [&relay](async::Pump<SOURCES>::Handler done) {
    read_message(relay, std::move(done));
  });
}

void arm_receive(const std::shared_ptr<Relay>& relay) {
  relay->pump.arm(DATAGRAM, [&relay](async::Pump<SOURCES>::Handler done) {
    relay->udp_socket->async_receive(
        asio::buffer(relay->datagram),
        [relay = relay, done = std::move(done)](error_code ec, std::size_t n) mutable {
          relay->udp_done = Relay::Done{ec, n};
          done();
        });
  });
}

// Ends what is still open; pending operations then complete with errors, and the last of
// their handlers frees the relay. Also when the relay's task unwinds. The relay socket's
// receive is only cancelled: the socket closes with its last owner, which may be the engine.
struct TearDown {
  ~TearDown() {
    error_code ignored;
    relay->udp_socket->cancel(ignored);
    relay->limits.end();
    drop_connection(relay->ws);
  }
  std::shared_ptr<Relay> relay;
};

// How the websocket is closed once the pump has ended.
enum class Closing {
  none,         // it already failed or ended, or the relay drops it
  finish,       // the friend's close frame came: the pending read answers it
  too_big,      // close code 1009
  invite_gone,  // close code 1008
  // Close code 1013, try again later: the stable is casting off this relay for a friend that
  // holds fewer. Not 1008: the friend broke no rule; not 1001: the stable is not going away.
  gave_way,
};

enum class Turn { go_on, end };

// Forwards one message; the relay goes on unless a Closing comes back.
asio::awaitable<std::optional<Closing>> forward_message(Relay& relay) {
  const Relay::Done done = *std::exchange(relay.ws_done, std::nullopt);
  // A close, the end of the stream or a failure.
  if (done.ec) co_return Closing::none;
  // The closing handshake reads and drops the rest of the message.
  if (done.too_big) co_return Closing::too_big;
  relay.heard();
  if (relay.ws.got_binary() && done.bytes <= RELAY_DATAGRAM_MAX) {
    const auto bytes = relay.message.data();
    // A failed send to the engine loses this datagram only.
    co_await relay.udp_socket->async_send(asio::buffer(bytes.data(), bytes.size()), use_tuple);
  }
  relay.message.consume(relay.message.size());
  co_return std::nullopt;
}

asio::awaitable<Turn> forward_datagram(Relay& relay, std::chrono::milliseconds write_limit) {
  const Relay::Done done = *std::exchange(relay.udp_done, std::nullopt);
  if (done.ec) {
    asio::steady_timer pause(relay.ws.get_executor(), RECEIVE_ERROR_PAUSE);
    co_await pause.async_wait(use_tuple);
    co_return Turn::go_on;
  }
  relay.ws.binary(true);
  // A friend who stops reading fills the connection's buffers; the write then never ends.
  relay.limits.set_after(STEP, write_limit);
  auto [ec, written] =
      co_await relay.ws.async_write(asio::buffer(relay.datagram.data(), done.bytes), use_tuple);
  relay.limits.clear(STEP);
  co_return ec ? Turn::end : Turn::go_on;
}

// Serves messages and datagrams, one a turn and either first, until the relay must end; how
// its websocket is then closed.
asio::awaitable<Closing> pump_until_end(const std::shared_ptr<Relay>& relay,
                                        std::chrono::milliseconds write_limit) {
  arm_read(relay);
  arm_receive(relay);
  for (;;) {
    if (relay->close_heard) co_return Closing::finish;
    // The invite this friend was admitted with is gone.
    if (relay->invite_changed) co_return Closing::invite_gone;
    // The gate gave this relay's place to a friend holding fewer.
    if (relay->gave_way) co_return Closing::gave_way;
    std::size_t ready = SOURCES;
    relay->pump.turn(EVENT, [&](std::size_t source) {
      const bool has = source == MESSAGE ? relay->ws_done.has_value() : relay->udp_done.has_value();
      if (has) ready = source;
      return has;
    });
    if (ready == MESSAGE) {
      const std::optional<Closing> end = co_await forward_message(*relay);
      if (end) co_return *end;
      arm_read(relay);
    } else if (ready == DATAGRAM) {
      if (co_await forward_datagram(*relay, write_limit) == Turn::end) co_return Closing::none;
      arm_receive(relay);
    } else {
      relay->pump.arm(EVENT, [&relay](async::Pump<SOURCES>::Handler woken) {
        relay->wake.async_wait(std::move(woken));
      });
      co_await relay->pump.park();
    }
  }
}

// The closing handshake after the pump, within the close limit.
asio::awaitable<void> close_websocket(Relay& relay, Closing closing,
                                      std::chrono::milliseconds limit) {
  if (closing == Closing::none) co_return;
  relay.limits.set_after(STEP, limit);
  if (closing == Closing::finish) {
    // The pending read ends when the handshake does, or when the limit drops the connection.
    while (!relay.ws_done) co_await relay.pump.park();
  } else {
    const auto code = closing == Closing::too_big    ? websocket::close_code::too_big
                      : closing == Closing::gave_way ? websocket::close_code::try_again_later
                                                     : websocket::close_code::policy_error;
    co_await relay.ws.async_close(code, use_tuple);
  }
  relay.limits.clear(STEP);
}

// Opens the relay's loopback socket, of the engine address's family and connected to the
// engine so only its datagrams come back; its address, or the failure.
std::expected<udp::endpoint, error_code> open_socket(udp::socket& socket,
                                                     const udp::endpoint& engine) {
  const udp::endpoint local(loopback_like(engine.address()), 0);
  error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.connect(engine, ec);
  udp::endpoint via;
  if (!ec) via = socket.local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  return via;
}

// A friend's Hollimar pings every 20 s; pings and pongs count as heard. A close frame ends
// the pump at once: Beast finishes the closing handshake inside the pending read, and only
// once the friend has ended its TCP connection.
void hear_control_frames(const std::shared_ptr<Relay>& relay) {
  relay->ws.control_callback(
      [weak = std::weak_ptr<Relay>(relay)](websocket::frame_type kind, beast::string_view) {
        if (auto r = weak.lock()) {
          r->heard();
          if (kind == websocket::frame_type::close) {
            r->close_heard = true;
            r->wake.notify_one();
          }
        }
      });
}

// Watches the invite the friend was admitted with, if the relay has one.
std::optional<server::InviteStore::Watch> watch_invite(const std::shared_ptr<Relay>& relay,
                                                       const RelayOptions& options) {
  if (!options.invite) return std::nullopt;
  std::optional<server::InviteStore::Watch> watch(
      options.invite->watch([weak = std::weak_ptr<Relay>(relay)] {
        if (auto r = weak.lock()) {
          r->invite_changed = true;
          r->wake.notify_one();
        }
      }));
  // A change between the check of the friend's secret and this watch counts too.
  if (options.invite->changes() != options.invite_changes) relay->invite_changed = true;
  return watch;
}

// Watches the gate's word that the relay must give its place way, if it has one. The word comes
// on the gate's thread; the limit is set on the relay's strand.
void watch_give_way(const std::shared_ptr<Relay>& relay, const RelayOptions& options) {
  if (!options.give_way) return;
  options.give_way->watch([weak = std::weak_ptr<Relay>(relay)] {
    auto r = weak.lock();
    if (!r) return;
    r->gave_way = true;
    r->wake.notify_one();
    const async::Executor strand = r->ws.get_executor();
    asio::post(strand, [r = std::move(r)] { r->limits.set_after(GIVE_WAY, r->give_way_limit); });
  });
}

// A relay whose place went to another friend before it started: its websocket is closed with
// code 1013 within the give-way limit, and nothing else of it is set up.
asio::awaitable<void> close_given_way(Relay& relay) {
  relay.limits.set_after(GIVE_WAY, relay.give_way_limit);
  co_await relay.ws.async_close(websocket::close_code::try_again_later, use_tuple);
}

}  // namespace

boost::asio::ip::address loopback_like(const boost::asio::ip::address& address) {
  if (address.is_v4()) return boost::asio::ip::address_v4::loopback();
  return boost::asio::ip::address_v6::loopback();
}

asio::awaitable<void> run_relay(RelaySocket ws, udp::endpoint engine,
                                engine::EndSessionSender end_session, RelayOptions options) {
  const async::Executor strand = ws.get_executor();
  const TearDown tear_down{async::make_shared_on<Relay>(strand, std::move(ws), options)};
  const std::shared_ptr<Relay>& relay = tear_down.relay;
  if (options.give_way && options.give_way->fired()) {
    co_await close_given_way(*relay);
    co_return;
  }
  const auto via = open_socket(*relay->udp_socket, engine);
  if (!via) {
    share_log().limited().log_as("relay ended", log::Level::debug,
                                 fmt::format("relay ended: {}", via.error().message()));
    co_return;
  }
  share_log().limited().debug("relay opened",
                              {log::Field::display("via", engine::address_text(*via))});

  hear_control_frames(relay);
  std::optional<server::InviteStore::Watch> watch = watch_invite(relay, options);
  watch_give_way(relay, options);
  relay->heard();
  const Closing closing = co_await pump_until_end(relay, options.write_limit);
  relay->pump_ended = true;
  relay->limits.clear(IDLE);

  // The engine ends the session of this address, if it has one, and holds the socket until
  // what was forwarded before has been read; after the engine stopped, the send fails, which
  // changes nothing. The closing handshake comes after: it is the friend's to finish, and
  // must not keep the rider in the world meanwhile.
  engine::PeerGone gone{*via, std::shared_ptr<const void>(relay->udp_socket)};
  if (relay->gave_way) gone.why = engine::PeerGone::Why::gave_way;
  end_session.try_send(engine::EndSessionRequest{std::move(gone)});
  watch.reset();
  co_await close_websocket(*relay, closing, options.close_limit);
}

}  // namespace hollimar::share
