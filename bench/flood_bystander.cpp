/*
 * Keeps one rider's session alive on its own thread while a flood runs, and turns what it saw into
 * report lines. The constructor blocks until the thread is logged in or has failed. The thread
 * then alternates between pinging and serving acks until stop() sets the flag and joins it. The
 * result fields have no lock, so report() may be called only after that join.
 */
#include "bench/flood_bystander.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/probe_kit.hpp"
#include "bench/probe_session.hpp"
#include "proto/message_ids.hpp"

namespace hollimar::bench::flood {

Bystander::Bystander(const Settings& s, std::uint8_t kind, std::vector<Mark> marks)
    : s_(s), kind_(kind), marks_(std::move(marks)) {
  s_.token = s.second_token;
  auto in_world = in_world_.get_future();
  thread_ = std::jthread([this] { body(); });
  in_world.wait();
}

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
      for (const auto& [kind, bytes] : marks_) v.count_marked(kind, bytes);
      told = true;
      in_world_.set_value();
      auto next_ping = Clock::now();
      const auto serve = [&](Clock::time_point until) -> asio::awaitable<void> {
        // Wakes for whichever comes first: with a ping due in 500 ms and an ack due in 100 ms, it
        // waits at most 100 ms.
        auto wake = until;
        if (const auto due = v.next_ack_due()) wake = std::min(wake, *due);
        (void)co_await v.take(wake);
        co_await v.send_due_acks();
      };
      while (!done_) {
        if (Clock::now() >= next_ping) {
          co_await v.ping();
          ++pings_;
          // Steps from the schedule, not from now, so late pings are caught up: at 1200 ms with
          // 500 due, the pings for 500 and 1000 both go out, and the next is due at 1500.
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
      // The last ping is not in pings_, so its pong is taken off too.
      pongs_ = v.pongs() - (last_pong_ms_ ? 1 : 0);
      relayed_ = v.messages_of(kind_);
      for (std::size_t i = 0; i < marks_.size(); ++i) marked_.push_back(v.marked(i));
      last_heard_s_ = std::chrono::duration<double>(v.last_heard() - begin_).count();
      pong_row_ = v.pong_times().row("bystander pong");
    }());
  } catch (...) {
    failure_ = error::chain_text();
  }
  // After an early failure the constructor still waits on this promise; setting it twice would
  // throw.
  if (!told) in_world_.set_value();
}

void Bystander::report(Flood& f) const {
  if (!failure_.empty()) {
    f.notes() += "  the bystander failed: " + failure_ + "\n";
    return;
  }
  f.tally()["bystander pings in the flood"] = pings_;
  // Capped because the counts are unsigned: 20 pings and 21 pongs give 0 instead of wrapping.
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

}  // namespace hollimar::bench::flood
