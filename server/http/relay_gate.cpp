#include "server/http/relay_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "server/http/relay.hpp"

namespace hollimar::share {

RelayGate::Pass::~Pass() {
  if (gate_) gate_->give_back(account_, seat_, *placed_);
}

std::shared_ptr<RelayGate> RelayGate::make(RelayGateLimits limits,
                                           std::shared_ptr<const clock::Clock> clock) {
  return std::make_shared<RelayGate>(limits, std::move(clock));
}

RelayGate::RelayGate(RelayGateLimits limits, std::shared_ptr<const clock::Clock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

clock::Instant RelayGate::now() const {
  return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

void RelayGate::issue(std::string_view ticket, std::uint32_t account) {
  const clock::Instant at = now();
  std::lock_guard lock(mutex_);
  if (tickets_.size() >= sweep_at_) sweep(at);
  auto [entry, fresh] = tickets_.insert_or_assign(std::string(ticket), Ticket{account, at});
  entry->second.expires = at + limits_.ticket_life;
  Friend& friend_ = friends_[account];
  if (fresh) friend_.tickets.emplace_back(ticket);
  while (friend_.tickets.size() > limits_.tickets_per_friend) {
    tickets_.erase(friend_.tickets.front());
    friend_.tickets.pop_front();
  }
}

std::expected<RelayGate::Pass, RelayRefusal> RelayGate::admit(std::string_view ticket) {
  const clock::Instant at = now();
  std::unique_lock lock(mutex_);
  Holder holder;
  if (!ticket.empty()) {
    // A presented ticket is looked up as it stands: the map's keys are digests the stable
    // made, and a miss costs one look-up.
    const auto found = tickets_.find(std::string(ticket));
    if (found != tickets_.end() && found->second.expires > at) holder = found->second.account;
  }
  const std::size_t holds = held(holder);
  // Half the places, rounded up, so that a stable of one place still takes an old friend.
  const std::size_t own_places =
      holder ? limits_.friend_places : limits_.places - limits_.places / 2;
  if (holds >= own_places) return std::unexpected(RelayRefusal::places);
  // A full stable's place is won only where that evens the shares: from a holder of two more at
  // least, so that the newcomer then holds no more than the one that gave way.
  std::optional<Holder> loser;
  std::size_t loser_held = 0;
  if (seated_ >= limits_.places) {
    loser = heaviest();
    if (loser) loser_held = held(*loser);
    if (!loser || loser_held < holds + 2) return std::unexpected(RelayRefusal::places);
  }
  rate::Allowance& opens = holder ? friends_[*holder].opens : anonymous_opens_;
  const rate::Rate& rate = holder ? limits_.friend_opens : limits_.anonymous_opens;
  if (!opens.take(at, rate)) return std::unexpected(RelayRefusal::too_fast);

  std::shared_ptr<GateSignal> evicted;
  if (loser) evicted = unseat(*loser).give_way;
  const std::uint64_t seat = next_seat_++;
  auto placed = std::make_shared<GateSignal>();
  auto give_way = std::make_shared<GateSignal>();
  holders_[holder].push_back(Seat{seat, placed, give_way});
  ++seated_;
  if (open_ < limits_.places) {
    ++open_;
    placed->fire();
  } else {
    // The place of a relay that gave way, once it has ended.
    waiting_.push_back(Waiter{seat, placed});
  }
  lock.unlock();

  if (evicted) {
    // Out of the gate's lock: the relay's watcher wakes it on its own strand.
    evicted->fire();
    // Anyone holding the invite can make relays give way, as it can be refused.
    share_log().limited().warn(
        "relay gave way to a friend holding fewer",
        {{"holder", loser->has_value() ? fmt::format("{}", **loser) : std::string("no ticket")},
         {"held", loser_held},
         {"newcomer_held", holds}});
  }
  return Pass(shared_from_this(), holder, seat, std::move(placed), std::move(give_way));
}

std::size_t RelayGate::held(const Holder& holder) const {
  const auto found = holders_.find(holder);
  return found == holders_.end() ? 0 : found->second.size();
}

std::optional<RelayGate::Holder> RelayGate::heaviest() const {
  // At most one holder a place: a walk over them all is cheap.
  std::optional<Holder> most;
  std::size_t most_held = 0;
  std::uint64_t most_oldest = 0;
  for (const auto& [holder, seats] : holders_) {
    const std::uint64_t oldest = seats.front().id;
    if (seats.size() > most_held || (seats.size() == most_held && oldest > most_oldest)) {
      most = holder;
      most_held = seats.size();
      most_oldest = oldest;
    }
  }
  return most;
}

RelayGate::Seat RelayGate::unseat(const Holder& holder) {
  const auto seats = holders_.find(holder);
  // A friend's oldest relay is most likely one its game no longer uses; the relays without a
  // ticket are many parties, where the one longest in place is the last to move.
  Seat seat;
  if (holder) {
    seat = std::move(seats->second.front());
    seats->second.pop_front();
  } else {
    seat = std::move(seats->second.back());
    seats->second.pop_back();
  }
  if (seats->second.empty()) holders_.erase(seats);
  --seated_;
  // One still waiting never gets its place: the newcomer waits in its stead.
  std::erase_if(waiting_, [&](const Waiter& w) { return w.seat == seat.id; });
  return seat;
}

void RelayGate::give_back(const Holder& holder, std::uint64_t seat, const GateSignal& placed) {
  std::lock_guard lock(mutex_);
  const auto seats = holders_.find(holder);
  // A relay that gave way has no seat any more, but holds its place until now.
  if (seats != holders_.end()) {
    const auto found = std::ranges::find(seats->second, seat, &Seat::id);
    if (found != seats->second.end()) {
      seats->second.erase(found);
      if (seats->second.empty()) holders_.erase(seats);
      --seated_;
    }
  }
  // Read under the gate's lock, where a place is handed over.
  if (!placed.fired()) {
    std::erase_if(waiting_, [&](const Waiter& w) { return w.seat == seat; });
    return;
  }
  if (waiting_.empty()) {
    --open_;
    return;
  }
  const Waiter next = std::move(waiting_.front());
  waiting_.pop_front();
  // Its watcher only wakes the waiting route, which never calls back into the gate from there.
  next.placed->fire();
}

void RelayGate::sweep(clock::Instant at) {
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires <= at; });
  for (auto it = friends_.begin(); it != friends_.end();) {
    Friend& friend_ = it->second;
    std::erase_if(friend_.tickets, [&](const std::string& t) { return !tickets_.contains(t); });
    const bool idle =
        friend_.tickets.empty() && !holders_.contains(it->first) && friend_.opens.whole(at);
    it = idle ? friends_.erase(it) : std::next(it);
  }
  sweep_at_ = std::max<std::size_t>(1024, 2 * tickets_.size());
}

std::size_t RelayGate::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t RelayGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t RelayGate::tickets() const {
  std::lock_guard lock(mutex_);
  return tickets_.size();
}

}  // namespace hollimar::share
