// A websocket host for tests of websocket clients: it accepts on 127.0.0.1 (a port chosen by
// the system) on a thread of its own, answers in one of a few ways (echo, refuse with 403,
// close after some messages, never answer the opening) and records every frame it receives,
// with the time it came, so a test can check order, timing and the closing handshake.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hollimar::testsupport {

struct WsFrame {
  enum class Kind { binary, text, ping, close, ended };
  int connection = 0;  // 0 for the first websocket, 1 for the next, ...
  Kind kind = Kind::binary;
  std::string data;              // a message's bytes or a ping's payload
  std::uint16_t close_code = 0;  // close: the code in the client's close frame (0 for none)
  std::chrono::steady_clock::time_point at;
};

class WsHost {
 public:
  enum class Mode {
    echo,         // every binary message goes back on its websocket
    refuse,       // every opening is answered 403 "invalid invite"
    close_after,  // echo, and close the websocket after `close_after` messages
    silent,       // take the TCP connection and never answer
    // Answer the first binary message with the head and first KiB of a 70 KiB message, never
    // the rest, and read on.
    oversized,
    // Answer the first binary message with a whole binary message of 1 MiB, and once it is
    // written read on: the close frame of a client that fails the websocket for it reaches
    // this host only if the client reads the rest.
    oversized_whole,
    // Answer the first binary message with a close frame (code 1000), then read and drop
    // whatever comes, holding the connection open until the client ends it.
    close_and_hold,
  };

  explicit WsHost(Mode mode, int close_after = 0);
  ~WsHost();
  WsHost(const WsHost&) = delete;
  WsHost& operator=(const WsHost&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;
  unsigned short port() const { return endpoint().port(); }

  int tcp_connections() const;               // TCP connections accepted
  int openings() const;                      // opening handshakes seen (answered or refused)
  std::vector<std::string> targets() const;  // the opening requests' targets, in order
  std::vector<WsFrame> frames() const;

  // Waits until `done` holds for the frames so far; false when `timeout` passed first.
  bool wait_until(const std::function<bool(const std::vector<WsFrame>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least `n` frames of `kind` arrived.
  bool wait_count(WsFrame::Kind kind, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The frames of one kind.
std::vector<WsFrame> frames_of(const std::vector<WsFrame>& frames, WsFrame::Kind kind);

// The frames for a failure's message: "[binary 5: hello] [ping] [ended: Broken pipe]".
std::string describe(const std::vector<WsFrame>& frames);

}  // namespace hollimar::testsupport
