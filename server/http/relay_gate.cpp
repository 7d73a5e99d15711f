#include "server/http/relay_gate.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace hollimar::share {

RelayGate::Pass::~Pass() {
  if (gate_) gate_->give_back(account_);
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
  std::lock_guard lock(mutex_);
  std::optional<std::uint32_t> account;
  if (!ticket.empty()) {
    // A presented ticket is looked up as it stands: the map's keys are digests the stable
    // made, and a miss costs one look-up.
    const auto found = tickets_.find(std::string(ticket));
    if (found != tickets_.end() && found->second.expires > at) account = found->second.account;
  }
  if (open_ >= limits_.places) return std::unexpected(RelayRefusal::places);
  if (!account) {
    // Half the places, rounded up, so that a stable of one place still takes an old friend.
    if (anonymous_open_ >= limits_.places - limits_.places / 2) {
      return std::unexpected(RelayRefusal::places);
    }
    if (!anonymous_opens_.take(at, limits_.anonymous_opens)) {
      return std::unexpected(RelayRefusal::too_fast);
    }
    ++anonymous_open_;
  } else {
    Friend& friend_ = friends_[*account];
    if (friend_.open >= limits_.friend_places) return std::unexpected(RelayRefusal::places);
    if (!friend_.opens.take(at, limits_.friend_opens)) {
      return std::unexpected(RelayRefusal::too_fast);
    }
    ++friend_.open;
  }
  ++open_;
  return Pass(shared_from_this(), account);
}

void RelayGate::give_back(std::optional<std::uint32_t> account) {
  std::lock_guard lock(mutex_);
  --open_;
  if (!account) {
    --anonymous_open_;
    return;
  }
  const auto found = friends_.find(*account);
  if (found != friends_.end()) --found->second.open;
}

void RelayGate::sweep(clock::Instant at) {
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires <= at; });
  for (auto it = friends_.begin(); it != friends_.end();) {
    Friend& friend_ = it->second;
    std::erase_if(friend_.tickets, [&](const std::string& t) { return !tickets_.contains(t); });
    const bool idle = friend_.tickets.empty() && friend_.open == 0 && friend_.opens.whole(at);
    it = idle ? friends_.erase(it) : std::next(it);
  }
  sweep_at_ = std::max<std::size_t>(1024, 2 * tickets_.size());
}

std::size_t RelayGate::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t RelayGate::tickets() const {
  std::lock_guard lock(mutex_);
  return tickets_.size();
}

}  // namespace hollimar::share
