/*
 * Keeps byte buckets per party and decides from them whether a record may be written. The path of
 * a record is `admit`, which only looks at the balance, then `charge` with the line's size once it
 * is written; a refusal becomes a count that `take_due` hands out later and `fold_back` returns if
 * its line was not taken. The table, the guests' bucket, the settings and the clock share one
 * mutex, and the private helpers expect it to be held. The current party is separate state, kept
 * per thread and set by nested scopes.
 */
#include "base/log_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace hollimar::log {

namespace {

// Larger than any real due time, so the first count noted always replaces it.
constexpr std::int64_t NONE_DUE = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks(clock::Instant t) { return t.time_since_epoch().count(); }

thread_local const Party* acting_for = nullptr;

}  // namespace

// The bytes past `size_` stay zero, which matters because the defaulted comparison covers the
// whole array.
Party Party::address(const hosts::HostKey& host) {
  Party p;
  p.kind_ = Kind::address;
  const auto bytes = host.bytes();
  p.size_ = static_cast<std::uint8_t>(bytes.size());
  std::ranges::copy(bytes, p.bytes_.begin());
  return p;
}

// A name of 64 bytes is kept as it stands; one of 65 becomes its first 32 bytes followed by the
// 32-byte digest. Since a whole name has a size of at most 64, the size 0xFF keeps the two forms
// from ever comparing equal.
Party Party::rider(std::string_view user_name) {
  Party p;
  p.kind_ = Kind::rider;
  if (user_name.size() <= KEPT) {
    p.size_ = static_cast<std::uint8_t>(user_name.size());
    std::memcpy(p.bytes_.data(), user_name.data(), user_name.size());
    return p;
  }
  static_assert(DIGESTED_HEAD + std::tuple_size_v<digest::Sha256> == KEPT);
  p.size_ = DIGESTED;
  std::memcpy(p.bytes_.data(), user_name.data(), DIGESTED_HEAD);
  const digest::Sha256 whole = digest::sha256(user_name);
  std::ranges::copy(whole, p.bytes_.begin() + DIGESTED_HEAD);
  return p;
}

std::string Party::label() const {
  switch (kind_) {
    case Kind::address: {
      const auto host = hosts::HostKey::from_bytes(std::span(bytes_).first(size_));
      return host ? "address " + host->text() : std::string("address");
    }
    case Kind::rider: {
      const auto* text = reinterpret_cast<const char*>(bytes_.data());
      // Only the readable head is shown, as the bytes after it are a digest and not text.
      if (size_ == DIGESTED) {
        return "rider " + text::quote(std::string(text, DIGESTED_HEAD) + "...");
      }
      return "rider " + text::quote(std::string_view(text, size_));
    }
    case Kind::nobody:
      break;
  }
  return "parties without an account";
}

// The thread's pointer refers to this object's own copy, so the caller's party may end first.
// Scopes must end in the reverse order of their start, on the thread that made them. A scope of
// nobody hides the outer party rather than inheriting it.
ActingFor::ActingFor(const Party& party) : party_(party), previous_(acting_for) {
  acting_for = party_.kind() == Party::Kind::nobody ? nullptr : &party_;
}

ActingFor::~ActingFor() { acting_for = previous_; }

const Party* ActingFor::current() { return acting_for; }

Budgets::Budgets(Settings settings, std::shared_ptr<const clock::Clock> clock)
    : clock_(std::move(clock)), settings_(settings), next_due_(NONE_DUE) {}

