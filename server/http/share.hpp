// Opening a stable to friends: the invite secret store and the state of the sharing routes
// ("/hollimar/hello", "/hollimar/join" and the relay websocket "/hollimar/relay"), served on
// the launcher's port.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

#include "server/db/handle.hpp"
#include "server/http/server.hpp"
#include "server/net/events.hpp"

namespace hollimar::server {

// The current invite secret (the code part of an invite), empty while the stable is not
// shared. Written by the command line, read by the sharing routes.
class InviteStore {
 public:
  // Replaces the secret (none ends sharing).
  void set(std::optional<std::string> code) {
    std::unique_lock lock(mutex_);
    code_ = std::move(code);
  }

  bool sharing() const {
    std::shared_lock lock(mutex_);
    return code_.has_value();
  }

  // Runs `body(const std::optional<std::string>&)` under the read lock; keep it short.
  template <typename F>
  decltype(auto) read(F&& body) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(body)(code_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> code_;
};

// What the sharing routes work with; each request gets its own copy.
struct ShareState {
  std::string name;                         // the stable's name
  boost::asio::ip::udp::endpoint udp_addr;  // the engine's bound address, for the relay
  db::Db db;
  engine::EventSender events;
  std::shared_ptr<InviteStore> invite;
  engine::EndSessionSender end_session;
};

}  // namespace hollimar::server

namespace hollimar::share {

// The sharing routes bound to `state`. Friend sharing is not served yet: the router is
// empty, so those paths answer like any unknown path until the routes are added here.
http::Router router(server::ShareState state);

}  // namespace hollimar::share
