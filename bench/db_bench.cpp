// The database's save of a rider (what the autosave and a leaving rider write), against a
// bare single-row UPDATE on the same connection as the baseline.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "server/db/inventory.hpp"
#include "server/db/progress.hpp"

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

}  // namespace

BENCHMARK_MAIN();
