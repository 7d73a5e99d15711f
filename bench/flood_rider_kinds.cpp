/*
 * Drives the floods that act through one signed-in account, and the repeated joins made with the
 * invite. rider_messages turns a kind's name into a message id and ready-made bodies, which rider
 * sends in turn over one long-lived session. login_churn instead opens a new session for each
 * step, and requests sends launcher calls or joins without a game session. Each hands f.repeat a
 * start and a step, runs 10 seconds unless the settings say otherwise, and counts in the Flood's
 * tally, which is printed after the run.
 */
#include "bench/flood_rider_kinds.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/flood_bystander.hpp"
#include "bench/flood_invite.hpp"
#include "bench/probe_kit.hpp"
#include "bench/probe_session.hpp"
#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"

namespace hollimar::bench::flood {

namespace {

// ---- What the riders send ----

Bytes chat_body() {
  Bytes b;
  stream::write_u8(b, 0);
  stream::write_u32(b, 0);
  stream::write_bytes(b, std::string(300, 'c'));
  return b;
}

Bytes actor_sync_body() {
  Bytes b;
  stream::write_bytes(b, std::string(1024, 'p'));
  stream::write_u32(b, 1);
  stream::write_u32(b, 0);
  return b;
}

constexpr std::uint32_t ITEM_ACTION_NOTHING = 12;  // a kind that changes nothing

// Both poses are the same, so the bodies for two horses differ only in the id.
Bytes horse_switch_body(std::uint32_t horse_id) {
  Bytes b;
  stream::write_u32(b, horse_id);
  const messages::Pose pose{{0, 0, 0}, {0, 0, 0, 1}};
  messages::write_pose(b, pose);  // where the client stalls the old horse
  messages::write_pose(b, pose);  // where it puts the new one
  return b;
}

}  // namespace

// The bodies must not be empty, since their count is the divisor that picks the next one. The
// session sits outside both steps because start creates it, step sends on it and the last line
// settles it.
asio::awaitable<void> rider(Flood& f, std::uint8_t id, std::vector<Bytes> bodies) {
  const Settings& s = f.settings();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<Session> session;
  const Step start = [&]() -> asio::awaitable<void> {
    const Ticket t = co_await sign_in(s, s.token);
    session.emplace(executor, s, true);
    if ((co_await session->handshake(random::u32())).sid == messages::NO_SID) {
      // A refusal here or at login ends the run with an error, because every later message depends
      // on this one session.
      error::fail("the stable refused the session");
    }
    if (const auto code = co_await log_in(*session, t, true); code != 0) {
      error::fail("login refused with code {}", code);
    }
  };
  std::uint64_t sent = 0;
  const Step step = [&]() -> asio::awaitable<void> {
    // With two bodies, sends 0, 1, 2 and 3 use bodies 0, 1, 0 and 1, the alternation horse-switch
    // depends on.
    const Bytes& body = bodies[sent++ % bodies.size()];
    if (s.unsequenced) {
      co_await session->send_unsequenced(id, body);
    } else {
      co_await session->send(id, body);
    }
    // Counted after the send returns, so a send that throws is not included.
    ++f.tally()["messages sent"];
  };
  // check_log searches the log for these names, so they must match the account names that prepare
  // uses.
  f.riders() = {"floodprobe"};
  if (s.bystander) f.riders().push_back("floodbystander");
  std::optional<Bystander> bystander;
  if (s.bystander) {
    // A switch reaches the others as the rider's new horse, which has the same id.
    bystander.emplace(
        s, id == messages::client_id::SWITCH_HORSE ? messages::server_id::OTHER_RIDERS_HORSE : id);
    // Started before the flood and stopped before its report, so that it covers the whole run.
    bystander->start();
  }
  co_await f.repeat(seconds_of(s, 10), start, step);
  if (bystander) {
    bystander->stop();
    bystander->report(f);
  }
  co_await session->settle();
}

// One ticket from start serves every login. Refusals are tallied and the loop goes on, unlike in
// rider, and each session is destroyed when its step ends.
asio::awaitable<void> login_churn(Flood& f) {
  const Settings& s = f.settings();
  Ticket t;
  const Step start = [&]() -> asio::awaitable<void> { t = co_await sign_in(s, s.token); };
  const Step step = [&]() -> asio::awaitable<void> {
    Session session(co_await asio::this_coro::executor, s, true);
    if ((co_await session.handshake(random::u32())).sid == messages::NO_SID) {
      ++f.tally()["handshakes refused"];
      co_return;
    }
    const auto code = co_await log_in(session, t, false);
    ++f.tally()[code == 0 ? "logins accepted" : "logins refused"];
  };
  co_await f.repeat(seconds_of(s, 10), start, step);
}

// The kind is taken by value so that the coroutine owns the string its step refers to across
// suspensions.
asio::awaitable<void> requests(Flood& f, std::string what) {
  const Settings& s = f.settings();
  const Step nothing = []() -> asio::awaitable<void> { co_return; };
  const Step step = [&]() -> asio::awaitable<void> {
    if (what == "rejoin") {
      const auto answer = co_await join(s);
      ++f.tally()[answer.ok ? "joins admitted" : "joins refused"];
      // Only the first refusal's text is kept, and only while the notes are still empty; later
      // ones just add to the tally.
      if (!answer.ok && f.notes().empty()) f.notes() = "  first refusal: " + answer.error + "\n";
    } else {
      std::string endpoint = what == "game-data" ? "game_data" : "update_ticket";
      (void)co_await launcher(s, s.token, std::move(endpoint));
      // The reply is discarded, so this counts calls that returned, whatever they contained.
      ++f.tally()["requests answered"];
    }
  };
  co_await f.repeat(seconds_of(s, 10), nothing, step);
}

// An empty result sends run_kind on to the kinds that are not plain rider messages. For
// horse-switch, prepare must already have filled the settings' horses, stalled one first.
std::optional<RiderMessages> rider_messages(const Settings& s, std::string_view kind) {
  using Bodies = std::vector<Bytes>;
  if (kind == "chat") return RiderMessages{messages::client_id::CHAT, Bodies{chat_body()}};
  if (kind == "actor-sync") {
    return RiderMessages{messages::client_id::ACTOR_SYNC_A, Bodies{actor_sync_body()}};
  }
  if (kind == "relay-values") {
    return RiderMessages{messages::client_id::RELAY_VALUES, Bodies{stream::u32_bytes({1, 2})}};
  }
  if (kind == "item-action") {
    return RiderMessages{messages::client_id::ITEM_ACTION,
                         Bodies{stream::u32_bytes({ITEM_ACTION_NOTHING, 0, 0, 0, 0})}};
  }
  // A quest's new state short of completed: a record and a database write each.
  if (kind == "quest-progress") {
    return RiderMessages{messages::client_id::QUEST_STATE, Bodies{stream::u32_bytes({1, 2, 0, 0})}};
  }
  // The stalled horse, then the one ridden before, which the first switch stalled: each switch
  // is one the stable accepts (a database write, a record, the new horse shown to the others).
  if (kind == "horse-switch") {
    return RiderMessages{messages::client_id::SWITCH_HORSE,
                         Bodies{horse_switch_body(s.horses[0]), horse_switch_body(s.horses[1])}};
  }
  return std::nullopt;
}

}  // namespace hollimar::bench::flood
