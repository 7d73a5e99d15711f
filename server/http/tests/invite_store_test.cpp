#include "server/http/invite_store.hpp"

#include <gtest/gtest.h>

namespace hollimar::server {
namespace {

TEST(InviteStore, SignalsEachChangeOfValueOnly) {
  InviteStore store;
  int calls = 0;
  {
    auto watch = store.watch([&] { ++calls; });
    store.set("ABCDEFGHJK");
    store.set("ABCDEFGHJK");  // the same code: no change
    EXPECT_EQ(calls, 1);
    store.set("ZZZZZZZZZZ");
    store.set(std::nullopt);
    store.set(std::nullopt);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(store.changes(), 3u);
  }
  store.set("ABCDEFGHJK");  // the watch is gone
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(store.changes(), 4u);
}

}  // namespace
}  // namespace hollimar::server
