/*
 * Opens a websocket by hand over a plain TCP socket, then builds and cuts frames itself. Sends
 * block on the socket. Reads go through fill, which appends raw bytes to `buffer_`, and
 * take_frame, which cuts whole frames off its front; the constructor uses the same buffer for the
 * HTTP answer. Once fill meets an error or the end of the stream, `ended_` stays true and no more
 * reads start.
 */
#include "tests/support/raw_ws_client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace hollimar::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

RawWsClient::RawWsClient(const tcp::endpoint& endpoint, std::string_view target, int receive_buffer)
    : socket_(io_) {
  socket_.open(endpoint.protocol());
  if (receive_buffer > 0)
    socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  socket_.connect(endpoint);
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  asio::write(socket_, asio::buffer(request));
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(std::chrono::seconds(20))) throw std::runtime_error("no answer to the opening");
  }
  const std::string head = buffer_.substr(0, head_end);
  // Frames that arrived together with the answer stay in the buffer for read_frame.
  buffer_.erase(0, head_end + 4);
  if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("opening refused: " + head);
}

// The length takes the shortest of three forms: 5 bytes give 0x85, while 300 bytes give 0xFE 0x01
// 0x2C, high byte first.
void RawWsClient::send(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  // The mask bit is set; the key of four zero bytes leaves the payload as it is.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  frame.append(4, '\0');
  frame.append(payload);
  asio::write(socket_, asio::buffer(frame));
}

void RawWsClient::send_close(std::uint16_t code) {
  // High byte first: 1000 is 0x03E8 and goes out as 03 E8.
  const char payload[] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  send(CLOSE, std::string_view(payload, sizeof payload));
}

bool RawWsClient::fill(std::chrono::milliseconds limit) {
  if (ended_) return false;
  std::array<char, 64 * 1024> piece;
  boost::system::error_code result = asio::error::would_block;
  std::size_t n = 0;
  // The handler writes to locals of this call, so fill must not return before it has run.
  socket_.async_read_some(asio::buffer(piece), [&](boost::system::error_code ec, std::size_t got) {
    result = ec;
    n = got;
  });
  io_.restart();
  io_.run_for(std::max(limit, std::chrono::milliseconds(0)));
  if (!io_.stopped()) {
    // Nothing in time: the cancelled read completes before the piece goes.
    socket_.cancel();
    io_.restart();
    io_.run();
    // A read that finished before the cancel took effect has its own result, and its bytes are
    // kept below.
    if (result == asio::error::operation_aborted) return false;
  }
  if (result) {
    ended_ = true;
    return false;
  }
  buffer_.append(piece.data(), n);
  return true;
}

// Takes nothing from the buffer until the frame is whole, so a partial one waits for the next
// fill. The bytes 82 7E 01 2C announce a binary frame whose 300 payload bytes start at offset 4.
// The final bit is not passed on, so fragments come out as frames of their own.
std::optional<RawWsClient::Frame> RawWsClient::take_frame() {
  // A server's frames are not masked.
  if (buffer_.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
  std::size_t length = byte(1) & 0x7F;
  std::size_t head = 2;
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (buffer_.size() < head + extra) return std::nullopt;
  if (extra) {
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(head + i);
    head += extra;
  }
  if (buffer_.size() < head + length) return std::nullopt;
  Frame frame{static_cast<std::uint8_t>(byte(0) & 0x0F), buffer_.substr(head, length)};
  buffer_.erase(0, head + length);
  return frame;
}

std::optional<RawWsClient::Frame> RawWsClient::read_frame(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before any read, so a frame already received is returned even after the connection
    // ended.
    if (auto frame = take_frame()) return frame;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (!fill(std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
  }
}

bool RawWsClient::ended_within(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ended_ && std::chrono::steady_clock::now() < end) {
    // Dropping bytes may cut a frame in two, so read_frame may not find a frame's start after this
    // call.
    buffer_.clear();
    fill(std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                               std::chrono::steady_clock::now()));
  }
  return ended_;
}

}  // namespace hollimar::testsupport
