// A websocket client for tests: it connects to a ws:// address, reads every message in the
// background on a thread of its own and hands them out one at a time with deadlines, so a
// test can also show that nothing arrives. Sends wait until they are written.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hollimar::testsupport {

struct WsEvent {
  enum class Kind { binary, text, pong, closed, failed };
  Kind kind = Kind::failed;
  std::string data;              // the message's bytes, a pong's payload or the failure's text
  std::uint16_t close_code = 0;  // closed: the code of the peer's close frame (0 without one)
};

// The HTTP answer to a refused upgrade.
struct WsRefusal {
  unsigned status = 0;
  std::string body;
};

class WsClient {
 public:
  // Opens ws://{endpoint}{target}. A refused upgrade gives the server's answer; any other
  // failure (no connection, no answer within the deadline) throws.
  static std::expected<std::unique_ptr<WsClient>, WsRefusal> open(
      const boost::asio::ip::tcp::endpoint& endpoint, std::string_view target);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // One message, or a ping with its payload; false when the send failed.
  bool send_binary(std::string_view bytes);
  bool send_text(std::string_view text);
  bool ping(std::string_view payload);
  // Starts the closing handshake with `code`; the server's answer arrives as `closed` (or
  // `failed`). The background read ends without an event of its own.
  void close(std::uint16_t code = 1000);
  // Ends the TCP connection at once, without a closing handshake and without an event.
  void drop();

  // The next message, pong, close or failure; none when nothing came within `timeout`.
  std::optional<WsEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next binary message's bytes, skipping nothing: any other event is a test failure
  // and gives none.
  std::optional<std::string> next_binary(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  struct State;

 private:
  explicit WsClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hollimar::testsupport
