#include "bench/flood_rider_kinds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <thread>

#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/flood_invite.hpp"
#include "bench/probe_kit.hpp"
#include "bench/probe_session.hpp"
#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"

namespace hollimar::bench::flood {

namespace {

// ---- The bystander ----

constexpr auto BYSTANDER_ACK_DELAY = 100ms;   // its round trip
constexpr auto BYSTANDER_PING_EVERY = 500ms;  // twice a second
constexpr auto BYSTANDER_LAST_PING = 5s;      // the wait for the pong of its ping after the flood

// A second rider in the world beside a rider kind's flood, on a thread of its own: it
// acknowledges every datagram BYSTANDER_ACK_DELAY after it came, pings every
// BYSTANDER_PING_EVERY and counts what is relayed to it; after the flood one more ping shows
// whether the stable still serves it.
class Bystander {
 public:
  // Returns once the bystander is in the world (or has failed). `kind`: the message whose
  // relays it counts (relayed under the id it came in with).
  Bystander(const Settings& s, std::uint8_t kind) : s_(s), kind_(kind) {
    s_.token = s.second_token;
    auto in_world = in_world_.get_future();
    thread_ = std::jthread([this] { body(); });
    in_world.wait();
  }
  ~Bystander() { stop(); }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;

  // The flood begins: when the bystander last heard the stable is counted from here.
  void start() { begin_ = Clock::now(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The figures, once stopped, in `f`'s tally and notes.
  void report(Flood& f) const;

 private:
  void body();

  Settings s_;
  const std::uint8_t kind_;
  std::promise<void> in_world_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
  Clock::time_point begin_ = Clock::now();
  // Written by the thread, read after it ended.
  std::string failure_;
  std::uint64_t pings_ = 0, pongs_ = 0, relayed_ = 0;
  std::string pong_row_;
  double last_heard_s_ = 0;  // into the flood
  std::optional<double> last_pong_ms_;
};

void Bystander::body() {
  bool told = false;
  try {
    run([&]() -> asio::awaitable<void> {
      const Ticket t = co_await sign_in(s_, s_.token);
      Session v(co_await asio::this_coro::executor, s_, true);
      if ((co_await v.handshake(random::u32())).sid == messages::NO_SID) {
        error::fail("the stable refused the bystander's session");
      }
      if (const auto code = co_await log_in(v, t, true); code != 0) {
        error::fail("the bystander's login was refused with code {}", code);
      }
      v.delay_acks(BYSTANDER_ACK_DELAY);
      v.count_messages();
      told = true;
      in_world_.set_value();
      auto next_ping = Clock::now();
      const auto serve = [&](Clock::time_point until) -> asio::awaitable<void> {
        auto wake = until;
        if (const auto due = v.next_ack_due()) wake = std::min(wake, *due);
        (void)co_await v.take(wake);
        co_await v.send_due_acks();
      };
      while (!done_) {
        if (Clock::now() >= next_ping) {
          co_await v.ping();
          ++pings_;
          next_ping += BYSTANDER_PING_EVERY;
        }
        co_await serve(next_ping);
      }
      // Pongs of the flood's last pings that are still on their way, then one more ping.
      const auto pongs = v.pongs();
      co_await v.ping();
      const auto sent = Clock::now();
      while (v.pings_waiting() > 0 && Clock::now() < sent + BYSTANDER_LAST_PING) {
        co_await serve(sent + BYSTANDER_LAST_PING);
      }
      if (v.pongs() > pongs && v.pings_waiting() == 0) {
        last_pong_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      }
      pongs_ = v.pongs() - (last_pong_ms_ ? 1 : 0);
      relayed_ = v.messages_of(kind_);
      last_heard_s_ = std::chrono::duration<double>(v.last_heard() - begin_).count();
      pong_row_ = v.pong_times().row("bystander pong");
    }());
  } catch (...) {
    failure_ = error::chain_text();
  }
  if (!told) in_world_.set_value();
}

void Bystander::report(Flood& f) const {
  if (!failure_.empty()) {
    f.notes() += "  the bystander failed: " + failure_ + "\n";
    return;
  }
  f.tally()["bystander pings in the flood"] = pings_;
  f.tally()["bystander pings unanswered"] = pings_ - std::min(pings_, pongs_);
  f.tally()[fmt::format("relayed to the bystander (message {})", kind_)] = relayed_;
  f.notes() += bench::TABLE_HEAD + pong_row_;
  f.notes() +=
      fmt::format("  the bystander last heard the stable {:.1f} s into the flood\n", last_heard_s_);
  f.notes() += last_pong_ms_ ? fmt::format("  after the flood its ping was answered in {:.1f} ms\n",
                                           *last_pong_ms_)
                             : fmt::format("  after the flood its ping went unanswered for {} s\n",
                                           BYSTANDER_LAST_PING.count());
}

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

// ---- Honest play ----

// The most a rider sends in honest play, as the README gives it: movement 30 times a second,
// a 300-character chat line a second, message 22 and an actor sync with a 1,024-byte path five
// times a second each.
constexpr unsigned HONEST_TICKS_PER_S = 30;  // one movement each
constexpr unsigned HONEST_VALUES_EVERY = 6;  // ticks: five a second
constexpr unsigned HONEST_SYNC_EVERY = 6;
constexpr unsigned HONEST_CHAT_EVERY = 30;  // one a second
constexpr auto HONEST_SETTLE = 500ms;       // after the last message, before the counts

Bytes movement_body(float x) {
  messages::EntityState state;
  state.flags = 0x03;
  state.motion = messages::MOTION_NO_POSE;
  state.mode = 2;
  state.pose = messages::Pose{{x, 0, 0}, {0, 0, 0, 1}};
  state.scalar = 1;
  state.unit_value = 0.5f;
  Bytes out;
  messages::encode_entity_state(state, out);
  return out;
}

}  // namespace

asio::awaitable<void> rider(Flood& f, std::uint8_t id, Bytes body) {
  const Settings& s = f.settings();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<Session> session;
  const Step start = [&]() -> asio::awaitable<void> {
    const Ticket t = co_await sign_in(s, s.token);
    session.emplace(executor, s, true);
    if ((co_await session->handshake(random::u32())).sid == messages::NO_SID) {
      error::fail("the stable refused the session");
    }
    if (const auto code = co_await log_in(*session, t, true); code != 0) {
      error::fail("login refused with code {}", code);
    }
  };
  const Step step = [&]() -> asio::awaitable<void> {
    co_await session->send(id, body);
    ++f.tally()["messages sent"];
  };
  std::optional<Bystander> bystander;
  if (s.bystander) {
    bystander.emplace(s, id);
    bystander->start();
  }
  co_await f.repeat(seconds_of(s, 10), start, step);
  if (bystander) {
    bystander->stop();
    bystander->report(f);
  }
  co_await session->settle();
}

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

asio::awaitable<void> requests(Flood& f, std::string what) {
  const Settings& s = f.settings();
  const Step nothing = []() -> asio::awaitable<void> { co_return; };
  const Step step = [&]() -> asio::awaitable<void> {
    if (what == "rejoin") {
      const auto answer = co_await join(s);
      ++f.tally()[answer.ok ? "joins admitted" : "joins refused"];
      if (!answer.ok && f.notes().empty()) f.notes() = "  first refusal: " + answer.error + "\n";
    } else {
      std::string endpoint = what == "game-data" ? "game_data" : "update_ticket";
      (void)co_await launcher(s, s.token, std::move(endpoint));
      ++f.tally()["requests answered"];
    }
  };
  co_await f.repeat(seconds_of(s, 10), nothing, step);
}

asio::awaitable<void> honest(Flood& f) {
  const Settings& s = f.settings();
  const auto ex = co_await asio::this_coro::executor;
  const std::array<std::uint8_t, 4> kinds = {
      messages::client_id::MOVEMENT, messages::client_id::CHAT, messages::client_id::RELAY_VALUES,
      messages::client_id::ACTOR_SYNC_A};
  struct Rider {
    Settings settings;
    std::optional<Session> session;
    std::map<std::uint8_t, std::uint64_t> sent;
  };
  std::array<Rider, 2> riders{Rider{s, {}, {}}, Rider{s, {}, {}}};
  riders[1].settings.token = s.second_token;
  for (Rider& r : riders) {
    const Ticket t = co_await sign_in(r.settings, r.settings.token);
    r.session.emplace(ex, s, true);
    if ((co_await r.session->handshake(random::u32())).sid == messages::NO_SID) {
      error::fail("the stable refused an honest rider's session");
    }
    if (const auto code = co_await log_in(*r.session, t, true); code != 0) {
      error::fail("an honest rider's login was refused with code {}", code);
    }
  }
  // The spawns' introductions are not counted.
  for (Rider& r : riders) co_await r.session->listen(Clock::now() + HONEST_SETTLE);
  for (Rider& r : riders) r.session->count_messages();

  const auto play = [&](Rider& r) -> asio::awaitable<void> {
    Session& me = *r.session;
    const auto begin = Clock::now();
    const auto ticks = seconds_of(s, 60) * HONEST_TICKS_PER_S;
    for (unsigned tick = 0; tick < ticks; ++tick) {
      const auto offset =
          std::chrono::duration<double>(static_cast<double>(tick) / HONEST_TICKS_PER_S);
      co_await me.listen(begin + std::chrono::duration_cast<Clock::duration>(offset));
      co_await me.send_unsequenced(messages::client_id::MOVEMENT,
                                   movement_body(static_cast<float>(tick)));
      ++r.sent[messages::client_id::MOVEMENT];
      if (tick % HONEST_VALUES_EVERY == 0) {
        // Built before the co_await: g++ 12 cannot keep a braced list across one.
        const Bytes values = stream::u32_bytes({tick, 7});
        co_await me.send(messages::client_id::RELAY_VALUES, values);
        ++r.sent[messages::client_id::RELAY_VALUES];
      }
      if (tick % HONEST_SYNC_EVERY == 3) {
        co_await me.send(messages::client_id::ACTOR_SYNC_A, actor_sync_body());
        ++r.sent[messages::client_id::ACTOR_SYNC_A];
      }
      if (tick % HONEST_CHAT_EVERY == 15) {
        co_await me.send(messages::client_id::CHAT, chat_body());
        ++r.sent[messages::client_id::CHAT];
      }
    }
    co_await me.settle();
  };
  const auto begin = Clock::now();
  auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, play(riders[0]), asio::deferred),
                             asio::co_spawn(ex, play(riders[1]), asio::deferred))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (e0) std::rethrow_exception(e0);
  if (e1) std::rethrow_exception(e1);
  f.set_seconds(seconds_since(begin));
  for (Rider& r : riders) co_await r.session->listen(Clock::now() + HONEST_SETTLE);

