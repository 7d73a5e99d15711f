// State that one task shares with the handlers of its pending operations, ended on the task's
// serial executor whoever lets go of it last. A handler's last copy can go on any worker (Asio
// destroys a completed operation's handler where the operation completed, which may be after
// the handler ran on the strand), and what such state owns (a pump, deadlines, sockets, parked
// waits) must end where its own handlers run, never beside one of them.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <memory>
#include <utility>

#include "base/async/notify.hpp"

namespace hollimar::async {

namespace detail {

template <typename T>
struct EndOn {
  Executor serial;
  void operator()(T* object) const noexcept {
    std::unique_ptr<T> owned(object);
    try {
      // At once when the caller is on `serial` already; a context that has shut down destroys
      // the handler unrun, and with it the object, on the thread that shuts it down.
      asio::dispatch(serial, [owned = std::move(owned)]() mutable { owned.reset(); });
    } catch (...) {
      // Out of memory for the hand-over: the handler, and with it the object, went here.
    }
  }
};

}  // namespace detail

// A `T` built from `args`, destroyed on `serial` (a strand, or a context run by one thread) when
// its last owner lets go, wherever that happens.
template <typename T, typename... Args>
std::shared_ptr<T> make_shared_on(const Executor& serial, Args&&... args) {
  auto owned = std::make_unique<T>(std::forward<Args>(args)...);
  return std::shared_ptr<T>(owned.release(), detail::EndOn<T>{serial});
}

}  // namespace hollimar::async
