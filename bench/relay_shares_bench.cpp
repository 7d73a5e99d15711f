// What counting a relayed message against its sender's share costs the engine, per outbox entry,
// for a session hearing 1, 48 or 255 senders, with time moving on so that a window turns (and
// its senders are walked) every 2,880 entries: 48 riders at 60 messages a second. The baseline
// is what each relayed entry already costs before it: the copy of a 1,012-byte body that the
// world makes for every recipient. The summary prints the ratio to it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <vector>

#include "server/net/relay_shares.hpp"

namespace {

using namespace hollimar;
using engine::Instant;
using engine::RelayShares;
using engine::SessionId;

constexpr std::size_t BODY = 1012;  // an actor sync with a 1,000-byte path
constexpr std::int64_t PER_SECOND = 48 * 60;

void BM_copy_body(benchmark::State& state) {
  const std::vector<std::uint8_t> body(BODY, 7);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy = body;
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_copy_body);

void BM_offer(benchmark::State& state) {
  const auto senders = static_cast<SessionId>(state.range(0));
  RelayShares shares;
  Instant now{std::chrono::hours(1)};
  const auto step = std::chrono::nanoseconds(1'000'000'000 / PER_SECOND);
  SessionId next = 0;
  std::int64_t over = 0;
  for (auto _ : state) {
    over += shares.offer_over_share(next + 1, BODY, now);
    next = next + 1 == senders ? 0 : next + 1;
    now += step;
  }
  benchmark::DoNotOptimize(over);
}
BENCHMARK(BM_offer)->Arg(1)->Arg(48)->Arg(255);

// Prints each benchmark's nanoseconds an entry and its ratio to the body's copy.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double base = ns_["BM_copy_body"];
    std::cout << "\nper relayed entry, against the copy of its body ("
              << fmt::format("{:.1f}", base) << " ns):\n";
    for (const auto& [name, ns] : ns_) {
      if (name == "BM_copy_body") continue;
      std::cout << fmt::format("  {:<14} {:6.1f} ns  {:.2f}x\n", name, ns,
                               base > 0 ? ns / base : 0);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
