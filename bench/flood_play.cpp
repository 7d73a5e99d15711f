#include "bench/flood_play.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/flood_bystander.hpp"
#include "bench/probe_session.hpp"
#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"

namespace hollimar::bench::flood {

namespace {

namespace id = messages::client_id;

// What a rider sends in play, so many a second of each kind, spread over each second.
struct Plan {
  unsigned movement = 0;  // unsequenced, as a client sends it
  unsigned chat = 0;      // 300-character lines
  unsigned values = 0;    // message 22
  unsigned syncs = 0;     // actor syncs with a 1,024-byte path
};

// The most a rider sends in honest play, as the README gives it: movement 30 times a second, a
// chat line a second, message 22 and an actor sync five times a second each.
constexpr Plan HONEST{30, 1, 5, 5};
constexpr auto SETTLE = 500ms;  // after the last message, before the counts

constexpr std::size_t CROWD = 40;
constexpr unsigned CROWD_RATE = 60;           // actor syncs a second each
constexpr std::size_t CROWD_PATH = 1000;      // bytes: 60 a second are just under 64 KiB
constexpr std::size_t CROWD_FIRST_RIDER = 1;  // the honest riders are 1 and 2

const std::array<std::uint8_t, 4> KINDS = {id::MOVEMENT, id::CHAT, id::RELAY_VALUES,
                                           id::ACTOR_SYNC_A};

// Each rider's messages carry its number, so that a receiver tells them from others' of the
// same kind: in a chat line's text and an actor sync's path, in message 22's second value and
// in the height of the movement's position.
constexpr std::uint32_t VALUES_MARK = 0x5A5A0000;
constexpr float HEIGHT_MARK = 7000;

std::string text_mark(std::size_t rider) { return fmt::format("[rider {}]", rider); }

std::string padded(std::string text, std::size_t size, char fill) {
  text.resize(std::max(size, text.size()), fill);
  return text;
}

Bytes chat_body(std::size_t rider) {
  Bytes b;
  stream::write_u8(b, 0);
  stream::write_u32(b, 0);
  stream::write_bytes(b, padded(text_mark(rider) + " ", 300, 'c'));
  return b;
}

Bytes actor_sync_body(const std::string& path) {
  Bytes b;
  stream::write_bytes(b, path);
  stream::write_u32(b, 1);
  stream::write_u32(b, 0);
  return b;
}

Bytes movement_body(float x, std::size_t rider) {
  messages::EntityState state;
  state.flags = 0x03;
  state.motion = messages::MOTION_NO_POSE;
  state.mode = 2;
  state.pose = messages::Pose{{x, HEIGHT_MARK + static_cast<float>(rider), 0}, {0, 0, 0, 1}};
  state.scalar = 1;
  state.unit_value = 0.5f;
  Bytes out;
  messages::encode_entity_state(state, out);
  return out;
}

// The marks of what `rider` sends, in KINDS' order.
std::vector<Mark> marks_of(std::size_t rider) {
  Bytes height;
  stream::write_f32(height, HEIGHT_MARK + static_cast<float>(rider));
  const std::string text = text_mark(rider);
  const Bytes text_bytes(text.begin(), text.end());
  return {{id::MOVEMENT, height},
          {id::CHAT, text_bytes},
          {id::RELAY_VALUES, stream::u32_bytes({VALUES_MARK + static_cast<std::uint32_t>(rider)})},
          {id::ACTOR_SYNC_A, text_bytes}};
}

unsigned per_second(const Plan& plan, std::uint8_t kind) {
  switch (kind) {
    case id::MOVEMENT:
      return plan.movement;
    case id::CHAT:
      return plan.chat;
    case id::RELAY_VALUES:
      return plan.values;
    default:
      return plan.syncs;
  }
}

using Sent = std::map<std::uint8_t, std::uint64_t>;

// Sends `plan` from `me` as rider `rider` for `seconds`, each kind spread evenly over each
// second, handling what comes between; what went out, by kind, in `sent`.
asio::awaitable<void> play(Session& me, Plan plan, std::size_t rider, unsigned seconds,
                           Sent& sent) {
  const unsigned rate = std::max({plan.movement, plan.chat, plan.values, plan.syncs, 1u});
  // A kind sent `n` a second goes in the ticks where its count steps up; the phases keep the
  // kinds out of each other's ticks where they can.
  const auto due = [rate](unsigned n, std::uint64_t tick, unsigned phase) {
    return n != 0 && (tick * n + phase) / rate != ((tick + 1) * n + phase) / rate;
  };
  // The bodies are named values: g++ 12 may destroy a temporary kept across a suspension twice.
  const Bytes sync = actor_sync_body(padded(text_mark(rider) + "/", 1024, 'p'));
  const Bytes chat = chat_body(rider);
  const auto begin = Clock::now();
  const std::uint64_t ticks = std::uint64_t{seconds} * rate;
  for (std::uint64_t tick = 0; tick < ticks; ++tick) {
    const auto offset = std::chrono::duration<double>(static_cast<double>(tick) / rate);
    co_await me.listen(begin + std::chrono::duration_cast<Clock::duration>(offset));
    if (due(plan.movement, tick, 0)) {
      const Bytes movement = movement_body(static_cast<float>(tick % 1000), rider);
      co_await me.send_unsequenced(id::MOVEMENT, movement);
      ++sent[id::MOVEMENT];
    }
    if (due(plan.values, tick, rate / 4)) {
      const Bytes values = stream::u32_bytes(
          {static_cast<std::uint32_t>(tick), VALUES_MARK + static_cast<std::uint32_t>(rider)});
      co_await me.send(id::RELAY_VALUES, values);
      ++sent[id::RELAY_VALUES];
    }
    if (due(plan.syncs, tick, rate * 3 / 4)) {
      co_await me.send(id::ACTOR_SYNC_A, sync);
      ++sent[id::ACTOR_SYNC_A];
    }
    if (due(plan.chat, tick, rate / 2)) {
      co_await me.send(id::CHAT, chat);
      ++sent[id::CHAT];
    }
  }
  co_await me.settle();
}

// A rider of `s` with launcher token `token` in the world on a session of `ex`.
asio::awaitable<void> enter(const Settings& s, const std::string& token, Session& session) {
  const Ticket t = co_await sign_in(s, token);
  if ((co_await session.handshake(random::u32())).sid == messages::NO_SID) {
    error::fail("the stable refused the session");
  }
  if (const auto code = co_await log_in(session, t, true); code != 0) {
    error::fail("the login was refused with code {}", code);
  }
}

// Both of `play`'s tasks to their end, beside each other.
asio::awaitable<void> both(asio::awaitable<void> a, asio::awaitable<void> b) {
  const auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(a), asio::deferred),
                             asio::co_spawn(ex, std::move(b), asio::deferred))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (e0) std::rethrow_exception(e0);
  if (e1) std::rethrow_exception(e1);
}

