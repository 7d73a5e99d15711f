#include "base/log_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text.hpp"

namespace hollimar::log {

namespace {

constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

std::uint64_t hash_of(Party::Kind kind, std::string_view bytes) {
  std::uint64_t h = FNV_OFFSET;
  h = (h ^ static_cast<std::uint8_t>(kind)) * FNV_PRIME;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * FNV_PRIME;
  return h;
}

constexpr std::int64_t NONE_DUE = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks(clock::Instant t) { return t.time_since_epoch().count(); }

thread_local const Party* acting_for = nullptr;

}  // namespace

Party Party::address(std::span<const std::uint8_t> bytes) {
  Party p;
  p.kind_ = Kind::address;
  p.size_ = static_cast<std::uint8_t>(std::min(bytes.size(), std::size_t{16}));
  std::memcpy(p.text_.data(), bytes.data(), p.size_);
  p.key_ = hash_of(p.kind_, std::string_view(p.text_.data(), p.size_));
  return p;
}

Party Party::rider(std::string_view user_name) {
  Party p;
  p.kind_ = Kind::rider;
  p.size_ = static_cast<std::uint8_t>(std::min(user_name.size(), KEPT));
  std::memcpy(p.text_.data(), user_name.data(), p.size_);
  p.key_ = hash_of(p.kind_, user_name);
  return p;
}

std::string Party::label() const {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(text_[i] & 0xFF); };
  switch (kind_) {
    case Kind::address:
      if (size_ == 4) return fmt::format("address {}.{}.{}.{}", byte(0), byte(1), byte(2), byte(3));
      if (size_ == 8) {
        const auto group = [&](std::size_t i) { return (byte(i) << 8) | byte(i + 1); };
        return fmt::format("address {:x}:{:x}:{:x}:{:x}::/64", group(0), group(2), group(4),
                           group(6));
      }
      return "address";
    case Kind::rider:
      return "rider " + text::quote(std::string_view(text_.data(), size_));
    case Kind::nobody:
      break;
  }
  return "nobody";
}

ActingFor::ActingFor(const Party& party) : party_(party), previous_(acting_for) {
  acting_for = party_.kind() == Party::Kind::nobody ? nullptr : &party_;
}

ActingFor::~ActingFor() { acting_for = previous_; }

const Party* ActingFor::current() { return acting_for; }

Budgets::Budgets(Settings settings, std::shared_ptr<const clock::Clock> clock)
    : settings_(settings), clock_(std::move(clock)), next_due_(NONE_DUE) {}

clock::Instant Budgets::now() const {
  return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

const Budgets::Allowance& Budgets::allowance(const Party& party) const {
  return party.kind() == Party::Kind::rider ? settings_.rider : settings_.address;
}

double Budgets::level(const Entry& e, clock::Instant t) const {
  const Allowance& a = allowance(e.party);
  const double seconds = t > e.at ? std::chrono::duration<double>(t - e.at).count() : 0.0;
  return std::min(static_cast<double>(a.burst),
                  e.bytes + seconds * static_cast<double>(a.per_second));
}

Budgets::Entry& Budgets::entry(const Party& party, clock::Instant t) {
  auto it = entries_.find(party.key());
  if (it != entries_.end()) {
    Entry& e = it->second;
    e.bytes = level(e, t);
    e.at = t;
    return e;
  }
  if (entries_.size() >= settings_.parties) make_room(t);
  Entry& e = entries_[party.key()];
  e.party = party;
  e.bytes = static_cast<double>(allowance(party).burst);
  e.at = t;
  return e;
}

void Budgets::make_room(clock::Instant t) {
  // A full bucket is what a forgotten party starts with again: forgetting it costs nothing.
  std::vector<std::pair<double, std::uint64_t>> levels;
  levels.reserve(entries_.size());
  std::size_t forgotten = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const double l = level(it->second, t);
    if (l >= static_cast<double>(allowance(it->second.party).burst) && it->second.left_out == 0) {
      it = entries_.erase(it);
      ++forgotten;
    } else {
      levels.emplace_back(
          l / static_cast<double>(std::max<std::uint64_t>(allowance(it->second.party).burst, 1)),
          it->first);
      ++it;
    }
  }
  if (forgotten != 0) return;
  // Else the fullest eighth, their counts kept to be told.
  const std::size_t n = std::max<std::size_t>(levels.size() / 8, 1);
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(n - 1),
                   levels.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < n && i < levels.size(); ++i) {
    const auto it = entries_.find(levels[i].second);
    if (it->second.left_out != 0) {
      forgotten_.push_back({it->second.party.label(), it->second.left_out});
      next_due_.store(ticks(t), std::memory_order_relaxed);
    }
    entries_.erase(it);
  }
}

void Budgets::note_due(clock::Instant due) {
  if (ticks(due) < next_due_.load(std::memory_order_relaxed)) {
    next_due_.store(ticks(due), std::memory_order_relaxed);
  }
}

bool Budgets::admit(const Party& party, bool count) {
  const clock::Instant t = now();
  std::lock_guard lock(mutex_);
  Entry& e = entry(party, t);
  if (e.bytes >= 1.0) return true;
  if (count) {
    if (e.left_out++ == 0) {
      e.report_due = t + settings_.window;
      note_due(e.report_due);
    }
  }
  return false;
}

void Budgets::charge(const Party& party, std::uint64_t bytes) {
  const clock::Instant t = now();
  std::lock_guard lock(mutex_);
  entry(party, t).bytes -= static_cast<double>(bytes);
}

std::vector<Budgets::LeftOut> Budgets::take_due(bool all) {
  std::vector<LeftOut> due;
  if (!all && next_due_.load(std::memory_order_relaxed) == NONE_DUE) return due;
  const clock::Instant t = now();
  if (!all && ticks(t) < next_due_.load(std::memory_order_relaxed)) return due;
  std::lock_guard lock(mutex_);
  due.swap(forgotten_);
  std::int64_t next = NONE_DUE;
  for (auto& [key, e] : entries_) {
    if (e.left_out == 0) continue;
    if (all || e.report_due <= t) {
      due.push_back({e.party.label(), e.left_out});
      e.left_out = 0;
    } else {
      next = std::min(next, ticks(e.report_due));
    }
  }
  next_due_.store(next, std::memory_order_relaxed);
  return due;
}

void Budgets::forget_all() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  forgotten_.clear();
  next_due_.store(NONE_DUE, std::memory_order_relaxed);
}

std::size_t Budgets::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace hollimar::log
