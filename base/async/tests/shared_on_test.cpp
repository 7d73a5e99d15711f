// State made by make_shared_on ends on its strand whoever lets go of it last: after the
// strand's running handler when dropped off it, at once when dropped on it, and unrun with a
// context that shut down.
#include "base/async/shared_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "tests/support/runtime.hpp"

namespace hollimar::async {
namespace {

using namespace std::chrono_literals;
using testsupport::DEADLINE;
using Strand = asio::strand<Executor>;

// Tells, when it is destroyed, whether that happened on its strand.
struct Owned {
  Owned(Strand s, std::promise<bool>& d) : strand(std::move(s)), destroyed(d) {}
  ~Owned() { destroyed.set_value(strand.running_in_this_thread()); }
  Strand strand;
  std::promise<bool>& destroyed;
};

TEST(SharedOnTest, DroppedOffItsStrandItEndsThereAfterTheHandlerRunningThere) {
  testsupport::TestRuntime runtime;
  const Strand strand = asio::make_strand(Executor(runtime.context().get_executor()));
  std::promise<bool> destroyed;
  auto owned = make_shared_on<Owned>(Executor(strand), strand, destroyed);

  // A handler of the strand holds it busy until released.
  std::promise<void> entered;
  std::promise<void> release;
  asio::post(strand, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  owned.reset();  // the last owner goes on the test's thread, outside the runtime
  auto ended = destroyed.get_future();
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(ended.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

TEST(SharedOnTest, DroppedOnItsStrandItEndsAtOnce) {
  testsupport::TestRuntime runtime;
  const Strand strand = asio::make_strand(Executor(runtime.context().get_executor()));
  std::promise<bool> destroyed;
  auto ended = destroyed.get_future();
  auto owned = make_shared_on<Owned>(Executor(strand), strand, destroyed);
  std::promise<bool> at_once;
  asio::post(strand, [&] {
    owned.reset();
    at_once.set_value(ended.wait_for(0s) == std::future_status::ready);
  });
  auto checked = at_once.get_future();
  ASSERT_EQ(checked.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_TRUE(checked.get());
  EXPECT_TRUE(ended.get());
}

TEST(SharedOnTest, DroppedWhileItsContextDoesNotRunItEndsWithTheContext) {
  std::promise<bool> destroyed;
  auto ended = destroyed.get_future();
  {
    asio::io_context io;
    const Strand strand = asio::make_strand(Executor(io.get_executor()));
    auto owned = make_shared_on<Owned>(Executor(strand), strand, destroyed);
    owned.reset();
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  }
  // Destroyed unrun with the context's queue, not leaked (the sanitizer build checks leaks).
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
}

}  // namespace
}  // namespace hollimar::async
