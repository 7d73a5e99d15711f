/*
 * Keeps the live sessions findable by id and by peer address, counts them per host, and limits how
 * fast a host or its IPv6 /48 may open new ones. A caller asks room_for first, which only reads,
 * and then calls insert, which charges the allowances without checking them again. Allowances sit
 * in a table of fixed size whose sets are picked by a seeded hash, so a new key in a full set
 * pushes another out. Erasing a session frees its place in the counts but gives back no allowance.
 */
#include "server/net/session_table.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "base/random.hpp"
#include "platform/socket.hpp"
#include "server/net/sip_hash.hpp"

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
  // Flow info is not hashed, so peers that differ only in it collide and are told apart here.
  return platform::ipv6_flow_info(a) == platform::ipv6_flow_info(b);
}

namespace {

using Key = HostAllowances::Key;

// A session costs this many units of an allowance, so that rates of one session every few
// seconds are whole units a second.
constexpr std::uint64_t SESSION_UNITS = 1000;

// One session every 4 s gives 1000 / 4 = 250 units a second. The division drops remainders, so a
// period has to divide 1000; the assertions below check the result against the configured period.
constexpr rate::Rate one_session_every(std::chrono::seconds every, std::size_t at_once) {
  return {SESSION_UNITS / static_cast<std::uint64_t>(every.count()), SESSION_UNITS * at_once};
}

constexpr rate::Rate HOST_RATE = one_session_every(NEW_SESSION_EVERY, NEW_SESSIONS_AT_ONCE);
constexpr rate::Rate SITE_RATE =
    one_session_every(NEW_SESSION_EVERY_PER_SITE, NEW_SESSIONS_AT_ONCE_PER_SITE);
static_assert(HOST_RATE.cost(SESSION_UNITS) == NEW_SESSION_EVERY);
static_assert(SITE_RATE.cost(SESSION_UNITS) == NEW_SESSION_EVERY_PER_SITE);

// A /48's key: its first six bytes under a kind no host key has.
constexpr std::uint8_t SITE_KIND =
    0x80 | static_cast<std::uint8_t>(hosts::HostKey::Kind::ipv6_network);

Key key_of(const hosts::HostKey& host) {
  Key key;
  std::ranges::copy(host.bytes(), key.begin());
  return key;
}

std::optional<Key> site_of(const hosts::HostKey& host) {
  if (host.kind() != hosts::HostKey::Kind::ipv6_network) return std::nullopt;
  Key key = key_of(host);
  // Without the changed kind, a /64 whose last two bytes are already zero would share its /48's
  // key.
  key[0] = SITE_KIND;
  key[7] = key[8] = 0;  // address bytes 6 and 7, the /64's last two
  return key;
}

// What a session costs its /64 of the allowance `site` of its /48 at `now`: one, but half of
// its own allowance once only the /48's reserve is left.
std::uint64_t cost_to_host(const rate::Allowance& site, Instant now) {
  // The 1 is the session being priced: it costs one unit share only if the reserve is still there
  // after it.
  return site.holds(now, SITE_RATE, SESSION_UNITS * (1 + SITE_RESERVE))
             ? SESSION_UNITS
             : SESSION_UNITS * RESERVE_SESSION_COST;
}

}  // namespace

// The set count is rounded up to a power of two because set_of masks with size - 1: 100 sets
// become 128, with mask 127.
HostAllowances::HostAllowances(std::size_t sets, Seed seed)
    : seed_(seed), sets_(std::bit_ceil(std::max<std::size_t>(sets, 1))) {}

std::size_t HostAllowances::set_of(const Key& key) const {
  return static_cast<std::size_t>(sip_hash_2_4(seed_.k0, seed_.k1, key) & (sets_.size() - 1));
}

rate::Allowance HostAllowances::of(const Key& key) const {
  const Set& set = sets_[set_of(key)];
  for (std::size_t i = 0; i < WAYS; ++i) {
    if (set.keys[i] == key) return set.allowances[i];
  }
  // A key without a slot reads as a fresh allowance, the same one take would start it with.
  return {};
}

