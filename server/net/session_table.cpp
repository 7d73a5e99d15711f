#include "server/net/session_table.hpp"

#include <algorithm>
#include <vector>

#include "platform/socket.hpp"

namespace hollimar::engine {

std::size_t PeerAddressHash::operator()(const PeerAddress& a) const {
  std::size_t h = a.port();
  const auto ip = a.address();
  if (ip.is_v4()) {
    h = h * 1000003u ^ ip.to_v4().to_uint();
  } else {
    const auto v6 = ip.to_v6();
    for (auto b : v6.to_bytes()) h = h * 131u ^ b;
    h = h * 131u ^ v6.scope_id();
  }
  return h;
}

bool PeerAddressEqual::operator()(const PeerAddress& a, const PeerAddress& b) const {
  if (a.protocol() != b.protocol() || a.port() != b.port() || a.address() != b.address()) {
    return false;  // address_v6 equality covers the scope id
  }
  return platform::ipv6_flow_info(a) == platform::ipv6_flow_info(b);
}

SessionTable::Room SessionTable::room_for(const PeerAddress& peer, Instant now, bool replacing) {
  const HostKey host = HostKey::of(peer);
  if (!replacing) {
    if (sessions_.size() >= MAX_SESSIONS) return Room::table_full;
    const auto it = per_host_.find(host);
    if (it != per_host_.end() && it->second >= MAX_SESSIONS_PER_ADDRESS) {
      return Room::address_full;
    }
  }
  if (const Instant* whole_at = allowance_of(host, now)) {
    constexpr auto reach = NEW_SESSION_EVERY * (NEW_SESSIONS_AT_ONCE - 1);
    if (*whole_at > now && *whole_at - now > reach) return Room::new_too_soon;
  }
  return Room::free;
}

Instant* SessionTable::allowance_of(const HostKey& host, Instant now) {
  if (const auto it = allowances_.find(host); it != allowances_.end()) return &it->second;
  if (allowances_.size() >= ALLOWANCES_KEPT) forget_whole_allowances(now);
  return allowances_.size() < ALLOWANCES_KEPT ? nullptr : &shared_whole_at_;
}

void SessionTable::forget_whole_allowances(Instant now) {
  if (now < earliest_whole_) return;
  std::erase_if(allowances_, [&](const auto& entry) { return entry.second <= now; });
  earliest_whole_ = Instant::max();
  for (const auto& [host, at] : allowances_) earliest_whole_ = std::min(earliest_whole_, at);
}

void SessionTable::insert(ClientSession session, Instant now) {
  const HostKey host = HostKey::of(session.peer);
  Instant* whole_at = allowance_of(host, now);
  if (whole_at == nullptr) whole_at = &allowances_.emplace(host, now).first->second;
  *whole_at = std::max(*whole_at, now) + NEW_SESSION_EVERY;
  if (whole_at != &shared_whole_at_) earliest_whole_ = std::min(earliest_whole_, *whole_at);
  ++per_host_[host];
  by_address_.emplace(session.peer, session.id);
  const SessionId id = session.id;
  sessions_.emplace(id, std::move(session));
}

bool SessionTable::erase(SessionId id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  const auto count = per_host_.find(HostKey::of(it->second.peer));
  if (count != per_host_.end() && --count->second == 0) per_host_.erase(count);
  by_address_.erase(it->second.peer);
  sessions_.erase(it);
  return true;
}

ClientSession* SessionTable::find(SessionId id) {
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

const ClientSession* SessionTable::find(SessionId id) const {
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

ClientSession* SessionTable::at(const PeerAddress& peer) {
  const auto it = by_address_.find(peer);
  return it == by_address_.end() ? nullptr : find(it->second);
}

const ClientSession* SessionTable::at(const PeerAddress& peer) const {
  const auto it = by_address_.find(peer);
  return it == by_address_.end() ? nullptr : find(it->second);
}

std::uint16_t SessionTable::free_sid() const {
  std::vector<bool> taken(MAX_SESSIONS + 2, false);
  for (const auto& [id, s] : sessions_) {
    if (s.sid < taken.size()) taken[s.sid] = true;
  }
  for (std::uint16_t sid = 1;; ++sid) {
    if (sid >= taken.size() || !taken[sid]) return sid;
  }
}

}  // namespace hollimar::engine
