#include "bench/flood_honest_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/probe_session.hpp"
#include "proto/message_ids.hpp"

namespace hollimar::bench::flood {

namespace {

constexpr auto TRY_EVERY = 1s;    // between the starts of two tries, as a client retries
constexpr auto AGAIN_AFTER = 1s;  // once in, before the next wait begins

}  // namespace

asio::awaitable<std::string> self_test(const Settings& s, std::string token, std::uint16_t& port) {
  try {
    const Ticket t = co_await sign_in(s, std::move(token));
    Session session(co_await asio::this_coro::executor, s, true);
    port = session.port();
    const auto reply = co_await session.handshake(random::u32());
    if (reply.sid == messages::NO_SID) {
      co_return fmt::format("server refused the connection (status {})", reply.status);
    }
    const auto code = co_await log_in(session, t, false);
    co_await session.disconnect();
    if (code != 0) co_return fmt::format("login refused with code {}", code);
    co_return std::string();
  } catch (...) {
    co_return error::chain_text();
  }
}

HonestClient::HonestClient(const Settings& s, std::string token, Clock::duration after)
    : s_(s), token_(std::move(token)), start_(Clock::now() + after), thread_([this] { body(); }) {}

void HonestClient::body() {
  try {
    run([&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!done_ && Clock::now() < start_) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      while (!done_) {
        const auto first = Clock::now();
        Wait wait;
        for (;;) {
          const auto at = Clock::now();
          ++wait.tries;
          std::uint16_t port = 0;
          const std::string refusal = co_await self_test(s_, token_, port);
          wait.seconds = seconds_since(first);
          if (refusal.empty()) {
            wait.in = true;
            ports_.push_back(port);
            break;
          }
          ++refusals_[refusal];
          timer.expires_at(at + TRY_EVERY);
          co_await timer.async_wait(asio::use_awaitable);
          if (done_) break;  // out when the flood ended
        }
        waits_.push_back(wait);
        if (!wait.in) co_return;
        timer.expires_after(AGAIN_AFTER);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }());
  } catch (...) {
    failure_ = error::chain_text();
  }
}

void HonestClient::report(Flood& f) const {
  std::uint64_t tries = 0;
  std::string row;
  for (std::size_t i = 0; i < waits_.size(); ++i) {
    const Wait& w = waits_[i];
    tries += w.tries;
    row += fmt::format("{}{}{:.1f} s ({} {})", i % 8 == 0 ? "\n   " : "", i % 8 == 0 ? "" : ", ",
                       w.seconds, w.tries, w.tries == 1 ? "try" : "tries");
    if (!w.in) row += " and still out at the end";
  }
  f.tally()["honest client: tries"] = tries;
  f.tally()["honest client: times in"] = ports_.size();
  f.notes() += "  honest client, from its first try to in (tries):" + row + "\n";
  for (const auto& [refusal, n] : refusals_) {
    f.notes() += fmt::format("  honest client refused {} times: {}\n", n, refusal);
  }
  if (!failure_.empty()) f.notes() += "  the honest client failed: " + failure_ + "\n";
  for (const std::uint16_t port : ports_) f.honest_ports().push_back(port);
}

}  // namespace hollimar::bench::flood
