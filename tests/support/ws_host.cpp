/*
 * Takes each connection accepted by a loopback server through one coroutine, serve(), which reads
 * the opening request itself, then refuses it or passes it to a websocket and loops over the
 * messages, recording each before answering as the mode says. Two modes write raw bytes beneath
 * the websocket to produce traffic it would not send itself. Counters, targets and frames are
 * shared between the server's tasks and the test's thread under one mutex, and a condition
 * variable wakes waiting tests when they change.
 */
#include "tests/support/ws_host.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>

#include "tests/support/loopback_server.hpp"

namespace hollimar::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// 1 << 20 is 1,048,576 bytes, 1 MiB.
constexpr std::size_t OVERSIZED_WHOLE_BYTES = std::size_t{1} << 20;

struct WsHost::State {
  State(Mode m, int n) : mode(m), close_after(n) {}

  Mode mode;
  // Read only in Mode::close_after. Both 0 and 1 close after the first message, since the count is
  // raised before it is compared.
  int close_after;

  // Guards the counters and lists below; `mode` and `close_after` are not changed after
  // construction.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int tcp_connections = 0;
  int openings = 0;
  int websockets = 0;
  std::vector<std::string> targets;
  std::vector<WsFrame> frames;

  // The time is taken before locking, so a wait for the mutex does not delay it.
  void record(WsFrame frame) {
    frame.at = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    }
    changed.notify_all();
  }

  // Takes the socket by value so that the coroutine owns it for as long as the connection is
  // served.
  asio::awaitable<void> serve(tcp::socket socket) {
    {
      std::lock_guard lock(mutex);
      ++tcp_connections;
    }
    changed.notify_all();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Returning at once would close the socket. The connection counts in `tcp_connections`, but
    // `openings` stays as it was.
    if (mode == Mode::silent) {
      // Holds the connection, answers nothing.
      co_await read_until_end(stream);
      co_return;
    }
    // Read here and not by the websocket's accept, so that the target can be recorded and a
    // refusal can carry its own body.
    bhttp::request<bhttp::string_body> request;
    auto [read_error, n] =
        co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    int index = 0;
    {
      std::lock_guard lock(mutex);
      ++openings;
      targets.emplace_back(request.target());
      // Taken before the increment, so the first websocket is 0 and the next is 1. A refused
      // opening uses up no number.
      index = websockets;
      if (mode != Mode::refuse) ++websockets;
    }
    changed.notify_all();
    if (mode == Mode::refuse) {
      bhttp::response<bhttp::string_body> refusal{bhttp::status::forbidden, request.version()};
      refusal.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      refusal.body() = "invalid invite";
      refusal.keep_alive(false);
      // Has to follow the body: it sets Content-Length from it, here 14.
      refusal.prepare_payload();
      co_await bhttp::async_write(stream, refusal, asio::as_tuple(asio::use_awaitable));
      co_return;
    }

    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // The close is recorded as it arrives: a client that drops the connection right after its
    // close frame fails the closing handshake, and the read then ends with that failure.
    ws.control_callback([this, index, &ws](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) {
        // Only recorded here; Beast sends the pong itself.
        record({index, WsFrame::Kind::ping, std::string(payload), 0, {}});
      } else if (kind == websocket::frame_type::close) {
        record({index,
                WsFrame::Kind::close,
                std::string(payload),
                static_cast<std::uint16_t>(ws.reason().code),
                {}});
      }
    });
    auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    int messages = 0;
    for (;;) {
      // A fresh buffer for each message, so that `bytes` holds this message alone.
      beast::flat_buffer message;
      auto [ec, size] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
      // The callback has already recorded the close, so no `ended` frame follows it. Any other
      // error adds one with its text.
      if (ec == websocket::error::closed) co_return;
      if (ec) {
        record({index, WsFrame::Kind::ended, ec.message(), 0, {}});
        co_return;
      }
      const std::string bytes = beast::buffers_to_string(message.cdata());
      const bool binary = ws.got_binary();
      record({index, binary ? WsFrame::Kind::binary : WsFrame::Kind::text, bytes, 0, {}});
      if (binary && mode == Mode::close_and_hold) {
        co_await hold_after_close(ws.next_layer(), index);
        co_return;
      }
      if (binary && mode == Mode::oversized) {
        // Written under the websocket, which never learns of it: a frame head announcing
        // 70 KiB (the 8-byte length form), then only the first KiB.
        std::string head{'\x82', '\x7f'};
        const std::uint64_t length = 70 * 1024;
        // Most significant byte first, as the protocol wants: 70 * 1024 is 71680, or 0x11800,
        // which gives the bytes 00 00 00 00 00 01 18 00.
        for (int shift = 56; shift >= 0; shift -= 8)
          head.push_back(static_cast<char>(length >> shift));
        head.append(1024, 'o');
        co_await asio::async_write(ws.next_layer(), asio::buffer(head),
                                   asio::as_tuple(asio::use_awaitable));
        // Skips the echo and goes back to reading, so that the client's reaction, such as a close
        // frame, is still recorded.
        continue;
      }
      if (binary && mode == Mode::oversized_whole) {
        // Far more than the kernel's buffers on both sides hold, so the write is still going
        // when the client fails the websocket, and ends only if the client reads on.
        ws.binary(true);
        const std::string big(OVERSIZED_WHOLE_BYTES, 'w');
        co_await ws.async_write(asio::buffer(big), asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Text messages are recorded but not echoed.
      if (binary) {
        ws.binary(true);
        auto [write_error, written] =
            co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (write_error) co_return;
      }
      // Counts text messages too, and only after the echo: with `close_after` 2, a second binary
      // message is sent back before the close begins.
      if (mode == Mode::close_after && ++messages >= close_after) {
        co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }

  // Reads and drops whatever comes until the connection ends.
  static asio::awaitable<void> read_until_end(beast::tcp_stream& stream) {
    std::array<char, 1024> sink;
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Sends a close frame under the websocket, then holds the connection until the client ends
  // it.
  asio::awaitable<void> hold_after_close(beast::tcp_stream& stream, int index) {
    const std::string close{'\x88', '\x02', '\x03', '\xe8'};
    co_await asio::async_write(stream, asio::buffer(close), asio::as_tuple(asio::use_awaitable));
    co_await read_until_end(stream);
    record({index, WsFrame::Kind::ended, "", 0, {}});
  }

  // Last: it goes first, and no task touches the rest after that.
  LoopbackServer server{[this](tcp::socket socket) { return serve(std::move(socket)); }};
};

WsHost::WsHost(Mode mode, int close_after) : state_(std::make_unique<State>(mode, close_after)) {}

// Defined here because deleting State needs its full definition, which the header does not give.
WsHost::~WsHost() = default;

tcp::endpoint WsHost::endpoint() const { return state_->server.endpoint(); }

int WsHost::tcp_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->tcp_connections;
}

int WsHost::openings() const {
  std::lock_guard lock(state_->mutex);
  return state_->openings;
}

std::vector<std::string> WsHost::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

// Returns a copy, so the test can look through it while the server goes on recording.
std::vector<WsFrame> WsHost::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

// `done` runs with the mutex held, so it must use the frames it is given: calling frames() or
// another accessor from it would lock the same mutex again.
bool WsHost::wait_until(const std::function<bool(const std::vector<WsFrame>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->frames); });
}

