// The pump of a loop that serves several sources one at a time, fairly: each turn offers the
// sources in their cyclic order from a start drawn afresh, and the first one that has something
// is served; when none has, the loop parks until one of them may have. A source is looked at by
// taking without waiting (a queue's try_receive, a non-blocking receive), so nothing is taken
// from a source that was not chosen, and the park waits on readiness only.
//
// Each source keeps one plain handler armed across parks (a socket's readiness wait, a queue's
// or a stop token's readiness hint, a pending read whose handler keeps what it read), so a park
// arms only what has fired since, and no coroutine is made per source or per park. A handler
// that fires while the loop is parked resumes it on the spot, on the loop's executor.
#pragma once

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/notify.hpp"
#include "base/error.hpp"

namespace hollimar::async {

// What an abort of the parked task (its Task aborted or dropped) does to a park.
enum class OnAbort {
  end_park,     // the park fails with operation_aborted and the task unwinds
  keep_parked,  // the park goes on: the loop ends through a source of its own (its stop signal)
};

namespace detail {

inline std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Ownership: while the loop runs, its pump owns this state; while it is parked, only the armed
// handlers do (each holds a share), and this state holds the parked loop. So when the runtime
// shuts down with the loop parked, destroying the pending handlers destroys the loop too, and
// nothing keeps itself alive.
template <std::size_t N>
struct PumpCore {
  using Clock = std::chrono::steady_clock;
  using Loop =
      asio::async_result<asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;

  struct Source {
    bool armed = false;
    bool fired = false;                // its wait completed since the loop last looked
    asio::cancellation_signal signal;  // ends the wait with the loop
  };
  // Two timers: the next instant's and the one after it stay queued together, so when one
  // fires the reactor moves straight on to the other and arming the third changes nothing.
  struct Timer {
    explicit Timer(const Executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Clock::time_point due = Clock::time_point::min();
    bool armed = false;
    std::uint64_t generation = 0;  // a timer armed again makes its earlier wait stale
  };

  explicit PumpCore(const Executor& e) : ex(e), timers{Timer(e), Timer(e)} {}

  // Resumes the loop when it is parked. Every caller is a handler on the loop's executor, so
  // the loop continues right here, and this returns once it has parked again (or ended).
  void wake(boost::system::error_code ec) {
    if (!loop) return;
    Loop parked = std::move(*loop);
    loop.reset();
    // The pump takes its share back for as long as the loop runs.
    *holder = self.lock();
    holder = nullptr;
    std::move(parked)(ec);
  }

  bool anything_armed() const {
    for (const auto& s : sources) {
      if (s.armed) return true;
    }
    return timers[0].armed || timers[1].armed;
  }

  Executor ex;
  std::weak_ptr<PumpCore> self;
  std::optional<Loop> loop;                     // the parked loop
  std::shared_ptr<PumpCore>* holder = nullptr;  // the pump's share, given back on waking
  std::array<Source, N> sources;
  std::array<Timer, 2> timers;
};

// The completion handler of one source's wait, on the loop's executor and cancelled through
// the source's signal. An aborted wait was ended with the loop (or its primitive went away);
// any other outcome marks the source fired and wakes the loop.
template <std::size_t N>
class PumpHandler {
 public:
  using executor_type = Executor;
  using cancellation_slot_type = asio::cancellation_slot;

  PumpHandler(std::shared_ptr<PumpCore<N>> core, std::size_t source)
      : core_(std::move(core)), source_(source) {}

  executor_type get_executor() const noexcept { return core_->ex; }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return core_->sources[source_].signal.slot();
  }

  void operator()() { complete({}); }
  template <typename... Rest>
  void operator()(boost::system::error_code ec, Rest&&...) {
    complete(ec);
  }

 private:
  void complete(boost::system::error_code ec) {
    auto& source = core_->sources[source_];
    source.armed = false;
    if (ec == asio::error::operation_aborted) return;
    source.fired = true;
    core_->wake({});
  }

  std::shared_ptr<PumpCore<N>> core_;
  std::size_t source_;
};

}  // namespace detail

// A pump of `N` sources, numbered from 0. One loop owns it and calls it on one serial
// executor (a strand, or a context run by one thread), where every handler runs too. Dropping
// it ends every wait still armed; it is dropped there too (see "How each part ends" in
// README.md): its end emits the cancellation of waits whose completions clear it there.
template <std::size_t N>
class Pump {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = detail::PumpHandler<N>;

  // The order of the turns comes from `seed`; the other constructor draws one from the clock
  // (fairness needs no secret).
  Pump(Executor serial, OnAbort on_abort, std::uint64_t seed)
      : core_(std::make_shared<detail::PumpCore<N>>(serial)), on_abort_(on_abort), seed_(seed) {
    core_->self = core_;
  }
  Pump(Executor serial, OnAbort on_abort)
      : Pump(std::move(serial), on_abort,
             static_cast<std::uint64_t>(Clock::now().time_since_epoch().count())) {}
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  ~Pump() { disarm(); }