bool HostAllowances::holds(const Key& key, Instant now, const rate::Rate& rate,
                           std::uint64_t units) const {
  return of(key).holds(now, rate, units);
}

// Spends without asking whether the units are there; callers check first. `keep` names a key that
// must not be evicted.
void HostAllowances::take(const Key& key, Instant now, const rate::Rate& rate, std::uint64_t units,
                          const Key* keep) {
  Set& set = sets_[set_of(key)];
  std::size_t slot = WAYS;
  for (std::size_t i = 0; i < WAYS && slot == WAYS; ++i) {
    if (set.keys[i] == key) slot = i;
  }
  if (slot == WAYS) {
    // A whole allowance is whole soonest of all: forgetting it loses nothing.
    for (std::size_t i = 0; i < WAYS; ++i) {
      // WAYS must be at least 2 here, or a kept key could leave no slot to choose.
      if (keep != nullptr && set.keys[i] == *keep) continue;
      if (slot == WAYS || set.allowances[i].whole_at() < set.allowances[slot].whole_at()) {
        slot = i;
      }
    }
    set.keys[slot] = key;
    set.allowances[slot] = rate::Allowance{};
  }
  set.allowances[slot].spend(now, rate, units);
}

std::size_t HostAllowances::in_use(Instant now) const {
  std::size_t n = 0;
  for (const Set& set : sets_) {
    for (const rate::Allowance& a : set.allowances) n += a.whole(now) ? 0 : 1;
  }
  return n;
}

SessionTable::SessionTable() : SessionTable(HostAllowances::Seed{random::u64(), random::u64()}) {}

SessionTable::SessionTable(HostAllowances::Seed seed)
    : allowances_(ALLOWANCES_KEPT / HostAllowances::WAYS, seed) {}

SessionTable::Room SessionTable::room_for(const PeerAddress& peer, Instant now,
                                          bool replacing) const {
  const HostKey host = HostKey::of(peer);
  if (!replacing) {
    const auto it = per_host_.find(host);
    if (it != per_host_.end() && it->second >= MAX_SESSIONS_PER_ADDRESS) {
      return Room::address_full;
    }
  }
  // The rate applies to a replacing session too; only the two count limits are waived for it.
  const rate::Allowance own = allowances_.of(key_of(host));
  if (!own.holds(now, HOST_RATE, SESSION_UNITS)) return Room::new_too_soon;
  if (const auto site = site_of(host)) {
    const rate::Allowance shared = allowances_.of(*site);
    if (!shared.holds(now, SITE_RATE, SESSION_UNITS) ||
        !own.holds(now, HOST_RATE, cost_to_host(shared, now))) {
      return Room::new_too_soon;
    }
  }
  if (!replacing && sessions_.size() >= MAX_SESSIONS) return Room::table_full;
  return Room::free;
}

void SessionTable::insert(ClientSession session, Instant now) {
  const HostKey host = HostKey::of(session.peer);
  const Key key = key_of(host);
  if (const auto site = site_of(host)) {
    // Neither entry may take the other's place.
    const std::uint64_t cost = cost_to_host(allowances_.of(*site), now);
    // The cost is worked out before this spends from the /48, so it matches what room_for tested
    // at the same instant.
    allowances_.take(*site, now, SITE_RATE, SESSION_UNITS, &key);
    allowances_.take(key, now, HOST_RATE, cost, &*site);
  } else {
    allowances_.take(key, now, HOST_RATE, SESSION_UNITS);
  }
  ++per_host_[host];
  session.admitted = admitted_++;
  // An address already present keeps its old id, so a replaced session has to be erased before
  // this.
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
  // Goes last, because the host count and the address index are both looked up through this
  // entry's peer.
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

// Returns the lowest free sid from 1 up: with 1, 2 and 4 taken, 3. At most MAX_SESSIONS sessions
// cannot fill 1 to MAX_SESSIONS + 1, so the search ends within the list.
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
