/*
 * Drives a DirectoryListing against a scripted directory, a roster the test fills and a clock that
 * moves only on demand. The usual path is to start a listing, wait until its heartbeat reaches the
 * fake directory, wait until the listing sleeps on the expected instant, then advance the clock
 * and look at requests, status and log lines. That sleep must be seen before the clock moves,
 * because due times are computed from the clock's value at that moment. The stable's use count
 * shows whether an ended task has let go of the roster.
 */
#include "link/listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "tests/support/eventually.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"

namespace hollimar::directory {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::FakeDirectory;
using testsupport::LogCapture;
using testsupport::Scripted;

const std::string HEARTBEAT = "/api/v1/my/servers/7/heartbeat";
const std::string OFFLINE = "/api/v1/my/servers/7/offline";

// A clock that moves only when told, and that knows which instants the listing waits for.
class ManualListingClock final : public ListingClock {
 public:
  explicit ManualListingClock(async::Executor ex) : now_(std::move(ex), clock::Instant(1000s)) {}

  clock::Instant now() const override { return now_.borrow(); }
  // Returns once the clock has reached the instant, at once if it already has. It also returns
  // early when changed() gives false, so coming back doesn't by itself prove that the instant was
  // reached.
  asio::awaitable<void> wait_until(clock::Instant instant) const override {
    auto rx = now_.subscribe();
    // Lives in the coroutine's frame, so the instant is taken off the list however the wait ends,
    // also when the coroutine is destroyed while suspended.
    Waiting waiting(*this, instant);
    while (rx.borrow() < instant) {
      if (!co_await rx.changed()) co_return;
    }
  }

  // Reading and sending are two steps, so only one thread may move the clock; here that is the
  // test's own.
  void advance(std::chrono::nanoseconds by) { now_.send(now() + by); }
  // Stays at the starting instant after advance(). It repeats the constructor's 1000 s, so the two
  // must change together.
  clock::Instant start() const { return clock::Instant(1000s); }

  // Waits (in real time) until someone waits for `instant`.
  bool waits_for(clock::Instant instant) const {
    return testsupport::eventually([&] {
      std::lock_guard lock(mutex_);
      return std::find(waits_.begin(), waits_.end(), instant) != waits_.end();
    });
  }

 private:
  struct Waiting {
    Waiting(const ManualListingClock& c, clock::Instant i) : clock(c), instant(i) {
      std::lock_guard lock(clock.mutex_);
      clock.waits_.push_back(instant);
    }
    ~Waiting() {
      std::lock_guard lock(clock.mutex_);
      // Erases one entry only: if two waits share an instant, the other stays listed.
      clock.waits_.erase(std::find(clock.waits_.begin(), clock.waits_.end(), instant));
    }
    const ManualListingClock& clock;
    clock::Instant instant;
  };

  async::WatchSender<clock::Instant> now_;
  // Mutable, as wait_until() is const but still records its wait. The lock is needed because waits
  // are recorded by the coroutine while the test thread searches the list.
  mutable std::mutex mutex_;
  mutable std::vector<clock::Instant> waits_;
};

// A stable with riders of the given full names, or whose roster fails to be read.
struct FakeStable final : ListedStable {
  std::vector<std::string> rider_full_names() const override {
    if (broken) throw std::runtime_error("the roster could not be read");
    return names;
  }
  std::vector<std::string> names;
  bool broken = false;
};

class ListingTest : public ::testing::Test {
 protected:
  ListingTest() {
    // This answer names no interval, so tests that keep it see the next heartbeat due after 60 s.
    fake_.answer("POST", HEARTBEAT, {200, R"({"online":true})"});
    fake_.answer("POST", OFFLINE, {204, ""});
  }

  DirectoryListing start(std::vector<std::string> riders = {}) {
    auto client = DirectoryClient::create(fake_.base_url(), pool_.get_executor()).with_token("T");
    // Set before the listing starts, so the first heartbeat already reads these names and no
    // running task reads them during the change.
    stable_->names = std::move(riders);
    return DirectoryListing::start(runtime_.context().get_executor(), std::move(client), 7,
                                   "127.0.0.1:5/CODE", stable_, clock_);
  }

  // Uses up the listing and blocks until the stop has completed, so callers can check requests,
  // logs and use counts right afterwards without polling.
  void stop(DirectoryListing listing) {
    runtime_.block_on(DirectoryListing::stop(std::move(listing)));
  }

