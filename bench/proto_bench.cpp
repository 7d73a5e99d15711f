// Hot paths of the game protocol: sealing and opening datagrams, the entity-state and
// player-record codecs, and every decoder of the library on its representative body. Each is
// paired with a plain copy of the same number of bytes, measured in the same run, and the
// summary prints the ratio to that baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/decoders.hpp"
#include "proto/messages.hpp"

namespace {

using namespace hollimar;
using Bytes = std::vector<std::uint8_t>;

// Fills a buffer with a fixed pattern, the same on each run so that timings compare: index 1 gives
// 48, index 7 gives 270, which the cast wraps to 14. n must be at least 1, because the first byte
// is then overwritten with a flag.
Bytes sample_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  b[0] = messages::FLAG_SEQUENCED;
  return b;
}

// The key is built on the first call and shared from then on, so sealing and opening use the same
// key and its setup is not repeated in each iteration.
const crypto::SessionKey& bench_key() {
  static const crypto::SessionKey key(crypto::DEFAULT_HANDSHAKE_KEY);
  return key;
}

// The encoded length of this state becomes STATE_SIZE, so filling in more or fewer fields here
// also moves the copy baseline that both entity-state benchmarks are measured against.
messages::EntityState sample_state() {
  messages::EntityState s;
  s.flags = 0x01;
  s.motion = 3;
  s.motion_pose = messages::Pose{{10.5f, 2.0f, -30.25f}, {0.0f, 0.38f, 0.0f, 0.92f}};
  s.mode = 1;
  s.pose = messages::Pose{{-152.054f, 25.939f, -417.942f}, {0.0f, 0.38f, 0.0f, 0.92f}};
  s.scalar = 4.5f;
  s.unit_value = -0.25f;
  return s;
}

// A record with its optional own part filled in, so that encoding walks the lists as well as the
// fixed fields. Its encoded length becomes PLAYER_SIZE.
messages::PlayerRecord sample_player() {
  messages::PlayerRecord p;
  p.entity_id = 3;
  p.subscription = 1;
  p.character_id = 42;
  p.first_name = "Annika";
  p.last_name = "Lindqvist";
  p.xp = 12345;
  p.level = 7;
  p.look = {"face_02", "hair_11", "eyes_03", "top_21", "pants_04", "boots_02", "gloves_01", "", ""};
  p.horse.shape = 1;
  p.horse.id = 1001;
  p.horse.name = "Storm";
  p.horse.look = {"body_07", "hair_03", "saddle_11", "blanket_2", "reins_4", "", "",
                  "",        "",        "",          "",          "",        ""};
  messages::PlayerOwnPart own;
  own.original_horse_name = "Storm";
  // The first value of the items runs from 100 to 139 and the third from 0 to 39, so the entries
  // differ from one another.
  for (std::uint16_t i = 0; i < 40; ++i)
    own.items.push_back({static_cast<std::uint16_t>(100 + i), 1, static_cast<std::uint8_t>(i), 1});
  for (std::uint16_t i = 0; i < 30; ++i) own.quests.push_back({i, 5, 0, 0});
  for (std::uint16_t i = 0; i < 20; ++i) own.locations.push_back({i, 1, 7});
  own.factions = {{1, 1200, 1}, {2, 40, 0}};
  p.own = std::move(own);
  return p;
}

