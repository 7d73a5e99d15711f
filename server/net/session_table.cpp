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

std::optional<SessionTable::HostKey> SessionTable::host_key(const PeerAddress& peer) {
  namespace ip = boost::asio::ip;
  ip::address address = peer.address();
  // A dual-stack socket shows IPv4 clients as mapped IPv6 addresses: they count as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const std::uint32_t v4 = address.to_v4().to_uint();
    if ((v4 >> 24) == 127) return std::nullopt;
    return HostKey{0, 0xFFFF00000000ull | v4};
  }
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_loopback()) return std::nullopt;
  const auto bytes = v6.to_bytes();
  std::uint64_t network = 0;
  for (std::size_t i = 0; i < 8; ++i) network = network << 8 | bytes[i];
  return HostKey{network, 0};
}

SessionTable::AllowanceKey SessionTable::allowance_key(const PeerAddress& peer) {
  if (const auto key = host_key(peer)) return {key->first, key->second, 0};
  namespace ip = boost::asio::ip;
  ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  if (address.is_v4()) {
    low = 0xFFFF00000000ull | address.to_v4().to_uint();
  } else {
    const auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < 8; ++i) high = high << 8 | bytes[i];
    for (std::size_t i = 8; i < 16; ++i) low = low << 8 | bytes[i];
  }
  return {high, low, 0x10000u | peer.port()};
}

SessionTable::Room SessionTable::room_for(const PeerAddress& peer, Instant now,
                                          bool replacing) const {
  if (!replacing) {
    if (sessions_.size() >= MAX_SESSIONS) return Room::table_full;
    if (const auto key = host_key(peer)) {
      const auto it = per_host_.find(*key);
      if (it != per_host_.end() && it->second >= MAX_SESSIONS_PER_ADDRESS) {
        return Room::address_full;
      }
    }
  }
  if (const auto it = allowances_.find(allowance_key(peer)); it != allowances_.end()) {
    constexpr auto reach = NEW_SESSION_EVERY * (NEW_SESSIONS_AT_ONCE - 1);
    if (it->second > now && it->second - now > reach) return Room::new_too_soon;
  }
  return Room::free;
}

void SessionTable::forget_allowances(Instant now) {
  std::erase_if(allowances_, [&](const auto& entry) { return entry.second <= now; });
  if (allowances_.size() < ALLOWANCES_KEPT) return;
  // Down to three quarters at once, so the next few new keys do not sort the rest again.
  std::vector<Instant> whole_at;
  whole_at.reserve(allowances_.size());
  for (const auto& [key, at] : allowances_) whole_at.push_back(at);
  const auto cut = whole_at.begin() + static_cast<std::ptrdiff_t>(ALLOWANCES_KEPT / 4);
  std::nth_element(whole_at.begin(), cut, whole_at.end());
  const Instant up_to = *cut;
  std::erase_if(allowances_, [&](const auto& entry) { return entry.second <= up_to; });
}

void SessionTable::insert(ClientSession session, Instant now) {
  const AllowanceKey allowance = allowance_key(session.peer);
  auto it = allowances_.find(allowance);
  if (it == allowances_.end()) {
    if (allowances_.size() >= ALLOWANCES_KEPT) forget_allowances(now);
    it = allowances_.emplace(allowance, now).first;
  }
  it->second = std::max(it->second, now) + NEW_SESSION_EVERY;
  if (const auto key = host_key(session.peer)) ++per_host_[*key];
  by_address_.emplace(session.peer, session.id);
  const SessionId id = session.id;
  sessions_.emplace(id, std::move(session));
}

bool SessionTable::erase(SessionId id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  if (const auto key = host_key(it->second.peer)) {
    const auto count = per_host_.find(*key);
    if (count != per_host_.end() && --count->second == 0) per_host_.erase(count);
  }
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