  std::size_t heartbeats() const { return fake_.requests_to("POST", HEARTBEAT).size(); }
  // True for n or more, so a test that needs an exact number compares heartbeats() as well.
  bool heartbeats_reach(std::size_t n) {
    return fake_.wait_for([&](const auto&) { return heartbeats() >= n; });
  }
  // Throws if heartbeat i hasn't arrived yet; wait with heartbeats_reach(i + 1) first.
  nlohmann::json heartbeat_body(std::size_t i) const {
    return nlohmann::json::parse(fake_.requests_to("POST", HEARTBEAT).at(i).body);
  }
  // Waits (real time) until the status satisfies `done`.
  template <typename F>
  bool status_is(const DirectoryListing& listing, F done) {
    // Needed besides heartbeats_reach(): a request is counted when it arrives, but the status
    // changes only after its answer has been handled.
    return testsupport::eventually([&] { return done(listing.status()); });
  }

  // Members are destroyed in reverse order, so the clock and the pool go before the runtime whose
  // executor the clock uses, and the log capture outlives them all.
  LogCapture logs_;
  FakeDirectory fake_;
  testsupport::TestRuntime runtime_;
  asio::thread_pool pool_{2};
  std::shared_ptr<ManualListingClock> clock_ =
      std::make_shared<ManualListingClock>(runtime_.context().get_executor());
  std::shared_ptr<FakeStable> stable_ = std::make_shared<FakeStable>();
};

TEST_F(ListingTest, FirstHeartbeatGoesAtOnceWithAtMostFiftyNames) {
  // Two blank names are dropped and 61 remain. The first 50 of those are the spaced name and Rider
  // 0 to Rider 48.
  std::vector<std::string> names = {"", "   ", " Spaced Name "};
  for (int i = 0; i < 60; ++i) names.push_back("Rider " + std::to_string(i));
  auto listing = start(names);
  ASSERT_TRUE(heartbeats_reach(1));
  const auto body = heartbeat_body(0);
  EXPECT_EQ(body["invite_code"], "127.0.0.1:5/CODE");
  // Counts the names sent after the cut, not the 61 riders that have a usable name.
  EXPECT_EQ(body["players_online"], 50);
  EXPECT_EQ(body["hollimar_version"], "0.1.4");
  ASSERT_EQ(body["players"].size(), 50u);
  EXPECT_EQ(body["players"][0], " Spaced Name ");
  EXPECT_EQ(body["players"][49], "Rider 48");
  EXPECT_EQ(fake_.requests_to("POST", HEARTBEAT).at(0).header("Authorization"), "Bearer T");
  ASSERT_TRUE(status_is(listing, [](const ListingStatus& s) { return s.online; }));
  EXPECT_EQ(listing.status().riders, 50u);

  // The next one is due 60 s after the answer.
  ASSERT_TRUE(clock_->waits_for(clock_->start() + 60s));
  // At 59 s the wait wakes, finds the instant not reached and sleeps on; the last second lands
  // exactly on it, which is enough.
  clock_->advance(59s);
  clock_->advance(1s);
  ASSERT_TRUE(heartbeats_reach(2));
  EXPECT_EQ(logs_.count({"the stable is listed as online", "server=7", "riders=50"}), 1u);
  EXPECT_TRUE(logs_.has({"listing the stable in the directory", "server=7"}));
  EXPECT_TRUE(fake_.wait_for([&](const auto&) {
    return logs_.count({"heartbeat sent", "online=true"}) == 2;
  }));
  stop(std::move(listing));
  EXPECT_EQ(fake_.requests_to("POST", OFFLINE).size(), 1u);
  EXPECT_TRUE(logs_.has({"the stable is listed as offline", "server=7"}));
  // Only the fixture's own pointer is left, so the stopped task holds no reference to the stable.
  EXPECT_EQ(stable_.use_count(), 1);
}

TEST_F(ListingTest, EmptyRosterSendsNoNames) {
  auto listing = start();
  ASSERT_TRUE(heartbeats_reach(1));
  // An empty roster is sent as an empty array, not as null or a missing field.
  EXPECT_EQ(heartbeat_body(0)["players"], nlohmann::json::array());
  EXPECT_EQ(heartbeat_body(0)["players_online"], 0);
  stop(std::move(listing));
}

TEST_F(ListingTest, TheAnswerSetsTheInterval) {
  // The interval asked for is held between 15 s and 600 s: 0 and 5 become 15, 30 stays, 100000
  // becomes 600. An answer without the field gives 60 s.
  const std::vector<std::pair<std::string, std::chrono::seconds>> rows = {
      {R"({"next_heartbeat_secs":0})", 15s},
      {R"({"next_heartbeat_secs":5})", 15s},
      {R"({"next_heartbeat_secs":30})", 30s},
      {R"({"next_heartbeat_secs":100000})", 600s},
      {R"({})", 60s},
  };
  for (const auto& [answer, interval] : rows) {
    fake_.answer("POST", HEARTBEAT, {200, answer});
    // The fake directory keeps the requests of earlier rows, so each row counts from where the
    // last one ended.
    const std::size_t before = heartbeats();
    auto listing = start();
    ASSERT_TRUE(heartbeats_reach(before + 1));
    // The clock never moves in this test. The first two rows expect the same instant, and the
    // second can't pass on the first's wait because the stop has removed it.
    EXPECT_TRUE(clock_->waits_for(clock_->now() + interval)) << answer;
    stop(std::move(listing));
  }
  // Without a value in the answer the interval passed in is kept; with one, the limits apply
  // whatever the interval was before.
  EXPECT_EQ(next_interval(30s, std::nullopt), 30s);
  EXPECT_EQ(next_interval(60s, 601), 600s);
}

TEST_F(ListingTest, WakeUpsBringTheNextHeartbeatForward) {
  auto listing = start();
  ASSERT_TRUE(heartbeats_reach(1));
  const clock::Instant sent = clock_->start();
  ASSERT_TRUE(clock_->waits_for(sent + 60s));

  // 5 s after the send: no sooner than 12 s after it.
  clock_->advance(5s);
  // A wake-up asks for a heartbeat 2 s later, but not within 12 s of the last send. Here 5 + 2 = 7
  // is too soon, so 12 s after the send wins.
  listing.wake()->notify_one();
  ASSERT_TRUE(clock_->waits_for(sent + 12s));
  clock_->advance(7s);
  ASSERT_TRUE(heartbeats_reach(2));
  // The clock stands still until the next advance, so this is also the instant of the second send.
  const clock::Instant second = clock_->now();
  ASSERT_TRUE(clock_->waits_for(second + 60s));

  // 30 s after a send: 2 s after the wake-up; a burst gives one heartbeat.
  clock_->advance(30s);
  // 30 + 2 = 32 s is past the 12 s minimum, so the 2 s delay decides. The next regular heartbeat
  // then falls at 32 + 60 = 92 s, and the count of three shows the burst was merged.
  for (int i = 0; i < 3; ++i) listing.wake()->notify_one();
  ASSERT_TRUE(clock_->waits_for(second + 32s));
  clock_->advance(2s);
  ASSERT_TRUE(heartbeats_reach(3));
  ASSERT_TRUE(clock_->waits_for(second + 92s));
  EXPECT_EQ(heartbeats(), 3u);
  stop(std::move(listing));
}

TEST_F(ListingTest, FailuresAreRecordedAndKeepTheLastSuccess) {
  // Queued answers are used one per heartbeat, in this order: a success, three kinds of failure,
  // then a success that says offline.
  fake_.queue("POST", HEARTBEAT, {200, R"({"online":true})"});
  fake_.queue("POST", HEARTBEAT, {401, R"({"message":""})"});
  fake_.queue("POST", HEARTBEAT, {403, R"({"status":"banned"})"});
  fake_.queue("POST", HEARTBEAT, {200, "[1,2,3]"});
  fake_.queue("POST", HEARTBEAT, {200, R"({"online":false})"});
  auto listing = start({"A B", "C D"});
  ASSERT_TRUE(status_is(listing, [](const ListingStatus& s) { return s.online; }));

  // An ASSERT inside the lambda leaves only the lambda, not the test. The 60 s wait also shows
  // that a failure doesn't change the interval.
  auto next = [&](std::size_t n) {
    ASSERT_TRUE(clock_->waits_for(clock_->now() + 60s));
    clock_->advance(60s);
    ASSERT_TRUE(heartbeats_reach(n));
  };
  next(2);
  ASSERT_TRUE(status_is(listing, [](const ListingStatus& s) { return s.unauthorized; }));
  EXPECT_EQ(listing.status().last_error, "Please sign in to the stable directory again.");
  // Riders and online still come from the first heartbeat: a failure changes the error fields but
  // not what the last success reported.
  EXPECT_EQ(listing.status().riders, 2u);
  EXPECT_TRUE(listing.status().online);
  next(3);
  ASSERT_TRUE(status_is(listing, [](const ListingStatus& s) { return s.account.has_value(); }));
  EXPECT_EQ(listing.status().account, AccountStatus::Banned);
  // The error fields describe the latest failure only, so the 403 clears the mark left by the 401.
  EXPECT_FALSE(listing.status().unauthorized);
  next(4);
  // A 200 whose body is valid JSON but not an object counts as a failure too.
  ASSERT_TRUE(status_is(listing, [](const ListingStatus& s) {
    return s.last_error == "The stable directory sent an answer Hollimar doesn't understand.";
  }));
  EXPECT_EQ(listing.status().account, std::nullopt);
  next(5);
  // An answer of online=false is still a success: it clears the error and takes the stable
  // offline.
  ASSERT_TRUE(status_is(listing, [](const ListingStatus& s) { return !s.last_error; }));
  EXPECT_EQ(listing.status(), (ListingStatus{std::nullopt, 2, false, false, std::nullopt}));
  EXPECT_EQ(logs_.count({"the stable is listed as online"}), 1u);
  EXPECT_EQ(logs_.count({"directory heartbeat failed: Please sign in to the stable directory "
                         "again. (Api { status: 401"}),
            1u);
  // Taken before the listing is moved away; the watch can still be read after the stop, and then
  // shows a default status.
  const auto status = listing.watch_status();
  stop(std::move(listing));
  EXPECT_EQ(status.borrow(), ListingStatus{});
}

// The directory's texts are its own to choose, as long as an answer may be: a failure's record
// shows at most 256 bytes of each.
TEST_F(ListingTest, AFailuresRecordShowsTheDirectorysTextCut) {
  // 256 bytes are shown, so 100000 - 256 = 99744 are reported as left out.
  const std::string message(100'000, 'm');
  fake_.queue("POST", HEARTBEAT, {500, R"({"message":")" + message + R"("})"});
  auto listing = start();
  ASSERT_TRUE(testsupport::eventually([&] { return logs_.has({"directory heartbeat failed"}); }));
  const auto lines = logs_.find({"directory heartbeat failed"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("directory heartbeat failed: " + std::string(256, 'm') +
                          "\u2026 (99744 bytes left out) (Api { status: 500, message: \"mmm"),
            std::string::npos)
      << lines[0].substr(0, 400);
  // The text stands in the line twice, as the message and inside the Api record, so this bound
  // fails if either copy is left uncut.
  EXPECT_LT(lines[0].size(), 1024u);
  stop(std::move(listing));
}

TEST_F(ListingTest, AStopBeforeAnySuccessSendsNoOfflineNotice) {
  fake_.answer("POST", HEARTBEAT, {500, ""});
  auto listing = start();
  ASSERT_TRUE(heartbeats_reach(1));
  // Sleeping until the next heartbeat means the failed one is fully handled, so the stop doesn't
  // fall into the middle of a request.
  ASSERT_TRUE(clock_->waits_for(clock_->now() + 60s));
  stop(std::move(listing));
  EXPECT_TRUE(fake_.requests_to("POST", OFFLINE).empty());
  EXPECT_FALSE(logs_.has({"offline"}));
  EXPECT_EQ(stable_.use_count(), 1);
}

TEST_F(ListingTest, AStopDuringAHeartbeatLetsItFinish) {
  Scripted slow{200, R"({"online":true})"};
  // A real delay, which holds the answer back while the stop begins. The stop's time limit runs on
  // the manual clock, so it can't expire here.
  slow.delay = 500ms;
  fake_.answer("POST", HEARTBEAT, slow);
  fake_.answer("POST", OFFLINE, {204, ""});
  auto listing = start();
  ASSERT_TRUE(fake_.wait_for([&](const auto&) { return heartbeats() == 1; }));
  stop(std::move(listing));
  EXPECT_TRUE(logs_.has({"the stable is listed as online"}));
  // The heartbeat succeeded only after the stop was asked for, and that still calls for an offline
  // notice.
  EXPECT_EQ(fake_.requests_to("POST", OFFLINE).size(), 1u);
  EXPECT_TRUE(logs_.has({"the stable is listed as offline"}));
  EXPECT_EQ(stable_.use_count(), 1);
}

TEST_F(ListingTest, AHangingOfflineNoticeIsCutAfterFifteenSeconds) {
  Scripted hang;
  hang.hang = true;
  fake_.answer("POST", OFFLINE, hang);
  auto listing = start();
  ASSERT_TRUE(status_is(listing, [](const ListingStatus& s) { return s.online; }));
  const clock::Instant stopped_at = clock_->now();
  // Spawned rather than run through stop(), which would block the thread that has to advance the
  // clock.
  auto stopping = asio::co_spawn(runtime_.context(), DirectoryListing::stop(std::move(listing)),
                                 asio::use_future);
  ASSERT_TRUE(
      fake_.wait_for([&](const auto&) { return !fake_.requests_to("POST", OFFLINE).empty(); }));
  ASSERT_TRUE(clock_->waits_for(stopped_at + 15s));
  // The stop must still be pending, as the clock hasn't moved; without this check a stop that
  // never waited would pass as well.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  clock_->advance(15s);
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  stopping.get();
  EXPECT_TRUE(logs_.has({"the directory listing didn't stop in time", "server=7"}));
  // The cut notice is logged neither as delivered nor as failed; the timeout line is its only
  // record.
  EXPECT_FALSE(logs_.has({"listed as offline"}));
  EXPECT_FALSE(logs_.has({"offline failed"}));
  EXPECT_FALSE(logs_.has({"listing failed"}));
  EXPECT_EQ(stable_.use_count(), 1);
  EXPECT_TRUE(testsupport::eventually([&] { return runtime_.tasks_running() == 0; }));
}

TEST_F(ListingTest, AFailureOfTheLoopIsLoggedAndEndsTheTask) {
  stable_->broken = true;
  auto listing = start();
  EXPECT_TRUE(testsupport::eventually([&] {
    return logs_.has(
        {"ERROR hollimar_link::directory: the directory listing failed: the roster "
         "could not be read",
         "server=7"});
  }));
  // Taken from the listing before it is moved into stop(); the sender going away shows that the
  // task's end reaches those who watch.
  const auto status = listing.watch_status();
  EXPECT_TRUE(testsupport::eventually([&] { return runtime_.tasks_running() == 0; }));
  EXPECT_TRUE(status.sender_gone());
  // The roster is read before the request is made, so nothing was sent.
  EXPECT_EQ(heartbeats(), 0u);
  // Nothing is left to stop, nor to wait for.
  stop(std::move(listing));
  EXPECT_FALSE(logs_.has({"didn't stop in time"}));
  EXPECT_EQ(stable_.use_count(), 1);
}

TEST_F(ListingTest, ADroppedListingEndsItsTaskAndCutsItsRequest) {
  Scripted hang;
  hang.hang = true;
  fake_.answer("POST", HEARTBEAT, hang);
  // Held in an optional so that reset() can destroy it without a stop.
  std::optional<DirectoryListing> listing(start());
  ASSERT_TRUE(heartbeats_reach(1));
  EXPECT_EQ(runtime_.tasks_running(), 1u);
  listing.reset();
  EXPECT_TRUE(testsupport::eventually([&] { return runtime_.tasks_running() == 0; }));
  EXPECT_TRUE(testsupport::eventually([&] { return stable_.use_count() == 1; }));
  // A request cut by the drop is not reported as a failure.
  EXPECT_FALSE(logs_.has({"heartbeat failed"}));
  EXPECT_FALSE(logs_.has({"listing failed"}));
}

TEST(RiderNamesTest, DropsBlankNamesAndKeepsSpaces) {
  // The third name is a single em space in UTF-8, so blank means more than ASCII whitespace.
  // Spaces around a name with other characters are kept.
  EXPECT_THAT(rider_names({"", " \t", "\xE2\x80\x83", " A B ", "C"}), ElementsAre(" A B ", "C"));
}

}  // namespace
}  // namespace hollimar::directory
