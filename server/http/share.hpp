// Opening a stable to friends: the invite secret store and the sharing routes
// ("/hollimar/hello", "/hollimar/join" and the relay websocket "/hollimar/relay"), served on
// the launcher's port, with the invite secret's drawing and checking.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/http/server.hpp"
#include "base/random.hpp"
#include "proto/share_bodies.hpp"
#include "server/db/handle.hpp"
#include "server/net/events.hpp"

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

namespace hollimar::share {

// Bounds on what friends can make a shared stable hold; the reasons are at their use.
struct ShareLimits {
  std::size_t max_relays = 64;
  std::size_t max_message = 64 * 1024;
  std::chrono::milliseconds relay_idle{90'000};
  std::chrono::milliseconds accept_timeout{30'000};
};

}  // namespace hollimar::share

namespace hollimar::server {

// What the sharing routes work with; each request gets its own copy.
struct ShareState {
  std::string name;  // the stable's name
  // Where relays send the friends' datagrams: the engine's bound address, or the loopback
  // address of its family when the engine listens on every address.
  boost::asio::ip::udp::endpoint udp_addr;
  db::Db db;
  engine::EventSender events;
  std::shared_ptr<InviteStore> invite;
  engine::EndSessionSender end_session;
  share::ShareLimits limits;
};

}  // namespace hollimar::server

namespace hollimar::share {

// The 32 symbols of an invite secret: capital letters without I and O, then 2 to 9.
inline constexpr std::string_view INVITE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t INVITE_SYMBOLS = 10;

// A new secret of `symbols` symbols, each uniform over the alphabet. A failing source ends
// with its error: a secret never comes from a weaker one.
std::string new_invite_code(std::size_t symbols, random::Source& source = random::secure_source());

// True when `presented` is exactly the stored secret. Compares every byte whatever the
// outcome, so the time taken does not tell how much of a guess was right.
bool invite_matches(const server::InviteStore& store, std::string_view presented);

// The answer to a refused join: `ok` false with `text` for the friend.
JoinResponse refused_join(std::string text);

// An invite secret as log records may show it: its first two symbols and "…".
std::string masked_code(std::string_view code);

// The loopback address of `address`'s family.
boost::asio::ip::address loopback_like(const boost::asio::ip::address& address);

// Where a relay sends datagrams for an engine bound to `engine`: a wildcard address is no
// destination, so it becomes the loopback address of its family.
boost::asio::ip::udp::endpoint relay_target(const boost::asio::ip::udp::endpoint& engine);

// The sharing routes bound to `state`.
http::Router router(server::ShareState state);

}  // namespace hollimar::share
