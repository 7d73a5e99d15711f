// A stable run by the built program under floods of what anyone can send it at will: connect
// requests it refuses. Each kind of record is written ten times a second, the rest counted in
// one line a second, so server.log grows by a few kilobytes a second whatever comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/probe.hpp"
#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "tests/support/client/serve_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::testsupport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// What a flood may leave of one kind: the records of at most ten a window and one count line
// a window, over the windows that the flood's seconds met.
void expect_limited(const LimitedInLog& kind, std::uint64_t sent, std::uint64_t windows) {
  EXPECT_EQ(kind.records + kind.left_out, sent);  // each written or counted once
  EXPECT_GE(kind.records, 10u);
  EXPECT_LE(kind.records, 10 * windows);
  EXPECT_GE(kind.counts, 1u);
  EXPECT_LE(kind.counts, windows);
}

// Windows last a second at least: a flood from `started` to `ended` met this many of them at
// most.
std::uint64_t windows_met(Clock::time_point started, Clock::time_point ended) {
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(ended - started).count()) +
         2;
}

class ServeFloodTest : public ServeTest {
 protected:
  fs::path log_file() const { return data() / "logs" / "server.log"; }

  // Reads the log until `done` holds of it (at most 30 s), meanwhile reading the stable's
  // console: the log file gets each line after the console, so a full pipe would hold it back.
  std::string read_log_until(const std::function<bool(const std::string&)>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string log = read_file(log_file());
      if (done(log) || Clock::now() >= deadline) return log;
      serve_->wait_for_output("\x01", false, std::chrono::milliseconds(50));
    }
  }
};

// One sender floods the game port with connect requests that the stable refuses, sealed with
// the handshake key but of the wrong length or for another protocol version, as fast as the
// stable takes them. Each kind is logged ten times a second and the rest counted, in a line
// that comes without waiting for a further request: ten seconds of this add a few kilobytes
// to server.log (it was 112 MB), and every request is in the log, written or counted.
TEST_F(ServeFloodTest, RefusedConnectRequestsFromOneSenderAreLoggedTenTimesASecondAndCounted) {
  start_serve();
  const auto size_before = fs::file_size(log_file());

  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.non_blocking(true);
  const udp::endpoint stable(asio::ip::address_v4::loopback(), udp_port_);
  const crypto::SessionKey key(crypto::DEFAULT_HANDSHAKE_KEY);
  const auto sealed = [&](std::span<const std::uint8_t> body) {
    messages::DatagramHeader h;
    h.flags = 0x0C;
    h.kind = messages::KIND_CONNECT_REQUEST;
    h.sid = messages::NO_SID;
    return crypto::encrypt(messages::encode_datagram(h, body), key, 0x5A);
  };
  const auto request = messages::encode_connect_request(7, "", messages::LOOPBACK_ADDRESS_BLOCK,
                                                        messages::PROTOCOL_VERSION);
  const auto too_short = sealed(std::span(request).first(request.size() - 1));
  const auto other_version =
      sealed(messages::encode_connect_request(7, "", messages::LOOPBACK_ADDRESS_BLOCK, 95));

  // In rounds, each ending with a refusal awaited: the stable handles one sender's datagrams
  // in order, so none of the round waits in a buffer that could overflow and lose it.
  constexpr std::uint64_t ROUNDS = 400;
  constexpr std::uint64_t EACH = 25;  // of each kind a round
  const auto started = Clock::now();
  std::array<std::uint8_t, 2048> buffer;
  for (std::uint64_t round = 0; round < ROUNDS; ++round) {
    for (std::uint64_t i = 0; i < EACH; ++i) {
      socket.send_to(asio::buffer(too_short), stable);
      socket.send_to(asio::buffer(other_version), stable);
    }
    std::uint64_t refusals = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (refusals < EACH) {
      boost::system::error_code ec;
      const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
      if (ec) {
        ASSERT_LT(Clock::now(), deadline) << "round " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      const auto plain = crypto::decrypt(std::span(buffer.data(), n), key);
      const auto reply = plain ? messages::decode_datagram(*plain) : std::nullopt;
      const auto body = reply ? messages::decode_connect_reply(reply->payload) : std::nullopt;
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->status, messages::CONNECT_STATUS_VERSION_MISMATCH);
      ++refusals;
    }
  }
  const auto sent = Clock::now();

  // The last second's counts come with no further request.
  LimitedInLog malformed, mismatch;
  read_log_until([&](const std::string& log) {
    malformed = limited_in_log(log, "malformed connect request", "malformed connect request from=");
    mismatch = limited_in_log(log, "client protocol version mismatch",
                              "client protocol version mismatch from=");
    return malformed.records + malformed.left_out >= ROUNDS * EACH &&
           mismatch.records + mismatch.left_out >= ROUNDS * EACH;
  });
  const auto grown = fs::file_size(log_file()) - size_before;

  const auto windows = windows_met(started, sent);
  for (const auto& [name, kind] : {std::pair{"malformed", malformed}, {"mismatch", mismatch}}) {
    SCOPED_TRACE(name);
    expect_limited(kind, ROUNDS * EACH, windows);
  }
  EXPECT_LT(grown, 100u * 1024) << "over " << windows - 2 << " s";

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

}  // namespace
}  // namespace hollimar::testsupport
