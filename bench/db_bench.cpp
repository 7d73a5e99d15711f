// The database's save of a rider (what the autosave and a leaving rider write), the race
// store on a busy competition and the day change's care roll-over of every in-world rider's
// horses, against a bare single-row UPDATE on the same connection as the baseline.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/broadcast.hpp"
#include "base/clock.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "server/db/inventory.hpp"
#include "server/db/progress.hpp"
#include "server/db/races.hpp"
#include "server/gamedata/catalog.hpp"
#include "server/gamedata/game_config.hpp"
#include "server/net/events.hpp"
#include "server/world/rules/rules.hpp"
#include "server/world/world.hpp"

namespace {

using namespace hollimar;

struct Fixture {
  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "hollimar-db-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    db = std::make_unique<db::Db>(db::open(db::database_path(dir)));
    account = db::ensure_account(*db, "bench").id;
    db::NewCharacter c;
    c.first_name = "Bench";
    c.last_name = "Rider";
    c.horse_name = "Blaze";
    c.look.face = "face_01";
    c.horse_look.body = "body_01";
    character = db::create_character(*db, account, c);
    horse = db::load_horses(*db, character).front();
    for (int i = 0; i < 40; ++i) {
      db::apply_item_change(*db, character,
                            db::inventory_change::Add{1, static_cast<std::uint8_t>(i),
                                                      static_cast<std::uint16_t>(100 + i), 3});
      db::visit_location(*db, character, static_cast<std::uint16_t>(i), 1);
    }
  }
  // Another account with its rider and first horse; the rider's id.
  std::uint32_t add_rider(const std::string& user_name, const std::string& first,
                          const std::string& last) {
    const auto id = db::ensure_account(*db, user_name).id;
    db::NewCharacter c;
    c.first_name = first;
    c.last_name = last;
    c.horse_name = "Blaze";
    return db::create_character(*db, id, c);
  }
  ~Fixture() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::unique_ptr<db::Db> db;
  std::uint32_t account = 0;
  std::uint32_t character = 0;
  db::HorseRow horse;
};

void BM_BaselineBareUpdate(benchmark::State& state) {
  Fixture f;
  std::int64_t t = 0;
  for (auto _ : state) {
    f.db->locked([&](sqlite::Connection& c) {
      c.execute("UPDATE characters SET updated_at = ?2 WHERE id = ?1", f.character, ++t);
    });
  }
}
BENCHMARK(BM_BaselineBareUpdate);

void BM_SavePosition(benchmark::State& state) {
  Fixture f;
  db::StoredPose pose{{100.25f, 12.5f, -300.75f}, {0.0f, 0.7071f, 0.0f, 0.7071f}};
  for (auto _ : state) {
    pose.pos[0] += 0.5f;
    db::save_position(*f.db, f.character, 5, pose, f.horse.id, pose);
  }
}
BENCHMARK(BM_SavePosition);

void BM_SaveRider(benchmark::State& state) {
  Fixture f;
  db::StoredPose pose{{100.25f, 12.5f, -300.75f}, {0.0f, 0.7071f, 0.0f, 0.7071f}};
  db::HorseRow horse = f.horse;
  for (auto _ : state) {
    pose.pos[0] += 0.5f;
    horse.care[0] += 0.25f;
    db::save_position(*f.db, f.character, 5, pose, horse.id, pose);
    db::save_horse_care(*f.db, horse);
  }
}
BENCHMARK(BM_SaveRider);

void BM_LoadRider(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto c = db::load_character(*f.db, f.account);
    auto horses = db::load_horses(*f.db, f.character);
    auto progress = db::load_progress(*f.db, f.character);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(horses);
    benchmark::DoNotOptimize(progress);
  }
}
BENCHMARK(BM_LoadRider);

// One competition holding RACE_RESULTS results of RACE_RIDERS riders, finished over the 60
// days before RACE_NOW; built once for every race benchmark.
constexpr int RACE_RIDERS = 1000;
constexpr int RACE_RESULTS = 100'000;
constexpr std::uint16_t RACE_COMPETITION = 12;
constexpr std::int64_t RACE_NOW = 1'700'000'000;
constexpr std::int64_t DAY = 86400;