// The riders `floodprobe` and `floodbystander` play `plans` beside each other; what each sent
// of each kind it sends against what the other received.
asio::awaitable<void> two_riders(Flood& f, std::array<Plan, 2> plans, unsigned seconds) {
  const Settings& s = f.settings();
  const auto ex = co_await asio::this_coro::executor;
  std::array<std::optional<Session>, 2> riders;
  const std::array<const std::string*, 2> tokens = {&s.token, &s.second_token};
  for (std::size_t i = 0; i < 2; ++i) {
    co_await enter(s, *tokens[i], riders[i].emplace(ex, s, true));
  }
  f.riders() = {"floodprobe", "floodbystander"};
  // The spawns' introductions are not counted.
  for (auto& r : riders) co_await r->listen(Clock::now() + SETTLE);
  for (auto& r : riders) r->count_messages();

  std::array<Sent, 2> sent;
  const auto begin = Clock::now();
  auto first = play(*riders[0], plans[0], 1, seconds, sent[0]);
  auto second = play(*riders[1], plans[1], 2, seconds, sent[1]);
  co_await both(std::move(first), std::move(second));
  f.set_seconds(seconds_since(begin));
  for (auto& r : riders) co_await r->listen(Clock::now() + SETTLE);

  for (std::size_t i = 0; i < 2; ++i) {
    for (const std::uint8_t kind : KINDS) {
      if (per_second(plans[i], kind) == 0) continue;
      const auto n = sent[i][kind];
      const auto got = riders[1 - i]->messages_of(kind);
      f.tally()[fmt::format("rider {} sent message {}", i + 1, kind)] = n;
      f.notes() += fmt::format("  message {:3} from rider {}: {} sent, {} relayed to the other{}\n",
                               kind, i + 1, n, got, got >= n ? "" : "  <- not every one");
    }
  }
}

}  // namespace

asio::awaitable<void> honest(Flood& f) {
  co_await two_riders(f, {HONEST, HONEST}, seconds_of(f.settings(), 60));
}