  // One turn: offers the sources to `take` one at a time, in their cyclic order from a start
  // drawn afresh, until it returns true. `take(i)` takes what source i has without waiting and
  // serves it (or keeps it for the loop), returning whether there was anything. Whether a
  // source was served.
  template <typename Take>
  bool turn(Take&& take) {
    return turn(N, std::forward<Take>(take));
  }

  // The same over the first `count` sources only; the others are waited on in the park but
  // looked at by the loop itself, before the turn (a source that must win over the rest).
  template <typename Take>
  bool turn(std::size_t count, Take&& take) {
    const std::size_t first = static_cast<std::size_t>(detail::splitmix(seed_) % count);
    for (std::size_t i = 0; i < count; ++i) {
      if (take((first + i) % count)) return true;
    }
    return false;
  }

  // Starts the wait of `source` unless one is armed: `initiate(handler)` starts an operation
  // that takes nothing (or keeps what it took for the loop), with `handler` as its completion
  // handler. The handler carries the loop's executor and the source's cancellation slot; an
  // initiation that wraps it in a handler of its own decides whether the wait can be ended.
  template <typename Initiate>
  void arm(std::size_t source, Initiate&& initiate) {
    auto& s = core_->sources[source];
    if (s.armed) return;
    s.armed = true;
    try {
      std::forward<Initiate>(initiate)(Handler(core_, source));
    } catch (...) {
      s.armed = false;
      throw;
    }
  }

  // Arms the readiness hint of a kit primitive (a queue receiver, a watch receiver, a stop
  // token): `primitive.async_wait_hint(handler)`.
  template <typename Primitive>
  void arm_hint(std::size_t source, Primitive& primitive) {
    arm(source, [&primitive](Handler handler) { primitive.async_wait_hint(std::move(handler)); });
  }

  bool armed(std::size_t source) const { return core_->sources[source].armed; }

  // Whether the wait of `source` fired since the last call; the mark is taken.
  bool take_fired(std::size_t source) { return std::exchange(core_->sources[source].fired, false); }

  // Keeps the pump's timers armed for `due` and for `due + period`, so the park ends at `due`
  // and the reactor has the next instant queued already when it does. Only a timer that
  // becomes the earliest one queued moves the kernel's timer, which on time happens once per
  // period: as the reactor moves on from the timer that fired.
  void wake_at(Clock::time_point due, Clock::duration period) {
    auto& timers = core_->timers;
    using Timer = typename detail::PumpCore<N>::Timer;
    const auto armed_for = [](const Timer& t, Clock::time_point when) {
      return t.armed && t.due == when;
    };
    for (const auto when : {due, due + period}) {
      if (armed_for(timers[0], when) || armed_for(timers[1], when)) continue;
      // The other timer may already cover the other instant; this one is free or stale.
      const std::size_t which =
          armed_for(timers[0], due) || armed_for(timers[0], due + period) ? 1 : 0;
      Timer& t = timers[which];
      t.timer.expires_at(when);
      t.due = when;
      t.armed = true;
      t.timer.async_wait(
          [core = core_, which, generation = ++t.generation](boost::system::error_code) {
            Timer& fired = core->timers[which];
            if (generation != fired.generation) return;  // armed again since
            fired.armed = false;
            core->wake({});
          });
    }
  }

  // Waits until an armed wait or a timer fires. Throws error::Error when nothing is armed (the
  // park would never end), and operation_aborted on an abort when the pump ends parks then.
  asio::awaitable<void> park() {
    if (!core_->anything_armed()) throw error::Error("a pump parked with nothing armed");
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](typename detail::PumpCore<N>::Loop loop) {
          // While parked only the armed handlers own the state (see PumpCore).
          std::shared_ptr<detail::PumpCore<N>> core = std::move(core_);
          core->holder = &core_;
          if (on_abort_ == OnAbort::end_park) {
            auto slot = asio::get_associated_cancellation_slot(loop);
            if (slot.is_connected()) {
              // Posted: resuming the loop clears the slot whose handler this is.
              slot.assign([weak = std::weak_ptr(core)](asio::cancellation_type) {
                if (auto c = weak.lock()) {
                  asio::post(c->ex, [c] { c->wake(asio::error::operation_aborted); });
                }
              });
            }
          }
          core->loop.emplace(std::move(loop));
        },
        asio::use_awaitable);
  }

  // Ends every wait still armed and every timer; their handlers then complete as ended.
  void disarm() {
    if (!core_) return;  // dropped with its parked loop
    for (auto& s : core_->sources) {
      if (s.armed) s.signal.emit(asio::cancellation_type::terminal);
    }
    for (auto& t : core_->timers) {
      ++t.generation;
      t.armed = false;
      t.timer.cancel();
    }
  }

 private:
  std::shared_ptr<detail::PumpCore<N>> core_;
  OnAbort on_abort_;
  std::uint64_t seed_ = 0;
};

}  // namespace hollimar::async
