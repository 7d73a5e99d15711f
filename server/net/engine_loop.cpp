// The engine's loop: the turn that polls the five sources, and the park that waits on all of
// them at once when none is ready.
#include <fmt/format.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "server/net/engine.hpp"
#include "server/net/engine_internal.hpp"

namespace hollimar::engine {

namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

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

namespace {

using steady = std::chrono::steady_clock;

// The parked loop and what wakes it. Every source keeps one plain handler armed across parks
// (the socket's readiness wait, two tick timers, the two queues' and the stop signal's hints),
// so a park re-arms nothing that is already armed. A handler that fires while the loop is
// parked resumes it on the spot, on the engine's executor, with no hop through the scheduler.
//
// Ownership: while the loop runs, its frame owns this state; while it is parked, only the
// armed handlers do (each holds a share, and a tick timer is always armed), and this state
// holds the parked loop. So when the runtime shuts down with the loop parked, destroying its
// pending handlers destroys the loop too, and nothing keeps itself alive.
struct ParkState {
  using Loop = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  std::weak_ptr<ParkState> self;
  std::optional<Loop> loop;  // the parked loop

  bool socket_armed = false;
  bool socket_fired = false;                // readiness came since the loop last looked
  asio::cancellation_signal socket_signal;  // ends the socket's wait with the loop

  // Two tick timers: the next tick's and the one after it stay queued together, so when one
  // fires the reactor moves straight on to the other and arming the third changes nothing.
  struct TickTimer {
    explicit TickTimer(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    steady::time_point due = steady::time_point::min();
    bool armed = false;
    std::uint64_t generation = 0;  // a timer armed again makes its earlier wait stale
  };
  std::array<TickTimer, 2> tick_timers;

  bool host_armed = false;
  bool end_armed = false;
  bool stop_armed = false;
  asio::cancellation_signal host_signal, end_signal, stop_signal;

  explicit ParkState(const asio::any_io_executor& ex) : tick_timers{TickTimer(ex), TickTimer(ex)} {}

