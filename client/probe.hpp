// The self-test client: signs in through a stable's launcher interface the way the game's
// launcher does, then opens a UDP session, logs in with the ticket and waits for its spawn.
// It writes no log records; everything it learns comes back as a report or an error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/launcher_fields.hpp"
#include "proto/message_ids.hpp"

namespace hollimar::probe {

// The time limit on reading one launcher reply, from the start of the read to the end of the
// stream: a launcher that stops sending cannot hold the self-test forever.
inline constexpr std::chrono::seconds LAUNCHER_READ_LIMIT{10};

// The most reply bytes a launcher call collects: the answers are a few hundred bytes, so a
// peer that streams more is broken or hostile.
inline constexpr std::size_t LAUNCHER_REPLY_CAP = 1024 * 1024;

using KeyValue = std::pair<std::string, std::string>;

// A launcher request body: "{", then one tab-indented `"key": "value"` line per pair, then
// "}". Keys and values are copied unescaped, as the game's launcher writes them.
std::string json_object(const std::vector<KeyValue>& pairs);

// "IPv4:port" or "[IPv6]:port", as written in the Host line.
std::string host_text(const boost::asio::ip::tcp::endpoint& address);

// The whole HTTP request text of one launcher call.
std::string launcher_request(const boost::asio::ip::tcp::endpoint& address,
                             std::string_view endpoint, std::string_view body);

// The body of a raw reply (everything after the first CR LF CR LF, decoded as UTF-8 with
// invalid sequences replaced). Throws "launcher API reply does not start with '{': ..." when
// it is empty or does not begin with "{".
std::string reply_body(std::string_view raw);

// One launcher call on its own TCP connection: writes the request for
// "/launcher/<endpoint>/", reads until the server closes the connection (at most
// `read_limit`, at most LAUNCHER_REPLY_CAP bytes) and returns the reply body as `reply_body`
// gives it. The connection is closed in every outcome.
boost::asio::awaitable<std::string> launcher_exchange(
    boost::asio::ip::tcp::endpoint address, std::string endpoint, std::string body,
    std::chrono::steady_clock::duration read_limit);

// One launcher call as the game's launcher makes it: `launcher_exchange`, then the reply body
// read by the launcher interface's own lenient field reader.
boost::asio::awaitable<http::LauncherFields> launcher_call(
    boost::asio::ip::tcp::endpoint address, std::string endpoint, std::string body,
    std::chrono::steady_clock::duration read_limit);

// ---- The UDP session ----

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Bytes = std::vector<std::uint8_t>;

// The client's state for one session: its socket (connected to the game address, so only
// that address is heard), the keys and the sequence counters.
struct ReceivedDatagram {
  messages::DatagramHeader header;
  Bytes body;
};

// Sequenced datagrams a connection holds ahead of a missing one at most; one beyond is not
// acknowledged, so the server sends it again.
inline constexpr std::size_t HELD_AHEAD_LIMIT = 128;

struct ProbeConnection {
  boost::asio::ip::udp::socket socket;
  Clock clock;
  std::chrono::steady_clock::time_point start;  // origin of every stamp the client sends
  crypto::SessionKey handshake_key;
  std::optional<crypto::SessionKey> session_key;
  std::uint32_t next_sequence = 0;
  std::uint32_t expected_sequence = 0;
  std::uint16_t sid = messages::NO_SID;
  std::vector<Bytes> fragment_pieces;  // of the message being reassembled, in arrival order
  // Acknowledged datagrams that came ahead of a missing one, by sequence number: the server
  // will not send them again, so they wait here until the gap closes.
  std::map<std::uint32_t, ReceivedDatagram> held_ahead;
};

// Binds a UDP socket to 0.0.0.0:0 and connects it to the game address; start = clock().
// Throws the system error when either step fails (an IPv6 game address, for one).
ProbeConnection open_connection(const boost::asio::any_io_executor& executor,
                                const boost::asio::ip::udp::endpoint& game,
                                const crypto::SessionKey& handshake_key, Clock clock);

// Whole milliseconds since the connection's start, wrapping at 32 bits; 0 if the clock reads
// earlier than the start.
std::uint32_t elapsed_ms(const ProbeConnection& connection);

// A header the client sends: no fragment block; a sequence number only when given.
messages::DatagramHeader make_header(std::uint8_t flags, std::uint8_t kind, std::uint16_t sid,
                                     std::uint32_t stamp,
                                     std::optional<std::uint32_t> sequence = std::nullopt);

// Seals one datagram (kinds 1 and 2 with the handshake key, every other kind with the
// session key: "no session key" before there is one) and sends it.
boost::asio::awaitable<void> send_message(ProbeConnection& connection,
                                          const messages::DatagramHeader& header,
                                          std::span<const std::uint8_t> body);

// The next datagram from the server that opens with one of the connection's keys and holds a
// whole header; others are skipped. Fails with "timed out waiting for the server" once
// `deadline` (read from the connection's clock) has passed and no datagram is already
// waiting, or with the socket's error.
boost::asio::awaitable<ReceivedDatagram> receive_datagram(
    ProbeConnection& connection, std::chrono::steady_clock::time_point deadline);

struct GameMessage {
  std::uint8_t kind = 0;  // the opcode for game messages
  Bytes body;
};

// The next sequenced message in order, its fragments joined. Acknowledges every sequenced
// datagram it receives; drops unsequenced ones, repeats and early arrivals alike.
boost::asio::awaitable<GameMessage> next_message(ProbeConnection& connection,
                                                 std::chrono::steady_clock::time_point deadline);

// The handshake: sends the connect request (unsequenced, with `extra_flags` such as
// FLAG_PROBE) and waits for the reply, then keeps its session id and key. Fails with
// "malformed connect reply" or "server refused the connection (status N)".
boost::asio::awaitable<void> connect(ProbeConnection& connection, std::uint8_t extra_flags,
                                     std::chrono::steady_clock::time_point deadline);

// The login refusal of an account that has no rider yet.
inline constexpr std::uint32_t LOGIN_NO_CHARACTER = 3;

struct ProbeSpawn {
  std::string first_name;
  std::string last_name;
  std::uint16_t entity_id = 0;
  std::size_t record_bytes = 0;  // the byte length of the spawn record's body
  friend bool operator==(const ProbeSpawn&, const ProbeSpawn&) = default;
};

struct ProbeReport {
  std::uint64_t handshake_ms = 0;
  std::uint32_t login_code = 0;     // 0 accepted; anything else the server's refusal
  std::optional<ProbeSpawn> spawn;  // present exactly when login_code is 0
  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

// How long each step of a run took, for load measurements; a step not reached stays empty.
struct ProbeTimings {
  using Duration = std::chrono::steady_clock::duration;
  std::optional<Duration> game_data;
  std::optional<Duration> update_ticket;
  std::optional<Duration> handshake;
  std::optional<Duration> login;  // login sent until its reply
  std::optional<Duration> spawn;  // login reply until the own player record
};

struct ProbeOptions {
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // None: resolved from the HOLLIMAR_HANDSHAKE_KEY setting or the built-in value.
  std::optional<crypto::SessionKey> handshake_key;
  ProbeTimings* timings = nullptr;  // filled in when given
  // Bytes asked for the game socket's receive buffer; 0 keeps the system's default. A load
  // tool running many sessions asks for more, as a busy game client's socket would hold.
  std::size_t receive_buffer = 0;
};

// One self-test run: game data and ticket from the launcher interface, then handshake, login
// (sequence 0), the login reply and the own spawn record, and a goodbye (sequence 1).
// `time_limit` is one budget for every wait on the game server, counted from the moment the
// socket is connected; the launcher calls have their own read limit. A refused login is a
// report, not an error.
boost::asio::awaitable<ProbeReport> run_probe(std::chrono::steady_clock::duration time_limit,
                                              boost::asio::ip::tcp::endpoint launcher,
                                              boost::asio::ip::udp::endpoint game,
                                              std::string launcher_token, ProbeOptions options);

// The spawn of a player record (message 23) body: nullopt when it is not the rider's own full
// record (byte 14 is not 1); a record cut short throws stream::TruncatedError.
std::optional<ProbeSpawn> read_spawn_record(std::span<const std::uint8_t> body);

// The "UserId" text as the client reads it: an optional "+" and decimal digits that fit in
// 32 bits; anything else is 0.
std::uint32_t parse_user_id(std::string_view text);

}  // namespace hollimar::probe