// Counts over all websockets together; with `n` 0 it returns true at once.
bool WsHost::wait_count(WsFrame::Kind kind, std::size_t n,
                        std::chrono::milliseconds timeout) const {
  return wait_until([&](const auto& frames) { return frames_of(frames, kind).size() >= n; },
                    timeout);
}

std::vector<WsFrame> frames_of(const std::vector<WsFrame>& frames, WsFrame::Kind kind) {
  std::vector<WsFrame> out;
  for (const auto& f : frames) {
    if (f.kind == kind) out.push_back(f);
  }
  return out;
}

std::string describe(const std::vector<WsFrame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (!out.empty()) out += ' ';
    switch (f.kind) {
      case WsFrame::Kind::binary:
      case WsFrame::Kind::text:
        // Gives the full size but at most the first 16 bytes: a 20-byte message shows as 20
        // followed by 16 bytes of data.
        out += fmt::format("[{} {}: {}]", f.kind == WsFrame::Kind::binary ? "binary" : "text",
                           f.data.size(), f.data.substr(0, 16));
        break;
      case WsFrame::Kind::ping:
        out += "[ping]";
        break;
      case WsFrame::Kind::close:
        out += fmt::format("[close {}]", f.close_code);
        break;
      case WsFrame::Kind::ended:
        out += fmt::format("[ended: {}]", f.data);
        break;
    }
  }
  return out;
}

}  // namespace hollimar::testsupport