  // Resumes the loop when it is parked. Every caller is a handler on the engine's executor, so
  // the loop continues right here, and this returns once it has parked again (or ended).
  void wake() {
    if (!loop) return;
    Loop parked = std::move(*loop);
    loop.reset();
    std::move(parked)();
  }
};

// Keeps a tick timer armed for `due` and for the period after it. Only a timer that becomes
// the earliest one queued moves the kernel's timer, which on time happens once per period: as
// the reactor moves on from the timer that fired.
void cover_ticks(const std::shared_ptr<ParkState>& park, steady::time_point due,
                 steady::duration period) {
  auto& timers = park->tick_timers;
  const auto armed_for = [](const ParkState::TickTimer& t, steady::time_point when) {
    return t.armed && t.due == when;
  };
  for (const auto when : {due, due + period}) {
    if (armed_for(timers[0], when) || armed_for(timers[1], when)) continue;
    // The other timer may already cover the other instant; this one is free or stale.
    auto& t =
        armed_for(timers[0], due) || armed_for(timers[0], due + period) ? timers[1] : timers[0];
    t.timer.expires_at(when);
    t.due = when;
    t.armed = true;
    t.timer.async_wait([park, &t, generation = ++t.generation](boost::system::error_code) {
      if (generation != t.generation) return;  // armed again since
      t.armed = false;
      park->wake();
    });
  }
}

}  // namespace

asio::awaitable<void> Engine::run(async::StopToken& stop, HostActionReceiver& host_actions,
                                  EndSessionReceiver& end_sessions) {
  enum Source { datagram, host_action, end_session_request, tick, stop_signal, source_count };
  // Turns handled in a row before the task lets the other tasks of its thread run.
  constexpr int turns_before_yield = 64;
  const steady::duration period = options_.tick_period;

  const auto ex = co_await asio::this_coro::executor;
  auto park = std::make_shared<ParkState>(ex);
  park->self = park;
  ParkState* const state = park.get();
  // The first tick is due at once; then one each period. A tick handled later than half a
  // period after it was due is late: the next is due one period after it, and the ticks it
  // missed are not made up.
  auto next_tick = steady::now();
  socket_drained_ = false;
  int turns_in_a_row = 0;

  for (;;) {
    // The socket's wait fired since the last look: datagrams wait.
    if (state->socket_fired) {
      state->socket_fired = false;
      socket_drained_ = false;
    }
    bool handled = false;
    bool stopping = false;
    try {
      // The five sources are polled in their cyclic order from a start chosen at random each
      // turn; the first ready one is handled completely, with its sends, before the next turn.
      const auto first = static_cast<unsigned>(splitmix(poll_state_) % source_count);
      for (unsigned i = 0; i < source_count && !handled && !stopping; ++i) {
        switch ((first + i) % source_count) {
          case datagram:
            if (!socket_drained_) handled = receive_ready_datagrams();
            break;
          case host_action:
            if (auto action = host_actions.try_receive()) {
              handle_host_action(std::move(*action));
              handled = true;
            }
            break;
          case end_session_request:
            if (auto request = end_sessions.try_receive()) {
              handle_end_session_request(*request);
              handled = true;
            }
            break;
          case tick:
            // Read from the clock, so ticks come while datagrams keep the engine from parking.
            if (const auto fired = steady::now(); fired >= next_tick) {
              // The 10 ms tick makes up nothing: a late one puts the next a period after it.
              next_tick = fired - next_tick > period / 2 ? fired + period : next_tick + period;
              handle_tick();
              handled = true;
            }
            break;
          case stop_signal:
            stopping = stop.stop_requested();
            break;
        }
      }
      if (stopping) handle_stop();
    } catch (...) {
      // The world and the layers below answer faults in-band; one that escapes anyway must not
      // take the whole game server down.
      engine_log().error(fmt::format("engine event failed: {}", error::chain_text()));
      handled = true;
    }
    // Sends are finished before the next turn.
    if (!backlog_.empty()) co_await finish_sends();
    if (stopping) break;
    if (handled) {
      if (++turns_in_a_row >= turns_before_yield) {
        turns_in_a_row = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    turns_in_a_row = 0;
    if (state->socket_fired) continue;  // it fired while this turn looked elsewhere

    // Nothing is ready: park. Each source's handler is armed once and stays armed until it
    // fires; the socket's only after a receive found it empty, so it is not asked again
    // before its readiness wait fires. Arming that wait has the reactor look at the socket's
    // readiness afresh, so a datagram that came since the receive is not missed.
    cover_ticks(park, next_tick, period);
    if (socket_drained_ && !state->socket_armed) {
      state->socket_armed = true;
      socket_.async_wait(udp::socket::wait_read,
                         asio::bind_cancellation_slot(
                             state->socket_signal.slot(),
                             asio::bind_executor(ex, [park](boost::system::error_code ec) {
                               park->socket_armed = false;
                               // Ended with the loop; any other outcome is the receive's to see.
                               if (ec == asio::error::operation_aborted) return;
                               park->socket_fired = true;
                               park->wake();
                             })));
    }
    auto arm = [&](bool& armed, asio::cancellation_signal& signal, auto& source) {
      if (armed) return;
      armed = true;
      source.async_wait_hint(asio::bind_cancellation_slot(
          signal.slot(), asio::bind_executor(ex, [park, &armed](boost::system::error_code ec) {
            armed = false;
            if (ec) return;  // ended with the loop
            park->wake();
          })));
    };
    arm(state->host_armed, state->host_signal, host_actions);
    arm(state->end_armed, state->end_signal, end_sessions);
    arm(state->stop_armed, state->stop_signal, stop);

    // While parked only the armed handlers own the state (see ParkState).
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&park, state](ParkState::Loop loop) {
          state->loop.emplace(std::move(loop));
          park.reset();
        },
        asio::use_awaitable);
    // Woken by a handler, which holds a share while it runs.
    park = state->self.lock();
  }

  // The handlers still armed end with the loop.
  if (state->socket_armed) state->socket_signal.emit(asio::cancellation_type::terminal);
  if (state->host_armed) state->host_signal.emit(asio::cancellation_type::terminal);
  if (state->end_armed) state->end_signal.emit(asio::cancellation_type::terminal);
  if (state->stop_armed) state->stop_signal.emit(asio::cancellation_type::terminal);
  for (auto& t : state->tick_timers) t.timer.cancel();
}

asio::awaitable<void> run_engine_loop(Engine engine, async::StopToken stop,
                                      HostActionReceiver host_actions,
                                      EndSessionReceiver end_sessions) {
  co_await engine.run(stop, host_actions, end_sessions);
}
}  // namespace hollimar::engine