  for (std::size_t i = 0; i < 2; ++i) {
    const Rider& from = riders[i];
    const Rider& to = riders[1 - i];
    for (const std::uint8_t kind : kinds) {
      const auto sent = from.sent.contains(kind) ? from.sent.at(kind) : 0;
      const auto got = to.session->messages_of(kind);
      f.tally()[fmt::format("rider {} sent message {}", i + 1, kind)] = sent;
      f.notes() += fmt::format("  message {:3} from rider {}: {} sent, {} relayed to the other{}\n",
                               kind, i + 1, sent, got, got >= sent ? "" : "  <- not every one");
    }
  }
}

std::optional<std::pair<std::uint8_t, Bytes>> rider_message(std::string_view kind) {
  if (kind == "chat") return std::pair{messages::client_id::CHAT, chat_body()};
  if (kind == "actor-sync") return std::pair{messages::client_id::ACTOR_SYNC_A, actor_sync_body()};
  if (kind == "relay-values") {
    return std::pair{messages::client_id::RELAY_VALUES, stream::u32_bytes({1, 2})};
  }
  if (kind == "item-action") {
    return std::pair{messages::client_id::ITEM_ACTION,
                     stream::u32_bytes({ITEM_ACTION_NOTHING, 0, 0, 0, 0})};
  }
  // A quest's new state short of completed: a record and a database write each.
  if (kind == "quest-progress") {
    return std::pair{messages::client_id::QUEST_STATE, stream::u32_bytes({1, 2, 0, 0})};
  }
  return std::nullopt;
}

}  // namespace hollimar::bench::flood