// Baseline: copy the same number of bytes into a fresh vector.
void BM_copy(benchmark::State& state) {
  const Bytes src = sample_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Allocated inside the loop on purpose: the baseline then includes the allocation and zero
    // fill of a new buffer, not the memcpy alone.
    Bytes dst(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    // Nothing reads the copy, so without this and the clobber below the compiler could drop the
    // work being timed.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_seal(benchmark::State& state) {
  const Bytes plain = sample_bytes(static_cast<std::size_t>(state.range(0)));
  std::uint8_t r = 0;
  for (auto _ : state) {
    // The counter wraps from 255 back to 0, so a long run spreads over all 256 values of this
    // argument instead of timing a single one.
    auto sealed = crypto::encrypt(plain, bench_key(), r++);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_open(benchmark::State& state) {
  // Sealed once, before the timed loop, with a fixed last argument, so each iteration opens
  // identical input and no sealing time is counted.
  const Bytes sealed =
      crypto::encrypt(sample_bytes(static_cast<std::size_t>(state.range(0))), bench_key(), 0x5A);
  for (auto _ : state) {
    auto plain = crypto::decrypt(sealed, bench_key());
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Serves both as the input of the decode benchmark and, through its length, as the source of
// STATE_SIZE.
Bytes encoded_state() {
  Bytes out;
  messages::encode_entity_state(sample_state(), out);
  return out;
}

void BM_entity_state_encode(benchmark::State& state) {
  const auto s = sample_state();
  for (auto _ : state) {
    // A new vector for each iteration makes the encoder pay for growing its output, as a first
    // write would; a reused one would keep its capacity.
    Bytes out;
    messages::encode_entity_state(s, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_entity_state_decode(benchmark::State& state) {
  const Bytes body = encoded_state();
  for (auto _ : state) {
    // Reading moves the reader forward, so each iteration needs a new one to start at the first
    // byte again.
    stream::Reader r(body);
    auto s = messages::decode_entity_state(r);
    benchmark::DoNotOptimize(s);
  }
}

void BM_player_record_encode(benchmark::State& state) {
  const auto p = sample_player();
  for (auto _ : state) {
    auto body = messages::encode(p);
    benchmark::DoNotOptimize(body.data());
  }
}

// These sizes are computed during static initialization, in order of definition, so they must stay
// above the set and the registrations that use them.
const std::int64_t STATE_SIZE = static_cast<std::int64_t>(encoded_state().size());
const std::int64_t PLAYER_SIZE =
    static_cast<std::int64_t>(messages::encode(sample_player()).size());

// Keep this equal to the arguments BM_copy is registered with below: register_decoders adds a
// baseline only for sizes that are not in here.
const std::set<std::int64_t> STATIC_COPY_SIZES = {64, 1024, STATE_SIZE, PLAYER_SIZE};

// The library names each of these after its argument, as in BM_copy/64, and print_ratios looks the
// times up by exactly those names.
BENCHMARK(BM_copy)->Arg(64)->Arg(1024)->Arg(STATE_SIZE)->Arg(PLAYER_SIZE);
BENCHMARK(BM_seal)->Arg(64)->Arg(1024);
BENCHMARK(BM_open)->Arg(64)->Arg(1024);
BENCHMARK(BM_entity_state_encode);
BENCHMARK(BM_entity_state_decode);
BENCHMARK(BM_player_record_encode);

// Every decoder of the list on its sample body; the name is "BM_decode/" and the decoder's
// name with spaces as underscores.
std::string decode_benchmark_name(std::string_view decoder) {
  std::string name = "BM_decode/";
  // A decoder called "actor sync" would be listed as BM_decode/actor_sync.
  for (char c : decoder) name += c == ' ' ? '_' : c;
  return name;
}

void BM_decode(benchmark::State& state, const messages::DecoderEntry* decoder) {
  // The sample is built outside the loop, so only decoding is timed.
  const Bytes body = decoder->sample();
  for (auto _ : state) {
    auto outcome = decoder->decode(body);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Registers one benchmark per decoder and the copy baselines of their body sizes; returns the
// (benchmark, baseline) pairs for the summary.
std::vector<std::pair<std::string, std::string>> register_decoders() {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::int64_t> copy_sizes = STATIC_COPY_SIZES;
  for (const auto& d : messages::decoders()) {
    const std::string name = decode_benchmark_name(d.name);
    // The address is kept until the benchmarks run, so the decoder list must outlive this
    // function.
    benchmark::RegisterBenchmark(name.c_str(), BM_decode, &d);
    const auto size = static_cast<std::int64_t>(d.sample().size());
    // The insert succeeds only for a new size. Two decoders with 20-byte samples share one
    // BM_copy/20, and a 1,024-byte sample uses the baseline registered above.
    if (copy_sizes.insert(size).second) benchmark::RegisterBenchmark("BM_copy", BM_copy)->Arg(size);
    pairs.emplace_back(name, fmt::format("BM_copy/{}", size));
  }
  return pairs;
}

// Collects the mean real time per benchmark name while the console reporter prints as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows, such as the mean or deviation over repetitions, are left out, so they
      // cannot replace a measured time.
      if (run.run_type == Run::RT_Iteration)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Call this after the run, when times_ has been filled. The times are labelled ns, which holds
  // while the benchmarks keep the library's default time unit.
  void print_ratios(const std::vector<std::pair<std::string, std::string>>& decoder_pairs) const {
    const std::string state = fmt::format("BM_copy/{}", STATE_SIZE);
    const std::string player = fmt::format("BM_copy/{}", PLAYER_SIZE);
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"BM_seal/64", "BM_copy/64"},        {"BM_seal/1024", "BM_copy/1024"},
        {"BM_open/64", "BM_copy/64"},        {"BM_open/1024", "BM_copy/1024"},
        {"BM_entity_state_encode", state},   {"BM_entity_state_decode", state},
        {"BM_player_record_encode", player},
    };
    pairs.insert(pairs.end(), decoder_pairs.begin(), decoder_pairs.end());
    std::cout << "\nRatio to a plain copy of the same bytes (same run):\n";
    for (const auto& [name, base] : pairs) {
      const auto a = times_.find(name);
      const auto b = times_.find(base);
      // A command-line filter can leave out either half of a pair, which is then skipped; the last
      // test prevents a division by zero. A decode of 50 ns against a copy of 10 ns prints 5.0x.
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      std::cout << fmt::format("  {:<32} {:>10.1f} ns  vs {:<16} {:>8.1f} ns  = {:>7.1f}x\n", name,
                               a->second, base, b->second, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is a mistake and ends
  // the program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Must come before the run, since only benchmarks registered by then are measured; the returned
  // pairs are kept for the summary.
  const auto decoder_pairs = register_decoders();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(decoder_pairs);
  benchmark::Shutdown();
  return 0;
}
