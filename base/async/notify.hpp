// Wake-up signals for tasks on the async runtime: a notify-one with one stored permit, which is
// also what every other async primitive here (watch, broadcast, queue, one-shot) parks on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace hollimar::async {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

namespace detail {

// One parked completion handler of signature void(error_code).
class ParkedWaiter {
 public:
  explicit ParkedWaiter(std::uint64_t id) : id_(id) {}
  virtual ~ParkedWaiter() = default;
  std::uint64_t id() const { return id_; }
  // Schedules the handler on its own executor; the waiter may be destroyed right after.
  virtual void complete(boost::system::error_code ec) = 0;

 private:
  std::uint64_t id_;
};

template <typename Handler>
class ParkedWaiterImpl final : public ParkedWaiter {
 public:
  ParkedWaiterImpl(std::uint64_t id, Handler handler, Executor fallback,
                   asio::cancellation_slot slot)
      : ParkedWaiter(id),
        handler_(std::move(handler)),
        // Keeps the runtime from running out of work while a task is parked here, as any
        // pending Asio operation does.
        work_(asio::prefer(std::move(fallback), asio::execution::outstanding_work.tracked)),
        slot_(slot) {}

  void complete(boost::system::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_, work_);
    // The cancellation slot belongs to the waiting task's executor: clear it there. The post
    // keeps that executor's context busy; the work held for this primitive's context stays
    // here, since a context stopped before the handler ran would otherwise keep the other one
    // from shutting down (on Windows a context's shutdown waits for all of its work).
    asio::post(ex, [h = std::move(handler_), slot = slot_, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
  Executor work_;
  asio::cancellation_slot slot_;
};

struct NotifyCore;

// The primitives alive on one runtime. It is shared with them, not owned by the runtime alone: a
// primitive can be released by a thread outside the runtime (a blocking-pool thread sending a
// one-shot's value) after the runtime itself is gone.
struct WaitRegistry {
  std::mutex mutex;
  std::vector<NotifyCore*> cores;
};

// Destroys the handlers still parked when their runtime shuts down, as Asio does with its own
// pending operations; otherwise a parked coroutine and the primitive it waits on would keep
// each other alive.
class WaitService final : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<WaitRegistry>()) {}

  const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }
  // Destroys every handler parked on this context's primitives, unrun. The runtime calls it
  // for all of its contexts before it shuts any down: a handler parked here may be a task of
  // another context, whose shutdown would otherwise wait for it.
  void abandon_waiters();
  void shutdown() override { abandon_waiters(); }

 private:
  std::shared_ptr<WaitRegistry> registry_;
};

struct NotifyCore {
  explicit NotifyCore(Executor e)
      : ex(std::move(e)),
        registry(
            asio::use_service<WaitService>(asio::query(ex, asio::execution::context)).registry()) {
    std::lock_guard lock(registry->mutex);
    registry->cores.push_back(this);
  }
  ~NotifyCore() {
    std::lock_guard lock(registry->mutex);
    std::erase(registry->cores, this);
  }

  Executor ex;
  std::shared_ptr<WaitRegistry> registry;
  std::mutex mutex;
  bool permit = false;
  std::uint64_t next_id = 0;
  std::deque<std::unique_ptr<ParkedWaiter>> waiters;
};

inline void WaitService::abandon_waiters() {
  std::vector<std::unique_ptr<ParkedWaiter>> abandoned;
  {
    std::lock_guard lock(registry_->mutex);
    for (NotifyCore* core : registry_->cores) {
      std::lock_guard core_lock(core->mutex);
      for (auto& w : core->waiters) abandoned.push_back(std::move(w));
      core->waiters.clear();
    }
  }
  // Destroyed without being run, outside every lock (their destruction may end primitives).
  abandoned.clear();
}

}  // namespace detail

// A wake-up that holds at most one pending permit: waking twice before anyone waits leaves one
// permit, waking while tasks wait resumes the longest-waiting one. Safe from any thread.
// A waiting task can be cancelled like any Asio operation (for example by the losing side of
// `||`); a cancelled wait takes no permit.
class Notify {
 public:
  explicit Notify(Executor ex) : core_(std::make_shared<detail::NotifyCore>(std::move(ex))) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify() {
    // Waiters of a primitive that goes away are told so instead of hanging.
    std::deque<std::unique_ptr<detail::ParkedWaiter>> left;
    {
      std::lock_guard lock(core_->mutex);
      left.swap(core_->waiters);
    }
    for (auto& w : left) w->complete(asio::error::operation_aborted);
  }

  // Wakes one waiter, or stores the single permit when none waits.
  void notify_one() {
    std::unique_ptr<detail::ParkedWaiter> waiter;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->waiters.empty()) {
        core_->permit = true;
        return;
      }
      waiter = std::move(core_->waiters.front());
      core_->waiters.pop_front();
    }
    waiter->complete({});
  }

  // Takes a stored permit without waiting; false when there was none.
  bool try_take() {
    std::lock_guard lock(core_->mutex);
    return std::exchange(core_->permit, false);
  }

  // Completes with success once a permit is taken, or with operation_aborted when cancelled.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_ptr<detail::ParkedWaiter> ready;
          {
            std::lock_guard lock(core->mutex);
            const std::uint64_t id = core->next_id++;
            auto waiter = std::make_unique<detail::ParkedWaiterImpl<Handler>>(
                id, std::move(handler), core->ex, slot);
            if (std::exchange(core->permit, false)) {
              ready = std::move(waiter);
            } else {
              core->waiters.push_back(std::move(waiter));
              if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr(core), id](asio::cancellation_type) {
                  if (auto c = weak.lock()) cancel(*c, id);
                });
              }
            }
          }
          if (ready) ready->complete({});
        },
        token);
  }

  // Waits for a permit and consumes it. Throws `system_error` when cancelled.
  asio::awaitable<void> notified() { co_await async_wait(asio::use_awaitable); }

 private:
  static void cancel(detail::NotifyCore& core, std::uint64_t id) {
    std::unique_ptr<detail::ParkedWaiter> waiter;
    {
      std::lock_guard lock(core.mutex);
      for (auto it = core.waiters.begin(); it != core.waiters.end(); ++it) {
        if ((*it)->id() == id) {
          waiter = std::move(*it);
          core.waiters.erase(it);
          break;
        }
      }
    }
    if (waiter) waiter->complete(asio::error::operation_aborted);
  }

  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace hollimar::async
