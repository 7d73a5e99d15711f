/*
 * Takes a load tool from a launcher token to a logged-in session, and later reads back what the
 * stable logged. The token is first exchanged over HTTP for a Ticket, which then goes into a login
 * message on a Session whose handshake must already have given it a sid. The login works directly
 * on the session's connection and uses up its next sequence number, so later sequenced sends carry
 * on from there. For the log, take its size before a run, let it settle afterwards, then read from
 * the old size on.
 */
#include "bench/probe_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/bytes.hpp"
#include "base/random.hpp"

namespace hollimar::bench {

namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;

Bytes sealed_connect_request(const crypto::SessionKey& key, std::uint32_t token) {
  const auto request = messages::encode_connect_request(token, "", messages::LOOPBACK_ADDRESS_BLOCK,
                                                        messages::PROTOCOL_VERSION);
  const auto header = probe::make_header(messages::FLAG_UNSEQUENCED, messages::KIND_CONNECT_REQUEST,
                                         messages::NO_SID, 0);
  // The cast keeps the low byte of the random number, so this argument varies between 0 and 255
  // from call to call.
  return crypto::encrypt(messages::encode_datagram(header, request), key,
                         static_cast<std::uint8_t>(random::u32()));
}

probe::ProbeConnection open_from(const asio::any_io_executor& executor, const Stable& s,
                                 const std::optional<asio::ip::address>& source) {
  const auto clock = [] { return Clock::now(); };
  if (!source) return probe::open_connection(executor, s.game(), s.handshake_key, clock);
  // Port 0 lets the system pick a free port on the chosen address; connect then fixes the peer, so
  // the socket takes datagrams from the stable's endpoint only.
  udp::socket socket(executor, udp::endpoint(*source, 0));
  socket.connect(s.game());
  const auto start = clock();
  return probe::ProbeConnection{.socket = std::move(socket),
                                .clock = clock,
                                .start = start,
                                .handshake_key = s.handshake_key,
                                .session_key = std::nullopt,
                                .fragment_pieces = {},
                                .held_ahead = {}};
}

asio::awaitable<http::LauncherFields> launcher(const Stable& s, std::string token,
                                               std::string endpoint) {
  const std::vector<probe::KeyValue> fields{{"launcher_hash", token}};
  std::string body = probe::json_object(fields);
  // The endpoint is moved into the call below, so the error message needs its own copy.
  const std::string name = endpoint;
  const tcp::endpoint address = s.http();
  auto reply = co_await probe::launcher_call(address, std::move(endpoint), std::move(body),
                                             probe::LAUNCHER_READ_LIMIT);
  if (reply["status"] != "1") error::fail("{} refused: {}", name, reply["Error"]);
  co_return reply;
}

asio::awaitable<Ticket> sign_in(const Stable& s, std::string token) {
  std::string game_data = "game_data";
  std::string update_ticket = "update_ticket";
  auto who = co_await launcher(s, token, std::move(game_data));
  // Reached only when the first call answered status 1, since launcher fails otherwise.
  auto ticket = co_await launcher(s, token, std::move(update_ticket));
  co_return Ticket{who["UserName"], probe::parse_user_id(who["UserId"]), ticket["Ticket"]};
}

asio::awaitable<std::uint32_t> log_in(Session& session, const Ticket& t, bool spawn) {
  auto& c = session.connection();
  const Bytes login = messages::encode_login(t.user, t.user_id, t.ticket);
  // The sequence number is taken once, here. Resends reuse this header, so they repeat the same
  // message instead of opening a gap in the sequence.
  const auto header = probe::make_header(messages::FLAG_SEQUENCED, messages::client_id::LOGIN,
                                         c.sid, probe::elapsed_ms(c), c.next_sequence++);
  co_await probe::send_message(c, header, login);
  // One deadline covers both waits: 5 s for the code alone, 35 s for the code and the record
  // together.
  const auto deadline = Clock::now() + REPLY_LIMIT + (spawn ? 30s : 0s);
  std::optional<std::uint32_t> code;
  // A stable whose receive buffer is full drops what comes: the login goes again each second
  // until it is answered, as a game client's reliable message does.
  auto again_at = Clock::now() + 1s;
  for (;;) {
    std::optional<probe::GameMessage> got;
    try {
      got = co_await probe::next_message(c, code ? deadline : std::min(deadline, again_at));
    } catch (...) {
      // Before a code has come, a wait that ends early just means a resend is due. After that, or
      // past the deadline, the error goes to the caller.
      if (code || Clock::now() >= deadline) throw;
    }
    if (!got) {
      co_await probe::send_message(c, header, login);
      again_at = Clock::now() + 1s;
      continue;
    }
    const probe::GameMessage& m = *got;
    if (m.kind == messages::server_id::LOGIN_RESULT && m.body.size() >= 4) {
      code = bytes::u32_at(m.body, 0);
      // A non-zero code returns at once even with spawn; code 0 with spawn keeps looping for the
      // record.
      if (*code != 0 || !spawn) co_return *code;
    } else if (m.kind == messages::server_id::PLAYER_RECORD && code &&
               probe::read_spawn_record(m.body)) {
      co_return 0;
    }
  }
}

std::uint64_t size_or_0(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  // A missing or unreadable log counts as empty instead of throwing.
  return ec ? 0 : n;
}

void settle_log(const fs::path& log) {
  const auto limit = Clock::now() + 120s;
  auto size = size_or_0(log);
  while (Clock::now() < limit) {
    // This blocks the calling thread, so coroutines that run on it stand still meanwhile. Sizes of
    // 500, 800 and 800 end the wait after two seconds.
    std::this_thread::sleep_for(1s);
    const auto now = size_or_0(log);
    if (now == size) return;
    size = now;
  }
}

LogTail::LogTail(const fs::path& log, std::uint64_t from) {
  std::ifstream in(log, std::ios::binary);
  // Binary mode keeps this a plain byte offset, as size_or_0 reports it. An offset inside a line
  // makes the first entry the rest of that line; one at the end gives no lines.
  in.seekg(static_cast<std::streamoff>(from));
  for (std::string line; std::getline(in, line);) lines_.push_back(std::move(line));
}

std::vector<std::string> LogTail::find(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> found;
  for (const std::string& line : lines_) {
    // With no parts this stays true, so every line is returned.
    bool all = true;
    for (std::string_view part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

}  // namespace hollimar::bench
