// What one remote party may write to the log: every record made on behalf of a peer (one
// address, one rider's account) takes its bytes from that party's budget, a byte bucket that
// refills at a steady rate. Records past the budget are left out and counted, so no peer can
// grow the log by more than its refill however it floods, while honest play, far below the
// refill, has every record written whole.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"

namespace hollimar::log {

// Who a record is written for. An address party is an IPv4 address or an IPv6 /64 (what one
// peer can hold), a rider party one account's user name: its sessions, its launcher token and
// its joins.
class Party {
 public:
  enum class Kind : std::uint8_t { nobody, address, rider };

  Party() = default;  // nobody: the record is the stable's own
  // `bytes`: the four bytes of an IPv4 address or the first eight of an IPv6 one.
  static Party address(std::span<const std::uint8_t> bytes);
  static Party rider(std::string_view user_name);

  Kind kind() const { return kind_; }
  std::uint64_t key() const { return key_; }
  // How the count line names it: `address 1.2.3.4`, `address 2001:db8::/64`, `rider "name"`.
  std::string label() const;

 private:
  // A rider's name is kept up to this many bytes, for the label; the key is of the whole name.
  static constexpr std::size_t KEPT = 64;
  Kind kind_ = Kind::nobody;
  std::uint64_t key_ = 0;
  std::uint8_t size_ = 0;
  std::array<char, KEPT> text_{};
};

// Sets the party that the records made on this thread are written for, until it ends (the
// party before it then again). Only around code that does not suspend: a coroutine that waits
// inside it would lend the party to whatever runs on the thread meanwhile.
class ActingFor {
 public:
  explicit ActingFor(const Party& party);
  ~ActingFor();
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;

  // The party of the innermost scope; none outside every scope or in a scope of nobody.
  static const Party* current();

 private:
  Party party_;
  const Party* previous_;
};

// The budgets of the parties met lately, at most `parties` of them: when a new one comes to a
// full table, those whose buckets are full are forgotten (they lose nothing), else the fullest
// eighth. A forgotten party starts again with a full bucket.
class Budgets {
 public:
  struct Allowance {
    std::uint64_t burst = 0;       // bytes: the bucket's size, and how a new party starts
    std::uint64_t per_second = 0;  // bytes: the refill
  };
  struct Settings {
    // An address writes a session's start (about 250 bytes: the record and its event), refused
    // logins and the like; a rider its sign-in (about 3 KiB), chat, races, quests, actions.
    Allowance address{24 * 1024, 1024};
    Allowance rider{24 * 1024, 2 * 1024};
    std::size_t parties = 4096;
    // How often a party's count of records left out is told at most.
    std::chrono::milliseconds window{1000};
  };
  // A count of records left out, to be written as a record of its own.
  struct LeftOut {
    std::string party;  // the label
    std::uint64_t records = 0;
  };

  // On the steady clock, or on `clock` (tests).
  explicit Budgets(Settings settings, std::shared_ptr<const clock::Clock> clock = nullptr);
  Budgets(const Budgets&) = delete;
  Budgets& operator=(const Budgets&) = delete;

  // The process's budgets, which every log target charges.
  static Budgets& process();

  // Whether a record of `party` may be written: its bucket holds a byte at least. A refusal is
  // counted for the party's count line when `count` (a limited kind counts its own refusals).
  bool admit(const Party& party, bool count);
  // Takes a written record's bytes from the party's bucket, which may so go below zero by
  // less than one record.
  void charge(const Party& party, std::uint64_t bytes);
  // The counts whose window has ended (every count when `all`), taken: the caller writes them.
  // Cheap while none is due.
  std::vector<LeftOut> take_due(bool all = false);
  // Forgets every party, counts included: a fresh start for tests.
  void forget_all();
  std::size_t size() const;

 private:
  struct Entry {
    Party party;
    double bytes = 0;  // what the bucket held at `at`
    clock::Instant at{};
    std::uint64_t left_out = 0;
    clock::Instant report_due{};  // when left_out > 0
  };
  clock::Instant now() const;
  const Allowance& allowance(const Party& party) const;
  double level(const Entry& e, clock::Instant t) const;
  Entry& entry(const Party& party, clock::Instant t);
  void make_room(clock::Instant t);
  void note_due(clock::Instant due);

  const Settings settings_;
  const std::shared_ptr<const clock::Clock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::vector<LeftOut> forgotten_;  // counts of parties forgotten before they were told
  // The earliest report due, as ticks of the clock; the largest value while none is.
  std::atomic<std::int64_t> next_due_;
};

// Writes every count of records left out that the process's budgets still hold, due or not:
// before the program ends.
void tell_budget_counts();

}  // namespace hollimar::log