asio::awaitable<void> mover(Flood& f) {
  const Plan moving{f.settings().mover_rate, 1, 0, 0};
  co_await two_riders(f, {moving, Plan{}}, seconds_of(f.settings(), 60));
}

void crowd(Flood& f) {
  const Settings& s = f.settings();
  const unsigned seconds = seconds_of(s, 10);
  f.riders() = {"floodprobe", "floodhonest", "floodbystander"};
  // The bystander is in the world first and counts each honest rider's messages by its marks.
  std::vector<Mark> marks = marks_of(1);
  for (Mark& m : marks_of(2)) marks.push_back(std::move(m));
  Bystander bystander(s, id::ACTOR_SYNC_A, marks);

  // The crowd, on a thread of its own: each rider enters, waits for the start and then floods
  // until the end, acknowledging what comes at once.
  std::atomic<std::size_t> ready{0}, failed{0}, ended{0};
  std::atomic<std::uint64_t> crowd_sent{0};
  std::atomic<bool> go{false};
  std::atomic<Clock::rep> start_at{0};
  std::mutex failure_mutex;
  std::string first_failure;
  const std::string path = padded("crowd/", CROWD_PATH, 'q');
  std::jthread crowd_thread([&] {
    asio::io_context io;
    for (std::size_t i = 0; i < std::min(CROWD, s.crowd_tokens.size()); ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            Session me(co_await asio::this_coro::executor, s, true);
            bool in = false;
            try {
              co_await enter(s, s.crowd_tokens[i], me);
              in = true;
              ++ready;
              while (!go) co_await me.listen(Clock::now() + 10ms);
              const Clock::time_point begin{Clock::duration(start_at.load())};
              const auto end = begin + std::chrono::seconds(seconds);
              const Bytes body = actor_sync_body(path);
              for (std::uint64_t n = 0; Clock::now() < end; ++n) {
                co_await me.listen(begin + std::chrono::microseconds(1'000'000 * n / CROWD_RATE));
                co_await me.send(id::ACTOR_SYNC_A, body);
                ++crowd_sent;
              }
              co_await me.settle();
            } catch (const SessionGone&) {
              ++ended;
            } catch (...) {
              const std::lock_guard lock(failure_mutex);
              if (first_failure.empty()) first_failure = error::chain_text();
              if (!in) ++failed;
            }
          },
          asio::detached);
    }
    io.run();
  });
  // However the honest side ends, the crowd then ends too, before its thread is joined.
  const struct Go {
    std::atomic<bool>& go;
    ~Go() { go = true; }
  } release{go};

  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<Session> one, two;
    co_await enter(s, s.token, one.emplace(ex, s, true));
    co_await enter(s, s.honest_token, two.emplace(ex, s, true));
    while (ready + failed < std::min(CROWD, s.crowd_tokens.size())) {
      co_await one->listen(Clock::now() + 5ms);
      co_await two->listen(Clock::now() + 5ms);
    }
    const auto begin = Clock::now();
    start_at = begin.time_since_epoch().count();
    go = true;
    bystander.start();
    std::array<Sent, 2> sent;
    auto first = play(*one, HONEST, 1, seconds, sent[0]);
    auto second = play(*two, HONEST, 2, seconds, sent[1]);
    co_await both(std::move(first), std::move(second));
    f.set_seconds(seconds_since(begin));
    crowd_thread.join();
    co_await one->listen(Clock::now() + SETTLE);
    bystander.stop();
    for (std::size_t r = 0; r < 2; ++r) {
      for (std::size_t k = 0; k < KINDS.size(); ++k) {
        const auto n = sent[r][KINDS[k]];
        const auto got = bystander.marked(r * KINDS.size() + k);
        f.tally()[fmt::format("rider {} sent message {}", r + 1, KINDS[k])] = n;
        f.notes() += fmt::format(
            "  message {:3} from honest rider {}: {} sent, {} reached the bystander{}\n", KINDS[k],
            r + 1, n, got, got >= n ? "" : "  <- not every one");
      }
    }
  }());
  f.tally()["crowd riders in the world"] = ready;
  f.tally()["crowd riders that failed to enter"] = failed;
  f.tally()["crowd riders ended by the stable"] = ended;
  f.tally()["crowd actor syncs sent"] = crowd_sent;
  if (!first_failure.empty())
    f.notes() += "  a crowd rider's first failure: " + first_failure + "\n";
  bystander.report(f);
}

}  // namespace hollimar::bench::flood
