// The engine's loop: the turn that polls the five sources, the park that waits on all of them
// at once when none is ready, and the disarm at its end (the pump of base/async/pump.hpp).
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "base/async/pump.hpp"
#include "server/net/engine.hpp"
#include "server/net/engine_internal.hpp"

namespace hollimar::engine {

namespace {

using steady = std::chrono::steady_clock;

// The five sources, in their cyclic order.
enum Source : std::size_t {
  datagram,
  host_action,
  end_session_request,
  tick,
  stop_signal,
  source_count
};

}  // namespace

// What one run of the loop keeps between turns.
struct Engine::Loop {
  async::StopToken& stop;
  HostActionReceiver& host_actions;
  EndSessionReceiver& end_sessions;
  async::Pump<source_count> pump;
  // The first tick is due at once; then one each period.
  steady::time_point next_tick;
};

// --- the loop
// ----------------------------------------------------------------------------------------

bool Engine::receive_ready_datagrams() {
  for (std::size_t n = 0; n < options_.datagrams_per_turn; ++n) {
    PeerAddress from;
    boost::system::error_code ec;
    const std::size_t len = socket_.receive_from(asio::buffer(receive_buffer_), from, 0, ec);
    if (would_block(ec)) {
      // Drained: the socket is not asked again until its readiness wait fires.
      socket_drained_ = true;
      ++drains_;
      return n > 0;
    }
    if (ec) {
      capped_log().trace(fmt::format("recv error ignored: {}", ec.message()));
      return true;
    }
    handle_datagram(std::span(receive_buffer_).first(len), from);
    // Sends that had to wait go out before the next datagram is read.
    if (!backlog_.empty()) return true;
  }
  return true;
}

Engine::Turn Engine::poll_turn(Loop& loop) {
  // The socket's wait fired since the last look: datagrams wait.
  if (loop.pump.take_fired(datagram)) socket_drained_ = false;
  bool served = false;
  bool stopping = false;
  try {
    // The first ready source is handled completely, with its sends, before the next turn.
    served = loop.pump.turn([&](std::size_t source) {
      switch (source) {
        case datagram:
          return !socket_drained_ && receive_ready_datagrams();
        case host_action:
          if (auto action = loop.host_actions.try_receive()) {
            handle_host_action(std::move(*action));
            return true;
          }
          return false;
        case end_session_request:
          if (auto request = loop.end_sessions.try_receive()) {
            handle_end_session_request(*request);
            return true;
          }
          return false;
        case tick:
          return tick_if_due(loop);
        case stop_signal:
          return stopping = loop.stop.stop_requested();
      }
      return false;
    });
    if (stopping) handle_stop();
  } catch (...) {
    // The world and the layers below answer faults in-band; one that escapes anyway must not
    // take the whole game server down.
    engine_log().failure(log::Level::error, "engine event failed", std::current_exception());
    served = true;
  }
  if (stopping) return Turn::stopping;
  return served ? Turn::served : Turn::idle;
}

bool Engine::tick_if_due(Loop& loop) {
  // Read from the clock, so ticks come while datagrams keep the engine from parking.
  const auto fired = steady::now();
  if (fired < loop.next_tick) return false;
  // The 10 ms tick makes up nothing: a tick handled later than half a period after it was due
  // puts the next a period after it, and the ticks it missed are not made up.
  const steady::duration period = options_.tick_period;
  loop.next_tick = fired - loop.next_tick > period / 2 ? fired + period : loop.next_tick + period;
  handle_tick();
  // Ended relays whose leftovers have all been read go, and their sockets with them.
  ended_relays_.release(now(), drains_);
  return true;
}

asio::awaitable<void> Engine::park(Loop& loop) {
  if (options_.at_park) options_.at_park();
  auto& pump = loop.pump;
  pump.wake_at(loop.next_tick, options_.tick_period);
  // The socket's wait only after a receive found it empty, so it is not asked again before its
  // readiness wait fires. Arming that wait has the reactor look at the socket's readiness
  // afresh, so a datagram that came since the receive is not missed.
  if (socket_drained_) {
    pump.arm(datagram, [this](auto handler) {
      socket_.async_wait(udp::socket::wait_read, std::move(handler));
    });
  }
  pump.arm_hint(host_action, loop.host_actions);
  pump.arm_hint(end_session_request, loop.end_sessions);
  pump.arm_hint(stop_signal, loop.stop);
  return pump.park();
}

asio::awaitable<void> Engine::run(async::StopToken& stop, HostActionReceiver& host_actions,
                                  EndSessionReceiver& end_sessions) {
  // An abort is no failure: the task's owner let it go, and nothing is saved then.
  const asio::cancellation_state aborted = co_await asio::this_coro::cancellation_state;
  std::exception_ptr failure;
  try {
    co_await run_loop(stop, host_actions, end_sessions);
  } catch (...) {
    if (aborted.cancelled() != asio::cancellation_type::none) throw;
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The riders in the world lose nothing to the failure: they are saved and told, as at the
  // stop, before the failure goes on to the task's owner, which stops the rest of the stable.
  try {
    handle_stop();
    if (!backlog_.empty()) co_await finish_sends();
  } catch (...) {
    engine_log().failure(log::Level::error, "the stop after the engine's failure failed",
                         std::current_exception());
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> Engine::run_loop(async::StopToken& stop, HostActionReceiver& host_actions,
                                       EndSessionReceiver& end_sessions) {
  // Turns handled in a row before the task lets the other tasks of its thread run.
  constexpr int turns_before_yield = 64;
  const auto ex = co_await asio::this_coro::executor;
  // The engine ends through its stop signal, which saves every rider first: an abort of its task
  // does not end a park.
  Loop loop{stop, host_actions, end_sessions,
            async::Pump<source_count>(ex, async::OnAbort::keep_parked, poll_state_), steady::now()};
  socket_drained_ = false;
  int turns_in_a_row = 0;
  for (;;) {
    const Turn turn = poll_turn(loop);
    // Sends are finished before the next turn.
    if (!backlog_.empty()) co_await finish_sends();
    if (turn == Turn::stopping) break;
    if (turn == Turn::served) {
      if (++turns_in_a_row >= turns_before_yield) {
        turns_in_a_row = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    turns_in_a_row = 0;
    co_await park(loop);
  }
  // The waits still armed end with the loop.
  loop.pump.disarm();
}

asio::awaitable<void> run_engine_loop(Engine engine, async::StopToken stop,
                                      HostActionReceiver host_actions,
                                      EndSessionReceiver end_sessions) {
  co_await engine.run(stop, host_actions, end_sessions);
}
}  // namespace hollimar::engine
