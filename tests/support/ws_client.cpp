/*
 * Runs a Beast websocket on a background thread and turns what it reads into events, queued for
 * the test's thread to take. Opening connects and shakes hands on the caller's thread; the first
 * read is queued before the background thread starts, and from then until teardown the stream is
 * used only by handlers on that thread. Sends and pings are posted to it and awaited through a
 * promise, while close and drop are posted without waiting. The mutex guards the event queue
 * alone.
 */
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace hollimar::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
// How long run() waits for a posted operation before it returns false.
constexpr std::chrono::seconds DEADLINE{20};
}  // namespace

struct WsClient::State {
  asio::io_context io;
  // Keeps io.run() from returning once the read loop has ended, so a later send still runs and
  // reports its error instead of waiting out the deadline.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WsEvent> events;

  // Unlocks before notifying, so a woken next() does not block again on the mutex.
  void push(WsEvent event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    arrived.notify_all();
  }

  // On the client's thread: one read after the other until the stream ends.
  void read_next() {
    // The handler starts the next read itself, which keeps one read in flight, as Beast requires.
    // Pongs are also noticed only while a read is running.
    ws.async_read(buffer, [self = this](error_code ec, std::size_t) {
      if (ec) {
        // A close or drop of our own: the close reports its own end.
        if (ec == asio::error::operation_aborted) return;
        if (ec == websocket::error::closed) {
          const auto& reason = self->ws.reason();
          self->push({WsEvent::Kind::closed,
                      std::string(reason.reason.data(), reason.reason.size()),
                      static_cast<std::uint16_t>(reason.code)});
        } else {
          self->push({WsEvent::Kind::failed, ec.message(), 0});
        }
        return;
      }
      const auto data = self->buffer.data();
      // Copied out first, because consume() gives the buffer's bytes up for the next message.
      std::string bytes(static_cast<const char*>(data.data()), data.size());
      self->buffer.consume(self->buffer.size());
      self->push({self->ws.got_binary() ? WsEvent::Kind::binary : WsEvent::Kind::text,
                  std::move(bytes), 0});
      self->read_next();
    });
  }

  // Runs `start(done)` on the client's thread and waits for `done(ec)`; true without error.
  template <typename Start>
  bool run(Start start) {
    // Shared, because the operation may complete after the wait timed out and run() returned. Must
    // not be called on the client's own thread, which would then wait for itself.
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    asio::post(io, [done, start] { start([done](error_code ec) { done->set_value(ec); }); });
    if (result.wait_for(DEADLINE) != std::future_status::ready) return false;
    return !result.get();
  }
};

WsClient::WsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<WsClient>, WsRefusal> WsClient::open(const tcp::endpoint& endpoint,
                                                                   std::string_view target) {
  auto state = std::make_unique<State>();
  auto& stream = beast::get_lowest_layer(state->ws);
  stream.expires_after(DEADLINE);
  stream.connect(endpoint);
  websocket::response_type response;
  error_code ec;
  const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
  state->ws.handshake(response, host + ":" + std::to_string(endpoint.port()), target, ec);
  // A refusal is a result that tests look at, such as status 403, so it is returned and not
  // thrown.
  if (ec == websocket::error::upgrade_declined) {
    return std::unexpected(WsRefusal{response.result_int(), response.body()});
  }
  if (ec) throw std::runtime_error("websocket handshake failed: " + ec.message());
  // Otherwise the expiry set above would still apply to the background reads and end a quiet
  // connection.
  stream.expires_never();
  // Set before the first read so that no pong is missed. Pings need no case here, since Beast
  // answers them itself.
  state->ws.control_callback(
      [raw = state.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) {
          raw->push({WsEvent::Kind::pong, std::string(payload), 0});
        }
      });
  state->read_next();
  // The raw pointer stays good when `state` is moved below: the State object itself does not move.
  state->thread = std::thread([raw = state.get()] { raw->io.run(); });
  return std::unique_ptr<WsClient>(new WsClient(std::move(state)));
}

WsClient::~WsClient() {
  // Must precede the join: the work guard would otherwise keep run() going forever.
  state_->io.stop();
  state_->thread.join();
  // The state goes now: the socket closes and the handlers still pending (which hold only
  // plain pointers into it) are dropped with the io_context, last.
}

bool WsClient::send_binary(std::string_view bytes) {
  auto data = std::make_shared<const std::string>(bytes);
  return state_->run([ws = &state_->ws, data](auto done) {
    ws->binary(true);
    // The bytes live as long as the write, even when the test stopped waiting for it.
    ws->async_write(asio::buffer(*data), [data, done](error_code ec, std::size_t) { done(ec); });
  });
}

bool WsClient::send_text(std::string_view text) {
  auto data = std::make_shared<const std::string>(text);
  // The message type stays set on the stream between writes, so each send sets its own.
  return state_->run([ws = &state_->ws, data](auto done) {
    ws->text(true);
    ws->async_write(asio::buffer(*data), [data, done](error_code ec, std::size_t) { done(ec); });
  });
}

// True means the ping was written; the answer comes later as a pong event. The payload is copied
// into ping_data, which holds at most 125 bytes, the limit for control frames.
bool WsClient::ping(std::string_view payload) {
  return state_->run(
      [ws = &state_->ws, data = websocket::ping_data(payload.data(), payload.size())](auto done) {
        ws->async_ping(data, done);
      });
}

void WsClient::close(std::uint16_t code) {
  asio::post(state_->io, [state = state_.get(), code] {
    state->ws.async_close(websocket::close_reason(code), [state](error_code ec) {
      if (ec) {
        state->push({WsEvent::Kind::failed, ec.message(), 0});
        return;
      }
      const auto& reason = state->ws.reason();
      state->push({WsEvent::Kind::closed, std::string(reason.reason.data(), reason.reason.size()),
                   static_cast<std::uint16_t>(reason.code)});
    });
  });
}

void WsClient::drop() {
  // Closing the socket beneath the websocket aborts the pending read, and read_next() drops that
  // error without an event.
  asio::post(state_->io, [state = state_.get()] {
    error_code ignored;
    beast::get_lowest_layer(state->ws).socket().close(ignored);
  });
}

std::optional<WsEvent> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The queue is checked before waiting, so an event already there is returned even with a zero
  // timeout.
  if (!state_->arrived.wait_for(lock, timeout, [&] { return !state_->events.empty(); })) {
    return std::nullopt;
  }
  WsEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

std::optional<std::string> WsClient::next_binary(std::chrono::milliseconds timeout) {
  auto event = next(timeout);
  if (!event) {
    ADD_FAILURE() << "no websocket message arrived";
    return std::nullopt;
  }
  // The unexpected event has already left the queue. ADD_FAILURE lets the test run on, so callers
  // must check for an empty result.
  if (event->kind != WsEvent::Kind::binary) {
    ADD_FAILURE() << "expected a binary message, got event kind " << static_cast<int>(event->kind)
                  << " (" << event->data << ")";
    return std::nullopt;
  }
  return std::move(event->data);
}

}  // namespace hollimar::testsupport
