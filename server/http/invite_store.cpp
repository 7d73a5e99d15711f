/*
 * Holds the secret and its watchers under two separate locks, so calling watchers does not block
 * readers of the secret. A change is stored and counted first, then signalled from a copied list.
 */
#include "server/http/invite_store.hpp"

#include <vector>

namespace hollimar::server {

void InviteStore::set(std::optional<std::string> code) {
  {
    std::unique_lock lock(mutex_);
    if (code_ == code) return;
    code_ = std::move(code);
    ++changes_;
  }
  // The shared pointers keep each function alive while it runs unlocked, so a callback may itself
  // add or drop a watch.
  std::vector<std::shared_ptr<std::function<void()>>> callbacks;
  {
    std::lock_guard lock(watchers_mutex_);
    for (const auto& [id, callback] : watchers_) callbacks.push_back(callback);
  }
  for (const auto& callback : callbacks) (*callback)();
}

InviteStore::Watch InviteStore::watch(std::function<void()> on_change) const {
  std::lock_guard lock(watchers_mutex_);
  const std::uint64_t id = next_watch_++;
  watchers_.emplace(id, std::make_shared<std::function<void()>>(std::move(on_change)));
  return Watch(this, id);
}

InviteStore::Watch::Watch(Watch&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), id_(other.id_) {}

InviteStore::Watch::~Watch() {
  if (!store_) return;
  std::lock_guard lock(store_->watchers_mutex_);
  store_->watchers_.erase(id_);
}

}  // namespace hollimar::server