clock::Instant Budgets::now() const {
  return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

const rate::Rate& Budgets::rate_of(const Party& party) const {
  switch (party.kind()) {
    case Party::Kind::rider:
      return settings_.rider;
    case Party::Kind::address:
      return settings_.address;
    case Party::Kind::nobody:
      break;
  }
  return settings_.guests;
}

Budgets::Bucket& Budgets::entry(const Party& party, clock::Instant t) {
  auto it = entries_.find(party);
  if (it != entries_.end()) return it->second;
  // Room is made before the insertion, so the new party can't be among those evicted.
  if (entries_.size() >= settings_.parties) make_room(t);
  return entries_[party];  // whole
}

void Budgets::make_room(clock::Instant t) {
  // A whole bucket is what a forgotten party starts with again: forgetting it costs nothing.
  std::vector<std::pair<double, const Party*>> owing;
  owing.reserve(entries_.size());
  std::size_t forgotten = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const rate::Allowance& bytes = it->second.bytes;
    if (bytes.whole(t) && it->second.left_out == 0) {
      it = entries_.erase(it);
      ++forgotten;
    } else {
      // What it owes as a share of its burst, so parties of each kind compare alike.
      const std::chrono::duration<double> owed = std::max(bytes.whole_at(), t) - t;
      // The floor of one nanosecond keeps the division below defined for a depth of zero. A rider
      // owing 8 KiB of 32 compares as 0.25 and a host owing 12 KiB of 24 as 0.5, so the rider is
      // forgotten first.
      const std::chrono::duration<double> depth = std::max<std::chrono::nanoseconds>(
          rate_of(it->first).depth(), std::chrono::nanoseconds(1));
      owing.emplace_back(owed / depth, &it->first);
      ++it;
    }
  }
  if (forgotten != 0) return;
  // Else the fullest eighth, those owing least, their counts kept to be told.
  const std::size_t n = std::max<std::size_t>(owing.size() / 8, 1);
  // Only the split matters, not the order within it: with 4096 parties the 512 owing least end up
  // in front.
  std::nth_element(owing.begin(), owing.begin() + static_cast<std::ptrdiff_t>(n - 1), owing.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n && i < owing.size(); ++i) {
    // The stored key pointers remain valid through the loop because erasing from a map leaves its
    // other nodes in place.
    const auto it = entries_.find(*owing[i].second);
    if (it->second.left_out != 0) {
      forgotten_.push_back({it->first, it->second.left_out});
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

// The first refusal sets the deadline and later ones leave it alone, so a steady flood can't
// postpone its own report: with a window of 1000 ms, refusals at 5.0 s and 5.9 s are both due at
// 6.0 s.
void Budgets::count_in(Bucket& b, clock::Instant t, std::uint64_t records) {
  if (b.left_out == 0) {
    b.report_due = t + settings_.window;
    note_due(b.report_due);
  }
  b.left_out += records;
}

bool Budgets::admit(const Party& party, bool count) {
  std::lock_guard lock(mutex_);
  const clock::Instant t = now();
  if (party.kind() != Party::Kind::nobody) {
    Bucket& own = entry(party, t);
    // A host's own bucket is asked before the guests', so each refusal is counted in one place
    // only.
    if (!own.bytes.holds(t, rate_of(party))) {
      if (count) count_in(own, t);
      return false;
    }
    if (party.kind() == Party::Kind::rider) return true;
  }
  if (guests_.bytes.holds(t, settings_.guests)) return true;
  if (count) count_in(guests_, t);
  return false;
}

void Budgets::charge(const Party& party, std::uint64_t bytes) { spend(party, bytes, false); }

void Budgets::charge_count(const Party& party, std::uint64_t bytes) { spend(party, bytes, true); }

void Budgets::spend(const Party& party, std::uint64_t bytes, bool floored) {
  std::lock_guard lock(mutex_);
  const clock::Instant t = now();
  const auto take = [&](Bucket& bucket, const rate::Rate& rate) {
    // Minus its burst is owing twice its burst.
    if (floored) {
      // For a rider's burst of 32 KiB the debt stops at 64 KiB, a balance of minus 32 KiB.
      bucket.bytes.spend(t, rate, bytes, 2 * rate.at_once);
    } else {
      bucket.bytes.spend(t, rate, bytes);
    }
  };
  if (party.kind() != Party::Kind::nobody) {
    take(entry(party, t), rate_of(party));
    if (party.kind() == Party::Kind::rider) return;
  }
  take(guests_, settings_.guests);
}

std::vector<Budgets::LeftOut> Budgets::take_due(bool all) {
  std::vector<LeftOut> due;
  // Read without the lock to stay cheap; a count being added at this moment may be missed here and
  // is found by a later call.
  if (!all && next_due_.load(std::memory_order_relaxed) == NONE_DUE) return due;
  std::lock_guard lock(mutex_);
  const clock::Instant t = now();
  if (!all && ticks(t) < next_due_.load(std::memory_order_relaxed)) return due;
  // These counts have no due time of their own, so they all leave with whichever count comes due
  // first.
  due.swap(forgotten_);
  std::int64_t next = NONE_DUE;
  const auto take = [&](const Party& party, Bucket& b) {
    if (b.left_out == 0) return;
    if (all || b.report_due <= t) {
      due.push_back({party, b.left_out});
      b.left_out = 0;
    } else {
      next = std::min(next, ticks(b.report_due));
    }
  };
  for (auto& [party, b] : entries_) take(party, b);
  take(Party{}, guests_);
  // Recomputed from what remains, since `note_due` can only move the time earlier.
  next_due_.store(next, std::memory_order_relaxed);
  return due;
}

void Budgets::fold_back(const LeftOut& count) {
  if (count.records == 0) return;
  std::lock_guard lock(mutex_);
  const clock::Instant t = now();
  Bucket* b = &guests_;
  if (count.party.kind() != Party::Kind::nobody) {
    // Looked up without `entry`, so that returning a count neither creates a party nor evicts
    // another.
    const auto it = entries_.find(count.party);
    if (it == entries_.end()) {
      // Forgotten meanwhile: told with the next counts that come due.
      forgotten_.push_back(count);
      note_due(t + settings_.window);
      return;
    }
    b = &it->second;
  }
  count_in(*b, t, count.records);
}

void Budgets::forget_all() {
  std::shared_ptr<const clock::Clock> same_clock;
  Settings same;
  {
    // The copies are made in a scope of their own because `reset` takes the same non-recursive
    // mutex and would deadlock under it.
    std::lock_guard lock(mutex_);
    same = settings_;
    same_clock = clock_;
  }
  reset(same, std::move(same_clock));
}

void Budgets::reset(Settings settings, std::shared_ptr<const clock::Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  settings_ = settings;
  entries_.clear();
  forgotten_.clear();
  guests_ = Bucket{};
  next_due_.store(NONE_DUE, std::memory_order_relaxed);
}

std::size_t Budgets::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace hollimar::log
