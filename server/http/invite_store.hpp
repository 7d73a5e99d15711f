// The invite secret of a shared stable: written by the command line, read by the sharing
// routes and watched by the relays admitted with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace hollimar::server {

// The current invite secret (the code part of an invite), empty while the stable is not
// shared. Written by the command line, read by the sharing routes. Each change of value is
// signalled, so relays admitted with an earlier secret can end.
class InviteStore {
 public:
  InviteStore() = default;
  InviteStore(const InviteStore&) = delete;
  InviteStore& operator=(const InviteStore&) = delete;

  // Replaces the secret (none ends sharing). Storing another value counts one change and
  // calls every watcher once the lock is released; storing the value already held is no change.
  void set(std::optional<std::string> code);

  bool sharing() const {
    std::shared_lock lock(mutex_);
    return code_.has_value();
  }

  // How many changes of value there have been.
  std::uint64_t changes() const {
    std::shared_lock lock(mutex_);
    return changes_;
  }

  // Runs `body(const std::optional<std::string>&)` under the read lock; keep it short.
  template <typename F>
  decltype(auto) read(F&& body) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(body)(code_);
  }

  // Calls `on_change` after every change from now on (from the thread that set it), until
  // the returned handle goes; the handle must not outlive the store.
  class Watch {
   public:
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class InviteStore;
    Watch(const InviteStore* store, std::uint64_t id) : store_(store), id_(id) {}
    const InviteStore* store_;
    std::uint64_t id_;
  };
  [[nodiscard]] Watch watch(std::function<void()> on_change) const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> code_;
  std::uint64_t changes_ = 0;

  mutable std::mutex watchers_mutex_;
  mutable std::uint64_t next_watch_ = 0;
  mutable std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> watchers_;
};

}  // namespace hollimar::server
