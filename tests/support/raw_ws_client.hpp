// A websocket client at the level of frames, for tests of peers that misbehave: it sends what
// it is told (a close frame on a connection it then keeps open, say) and reads only when asked,
// so it can also never read at all. It works on the test's own thread and blocks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hollimar::testsupport {

class RawWsClient {
 public:
  static constexpr std::uint8_t BINARY = 0x2;
  static constexpr std::uint8_t CLOSE = 0x8;

  // Connects and opens the websocket at `target`; throws unless the answer is 101. A
  // `receive_buffer` above 0 sets the socket's receive buffer (bytes) before the connect.
  RawWsClient(const boost::asio::ip::tcp::endpoint& endpoint, std::string_view target,
              int receive_buffer = 0);
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // One final frame, masked as a client's must be.
  void send(std::uint8_t opcode, std::string_view payload);
  void send_binary(std::string_view payload) { send(BINARY, payload); }
  // A close frame with `code`; the connection stays open.
  void send_close(std::uint16_t code);

  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
  };
  // The next whole frame, waiting at most `limit` for its bytes; none without one in time or
  // after the connection ended.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit);
  // True when the other side has ended the connection within `limit`; frames before its end
  // are read and passed over.
  bool ended_within(std::chrono::milliseconds limit);

 private:
  // Reads what has arrived into `buffer_`, waiting at most `limit` for the first byte; false
  // when nothing came in time or the connection ended.
  bool fill(std::chrono::milliseconds limit);
  std::optional<Frame> take_frame();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace hollimar::testsupport
