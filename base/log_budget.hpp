// What remote parties may write to the log. Every record made on behalf of a peer (one host,
// one rider's account) takes its bytes from that party's budget, a byte bucket that refills at
// a steady rate (base/rate.hpp); what all parties without an account write together (hosts, and the
// records peers cause that name no party) also takes its bytes from one budget for the whole
// stable, so no number of addresses adds up to more. Records past a budget are left out and
// counted, and the count lines are paid for like records, so no peer can grow the log by more than
// the refills however it floods, while honest play, below them, has every record written whole.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/host_key.hpp"
#include "base/rate.hpp"

namespace hollimar::log {

// Who a record is written for. An address party is a host (base/host_key.hpp: an IPv4
// address, an IPv6 /64, or a loopback address with its port), a rider party one account's user
// name: its sessions once logged in, its launcher token and its joins. Parties are told apart
// by their bytes, so two of them never share a bucket.
class Party {
 public:
  enum class Kind : std::uint8_t { nobody, address, rider };

  Party() = default;  // nobody: the stable's own record, or a peer's that names no party
  static Party address(const hosts::HostKey& host);
  static Party rider(std::string_view user_name);

  Kind kind() const { return kind_; }
  // How the count line names it: `address 1.2.3.4`, `address 127.0.0.1:5000`, `rider "name"`.
  std::string label() const;

  friend auto operator<=>(const Party&, const Party&) = default;

 private:
  // A party's bytes, kept whole up to this many; a longer name (which the account rules never
  // make) keeps its first half and the SHA-256 of the whole, so it still has a bucket of its
  // own.
  static constexpr std::size_t KEPT = 64;
  static constexpr std::uint8_t DIGESTED = 0xFF;  // size_ of a name kept so
  static constexpr std::size_t DIGESTED_HEAD = KEPT / 2;
  Kind kind_ = Kind::nobody;
  std::uint8_t size_ = 0;
  std::array<std::uint8_t, KEPT> bytes_{};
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
// eighth. A forgotten party starts again with a full bucket; the guests' budget, one for the
// whole stable, bounds what that gives the parties without an account.
class Budgets {
 public:
  // Rates in bytes: `at_once` is the burst, the bucket's size and what a new party starts with.
  struct Settings {
    // A host writes a session's start (about 230 bytes: the record and its event), refused
    // logins and the like.
    rate::Rate address{.per_second = 1024, .at_once = 24 * 1024};
    // A rider its sign-in, login and spawn (1 KiB; and 26 KiB more introducing it to 248
    // riders when it spawns into a world of 249), chat, races, quests, actions. The most honest
    // play writes 1.35 KB a second (a 300-character chat line a second, an actor sync five
    // times), 2.25 KB with a chat line of four-byte characters; a rider's flood with its host's
    // stays under 100 KB in 10 s (24 + 10 and 32 + 30 KiB).
    rate::Rate rider{.per_second = 3 * 1024, .at_once = 32 * 1024};
    // Every party without an account together, and the peers' records that name no party
    // (the limited kinds' records outside a party, every count line). 249 local clients
    // starting at once write 57 KiB of session starts in 2 s; the refill lets a client's start
    // in between the rounds of a relay flood, a quarter of a second apart.
    rate::Rate guests{.per_second = 4 * 1024, .at_once = 56 * 1024};
    std::size_t parties = 4096;
    // How often a party's count of records left out is told at most.
    std::chrono::milliseconds window{1000};
  };
  // A count of records left out, to be written as a record of its own: of one party, or (a
  // party of nobody) of what the guests' budget left out.
  struct LeftOut {
    Party party;
    std::uint64_t records = 0;
  };

  // On the steady clock, or on `clock` (tests).
  explicit Budgets(Settings settings, std::shared_ptr<const clock::Clock> clock = nullptr);
  Budgets(const Budgets&) = delete;
  Budgets& operator=(const Budgets&) = delete;

  // The process's budgets, which every log target charges.
  static Budgets& process();

  // Whether a record of `party` may be written: its bucket holds a byte at least, and for a
  // party without an account (nobody too: a peer's record naming no party) so does the guests'
  // bucket. A refusal is counted for the count line of the party (or of the guests, when only
  // theirs was spent) when `count` (a limited kind counts its own refusals).
  bool admit(const Party& party, bool count);
  // Takes a written record's bytes from the buckets `admit` asked, which may so go below zero
  // by less than one record.
  void charge(const Party& party, std::uint64_t bytes);
  // Takes a count line's bytes from the buckets of the party it is about (the guests' alone
  // for nobody): a count is told even when they are spent, so they may go below zero, down to
  // minus their burst at most.
  void charge_count(const Party& party, std::uint64_t bytes);
  // The counts whose window has ended (every count when `all`), taken: the caller writes them.
  // Cheap while none is due.
  std::vector<LeftOut> take_due(bool all = false);
  // A count whose line could not be written: it is told with the party's next.
  void fold_back(const LeftOut& count);
  // Forgets every party, counts included: a fresh start for tests.
  void forget_all();
  // The same, with other rates and clock (none: the steady clock) from now on (tests).
  void reset(Settings settings, std::shared_ptr<const clock::Clock> clock = nullptr);
  std::size_t size() const;

 private:
  struct Bucket {
    rate::Allowance bytes;  // whole: the party's `at_once`
    std::uint64_t left_out = 0;
    clock::Instant report_due{};  // when left_out > 0
  };
  // Under the lock, which guards the clock too.
  clock::Instant now() const;
  const rate::Rate& rate_of(const Party& party) const;
  Bucket& entry(const Party& party, clock::Instant t);
  void make_room(clock::Instant t);
  // Takes `bytes` from the buckets a record of `party` is paid from; `floored`: down to minus
  // each one's burst at most.
  void spend(const Party& party, std::uint64_t bytes, bool floored);
  // Adds `records` to the bucket's count of records left out, due a window after the first.
  void count_in(Bucket& b, clock::Instant t, std::uint64_t records = 1);
  void note_due(clock::Instant due);

  mutable std::mutex mutex_;
  std::shared_ptr<const clock::Clock> clock_;  // none: the steady clock
  Settings settings_;
  std::map<Party, Bucket> entries_;
  Bucket guests_;
  std::vector<LeftOut> forgotten_;  // counts of parties forgotten before they were told
  // The earliest report due, as ticks of the clock; the largest value while none is.
  std::atomic<std::int64_t> next_due_;
};

// Writes every count of records left out that the process's budgets still hold, due or not:
// before the program ends. One line for each party up to ten, then one that sums the rest.
void tell_budget_counts();

}  // namespace hollimar::log