struct RaceFixture : Fixture {
  RaceFixture() {
    for (int i = 0; i < RACE_RIDERS; ++i) {
      riders.push_back(add_rider("racer" + std::to_string(i), "Racer", std::to_string(i)));
    }
    db->locked([&](sqlite::Connection& c) {
      sqlite::Transaction transaction(c);
      for (int i = 0; i < RACE_RESULTS; ++i) {
        // Spread over riders, times between 60 and 160 s and the last 60 days.
        const auto rider = riders[static_cast<std::size_t>(i % RACE_RIDERS)];
        const double seconds = 60.0 + (i * 7919 % 100'000) / 1000.0;
        const std::int64_t at = RACE_NOW - (std::int64_t{i} * 104'729 % (60 * DAY));
        c.execute(
            "INSERT INTO race_results (character_id, competition_id, seconds, finished_at) "
            "VALUES (?1, ?2, ?3, ?4)",
            rider, RACE_COMPETITION, seconds, at);
      }
      transaction.commit();
    });
  }
  std::vector<std::uint32_t> riders;
};

RaceFixture& race_fixture() {
  static RaceFixture fixture;
  return fixture;
}

// Storing a result with the bests before it. Argument 0: a result in the middle of the field,
// each period already holding faster times. Argument 1: the first result of a new day, so the
// day's best is sought through every result of the competition (each result is stored just
// before the day it asks about, so the next one finds the day empty too).
void BM_RecordRaceResult(benchmark::State& state) {
  RaceFixture& f = race_fixture();
  const std::int64_t day_start = state.range(0) == 0 ? RACE_NOW - DAY : RACE_NOW + 1;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto rider = f.riders[i++ % f.riders.size()];
    auto bests = db::record_race_result(*f.db, rider, RACE_COMPETITION, 110.0f, RACE_NOW, day_start,
                                        RACE_NOW - 7 * DAY, RACE_NOW - 30 * DAY);
    benchmark::DoNotOptimize(bests);
  }
}
BENCHMARK(BM_RecordRaceResult)->ArgName("first_of_day")->Arg(0)->Arg(1);

void BM_RaceRanking(benchmark::State& state) {
  RaceFixture& f = race_fixture();
  for (auto _ : state) {
    auto rows = db::race_ranking(*f.db, RACE_COMPETITION);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RaceRanking);

// The day change as the engine runs it: one tick that rolls DAY_RIDERS in-world riders with
// DAY_HORSES home horses each over to the next day, one care commit and one message 59 per
// horse, while the engine waits. Counted per horse beside the bare UPDATE above.
constexpr int DAY_RIDERS = 100;
constexpr int DAY_HORSES = 10;

struct DayChangeFixture : Fixture {
  DayChangeFixture() {
    auto [tx, rx] = engine::make_event_channel(io.get_executor());
    receiver.emplace(std::move(rx));
    world = std::make_unique<world::World>(*db, server::GameConfig{},
                                           catalog::new_catalog(std::nullopt), std::move(tx),
                                           clock->now(), nullptr, world::game_rules(), clock);
    for (int i = 0; i < DAY_RIDERS; ++i) {
      const std::string user_name = "carer" + std::to_string(i);
      const std::uint32_t rider = add_rider(user_name, "Carer", std::to_string(i));
      db->locked([&](sqlite::Connection& conn) {
        for (int stall = 1; stall < DAY_HORSES; ++stall) {
          conn.execute(
              "INSERT INTO horses (character_id, name, stall, items_json) VALUES (?1, 'h', ?2, "
              "'{}')",
              rider, stall);
        }
      });
      world::Player p;
      p.user_name = user_name;
      p.character = *db::load_character(*db, db::ensure_account(*db, user_name).id);
      p.account_id = p.character.account_id;
      p.horse = db::load_horses(*db, rider).front();
      p.in_world = true;
      world->players.emplace(static_cast<engine::SessionId>(i + 1), std::move(p));
    }
  }
  boost::asio::io_context io;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::optional<async::BroadcastReceiver<engine::ServerEvent>> receiver;
  std::unique_ptr<world::World> world;
};

void BM_DayChangeTick(benchmark::State& state) {
  DayChangeFixture f;
  std::size_t announced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.clock->advance(std::chrono::hours(24));
    f.world->outbox().clear();
    // Only the day change is measured: no rider is due for a snapshot.
    for (auto& [sid, p] : f.world->players) p.state_sent_at = f.clock->now();
    state.ResumeTiming();
    world::tick(*f.world, f.clock->now());
    announced = f.world->outbox().size();
  }
  if (announced != DAY_RIDERS * DAY_HORSES) state.SkipWithError("not every horse rolled over");
  state.counters["horses_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * DAY_RIDERS * DAY_HORSES,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DayChangeTick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
