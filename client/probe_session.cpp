/*
 * Plays one client through a server's whole login path and times each step: two launcher calls,
 * then a UDP handshake, a login and the wait for the spawn record. Each step feeds the next: the
 * first reply's hash obtains the ticket, the connect reply puts the sid and session key into the
 * ProbeConnection, and the login message carries the ticket. Failures leave as exceptions, but
 * finished steps have already written their times into the caller's ProbeTimings, if one was
 * given. A nonzero login code is no exception: it comes back in the report.
 */
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "client/probe.hpp"
#include "proto/handshake.hpp"
#include "proto/messages.hpp"
#include "proto/stream.hpp"

namespace hollimar::probe {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using std::chrono::steady_clock;

namespace {

// A missing key and an empty value look alike to the caller, so the ticket.empty() test in
// run_probe covers both.
std::string field_or_empty(const http::LauncherFields& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

std::uint64_t whole_ms(steady_clock::duration d) {
  // The clock can be supplied by the caller. A negative difference would turn into a huge number
  // in the unsigned cast, so it counts as 0.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The strings are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<http::LauncherFields> launcher_call(tcp::endpoint address, std::string endpoint,
                                                    std::string body,
                                                    steady_clock::duration read_limit) {
  const std::string reply =
      co_await launcher_exchange(address, std::move(endpoint), std::move(body), read_limit);
  co_return http::parse_fields(reply);
}

// Sets sid and session_key only once the server has accepted; when it throws, both are as they
// were before.
asio::awaitable<void> connect(ProbeConnection& connection, std::uint8_t extra_flags,
                              steady_clock::time_point deadline) {
  const auto request = messages::encode_connect_request(
      random::u32(), "", messages::LOOPBACK_ADDRESS_BLOCK, messages::PROTOCOL_VERSION);
  // Sent once and not repeated: if the request or its reply is lost, the wait below runs into the
  // deadline.
  co_await send_message(
      connection,
      make_header(messages::FLAG_UNSEQUENCED | extra_flags, messages::KIND_CONNECT_REQUEST,
                  messages::NO_SID, elapsed_ms(connection)),
      request);
  for (;;) {
    const ReceivedDatagram datagram = co_await receive_datagram(connection, deadline);
    // Other kinds are skipped. The deadline is a fixed point in time, so skipped datagrams do not
    // lengthen the wait.
    if (datagram.header.kind != messages::KIND_CONNECT_REPLY) continue;
    const auto reply = messages::decode_connect_reply(datagram.body);
    if (!reply) error::fail("malformed connect reply");
    if (reply->sid == messages::NO_SID) {
      error::fail("server refused the connection (status {})", reply->status);
    }
    connection.sid = reply->sid;
    connection.session_key = crypto::SessionKey(reply->key_material);
    co_return;
  }
}

asio::awaitable<ProbeReport> run_probe(steady_clock::duration time_limit, tcp::endpoint launcher,
                                       udp::endpoint game, std::string launcher_token,
                                       ProbeOptions options) {
  const Clock& clock = options.clock;
  ProbeTimings scratch;
  // Without a caller's struct the times go to a local one, so the steps below can write them
  // unconditionally.
  ProbeTimings& timings = options.timings ? *options.timings : scratch;
  const crypto::SessionKey handshake_key =
      options.handshake_key ? *options.handshake_key : crypto::resolve_handshake_key();

  // Sign in as the game's launcher does.
  auto step_start = clock();
  const std::vector<KeyValue> game_data_fields{{"launcher_hash", std::move(launcher_token)}};
  std::string endpoint = "game_data";
  std::string body = json_object(game_data_fields);
  const http::LauncherFields game_data =
      co_await launcher_call(launcher, std::move(endpoint), std::move(body), LAUNCHER_READ_LIMIT);
  timings.game_data = clock() - step_start;
  // The status is compared as text, and a reply without one fails just like a reply with any value
  // but "1".
  if (const auto status = game_data.find("status");
      status == game_data.end() || status->second != "1") {
    error::fail("game_data failed: {}", field_or_empty(game_data, "Error"));
  }
  const std::string user_name = field_or_empty(game_data, "UserName");
  const std::uint32_t user_id = parse_user_id(field_or_empty(game_data, "UserId"));
  const std::string reply_hash = field_or_empty(game_data, "LauncherHash");

  step_start = clock();
  // This call sends the hash from the game_data reply, not the launcher_token the probe started
  // with.
  const std::vector<KeyValue> ticket_fields{{"launcher_hash", reply_hash}};
  endpoint = "update_ticket";
  body = json_object(ticket_fields);
  const http::LauncherFields ticket_reply =
      co_await launcher_call(launcher, std::move(endpoint), std::move(body), LAUNCHER_READ_LIMIT);
  timings.update_ticket = clock() - step_start;
  const std::string ticket = field_or_empty(ticket_reply, "Ticket");
  if (ticket.empty()) error::fail("update_ticket returned no ticket");

  // Handshake. One deadline bounds every wait on the game server from here on.
  ProbeConnection connection =
      open_connection(co_await asio::this_coro::executor, game, handshake_key, clock);
  if (options.receive_buffer != 0) {
    // Best effort: the system caps it at its own limit, which the caller may check.
    boost::system::error_code ignored;
    connection.socket.set_option(
        asio::socket_base::receive_buffer_size(static_cast<int>(options.receive_buffer)), ignored);
  }
  // Taken after both launcher calls, which have their own read limit and so use up none of
  // time_limit.
  const auto deadline = clock() + time_limit;
  const auto handshake_start = clock();

  co_await connect(connection, messages::FLAG_PROBE, deadline);
  ProbeReport report;
  timings.handshake = clock() - handshake_start;
  report.handshake_ms = whole_ms(*timings.handshake);

  // Login with the ticket, always as sequence 0.
  step_start = clock();
  const Bytes login = messages::encode_login(user_name, user_id, ticket);
  // Must follow connect(), since the header carries the sid it stored.
  co_await send_message(
      connection,
      make_header(messages::FLAG_SEQUENCED, messages::client_id::LOGIN, connection.sid,
                  elapsed_ms(connection), connection.next_sequence++),
      login);

  bool answered = false;
  for (;;) {
    const GameMessage message = co_await next_message(connection, deadline);
    if (message.kind == messages::server_id::LOGIN_RESULT) {
      const std::size_t n = message.body.size();
      // Reports how many bytes the code still lacks: a body of 3 bytes gives 4 - 3 = 1.
      if (n < 4) throw stream::TruncatedError(stream::Truncated{0, 4 - n});
      report.login_code = bytes::u32_at(message.body, 0);
      timings.login = clock() - step_start;
      // A refused login ends the probe here, with no spawn in the report and no goodbye sent.
      if (report.login_code != 0) co_return report;
      answered = true;
      step_start = clock();
    } else if (message.kind == messages::server_id::PLAYER_RECORD && answered) {
      // A player record counts only after the login result, and one that yields no spawn record
      // leaves the loop waiting for the next.
      if (auto spawn = read_spawn_record(message.body)) {
        report.spawn = std::move(*spawn);
        timings.spawn = clock() - step_start;
        break;
      }
    }
  }

  // Goodbye, sent once; its acknowledgement is not awaited.
  Bytes goodbye;
  stream::write_u32(goodbye, 0);
  co_await send_message(
      connection,
      make_header(messages::FLAG_SEQUENCED, messages::KIND_DISCONNECT, connection.sid,
                  elapsed_ms(connection), connection.next_sequence),
      goodbye);
  co_return report;
}

}  // namespace hollimar::probe
