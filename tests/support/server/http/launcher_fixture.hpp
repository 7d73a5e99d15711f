// Test helpers for the launcher routes: a temporary database with a pinned clock, a served
// launcher router and a subscribed event receiver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "server/db/accounts.hpp"
#include "server/db/handle.hpp"
#include "server/http/launcher.hpp"
#include "server/net/events.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::http::testing {

inline constexpr std::int64_t START = 1'700'000'000;

// A launcher router on a loopback port over a fresh database.
class LauncherFixture : public ::testing::Test {
 protected:
  LauncherFixture()
      : clock_(std::make_shared<clock::ManualClock>(START)),
        db_(db::open(dir_.path() / "hollimar.sqlite3", clock_)) {
    auto [sender, receiver] = engine::make_event_channel(runtime_.context().get_executor());
    events_ = std::make_unique<engine::EventSender>(std::move(sender));
    received_ = std::make_unique<engine::EventReceiver>(std::move(receiver));
  }

  LauncherState state(std::optional<std::filesystem::path> names_folder = std::nullopt) {
    return LauncherState{"10.1.2.3",
                         std::move(names_folder),
                         std::make_shared<names::NameCache>(),
                         db_,
                         *events_,
                         1,
                         500,
                         0};
  }

  // Serves the launcher router; call once per test (or again to replace the state).
  void serve(std::optional<std::filesystem::path> names_folder = std::nullopt) {
    served_.reset();
    served_ = std::make_unique<ServedRouter>(runtime_, router(state(std::move(names_folder))));
  }

  Reply post(std::string_view path, std::string_view body) {
    if (!served_) serve();
    return exchange(served_->endpoint(), "POST", path, body);
  }

  // An account with a fresh launcher token.
  std::pair<db::AccountRow, std::string> signed_in(std::string_view name) {
    const auto account = db::ensure_account(db_, name);
    return {account, db::issue_token(db_, db::TokenKind::launcher, account.id, 21600)};
  }

  // The next event sent, or none.
  std::optional<engine::ServerEvent> next_event() {
    auto event = received_->try_recv();
    if (!event) return std::nullopt;
    return *event;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<clock::ManualClock> clock_;
  db::Db db_;
  testsupport::TestRuntime runtime_;
  std::unique_ptr<engine::EventSender> events_;
  std::unique_ptr<engine::EventReceiver> received_;
  std::unique_ptr<ServedRouter> served_;
};

}  // namespace hollimar::http::testing
