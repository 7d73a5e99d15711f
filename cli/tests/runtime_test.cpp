// The program's runtime, built as the entry builds it: its workers follow the CPUs the process
// may use, so a stable pinned to one CPU runs its engine, its timers and its sockets on one
// thread.
#include "base/async/runtime.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace hollimar::cli {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

#ifdef _WIN32
// Restricts the process to the first `n` CPUs of its mask while it lives (Windows counts the
// usable CPUs by the process's mask).
class AffinityGuard {
 public:
  explicit AffinityGuard(int n) {
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &saved_, &system)) return;
    DWORD_PTR narrow = 0;
    int taken = 0;
    for (unsigned cpu = 0; cpu < 8 * sizeof(DWORD_PTR) && taken < n; ++cpu) {
      const DWORD_PTR bit = DWORD_PTR{1} << cpu;
      if ((saved_ & bit) != 0) {
        narrow |= bit;
        ++taken;
      }
    }
    ok_ = taken == n && ::SetProcessAffinityMask(::GetCurrentProcess(), narrow);
  }
  ~AffinityGuard() {
    if (saved_ != 0) ::SetProcessAffinityMask(::GetCurrentProcess(), saved_);
  }
  AffinityGuard(const AffinityGuard&) = delete;
  AffinityGuard& operator=(const AffinityGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  DWORD_PTR saved_ = 0;
  bool ok_ = false;
};
#else
// Restricts the calling thread (and the threads it starts) to the first `n` CPUs of its mask
// while it lives.
class AffinityGuard {
 public:
  explicit AffinityGuard(int n) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    }
    ok_ = taken == n && sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~AffinityGuard() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};
#endif

// An engine-shaped task on a strand: it waits on its socket and its timer in turn while
// another thread sends it datagrams, and notes the thread of every resumption.
std::set<std::thread::id> threads_of_engine_shaped_task(async::Runtime& runtime) {
  auto ex = asio::make_strand(runtime.context());
  udp::socket socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto to = socket.local_endpoint();
  auto task = [&]() -> asio::awaitable<std::set<std::thread::id>> {
    std::set<std::thread::id> seen;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<char> buffer(64);
    for (int i = 0; i < 20; ++i) {
      udp::endpoint from;
      co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      seen.insert(std::this_thread::get_id());
      timer.expires_after(std::chrono::microseconds(200));
      co_await timer.async_wait(asio::use_awaitable);
      seen.insert(std::this_thread::get_id());
    }
    co_return seen;
  };
  auto done = asio::co_spawn(ex, task(), asio::use_future);
  asio::io_context sender_io;
  udp::socket sender(sender_io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    const char ping[] = "ping";
    sender.send_to(asio::buffer(ping), to);
  }
  return done.get();
}

TEST(RuntimeTest, OneUsableCpuRunsEverythingOnOneWorker) {
  AffinityGuard one_cpu(1);
  ASSERT_TRUE(one_cpu.ok());
  async::Runtime runtime(platform::usable_cpu_count());
  EXPECT_EQ(runtime.worker_count(), 1u);
  const auto seen = threads_of_engine_shaped_task(runtime);
  EXPECT_EQ(seen.size(), 1u) << "the task was handed between threads";
}

TEST(RuntimeTest, WorkersFollowTheAffinityMaskNotTheMachine) {
  AffinityGuard two_cpus(2);
  if (!two_cpus.ok()) GTEST_SKIP() << "this machine lets the test use fewer than two CPUs";
  async::Runtime runtime(platform::usable_cpu_count());
  EXPECT_EQ(runtime.worker_count(), 2u);
}

}  // namespace
}  // namespace hollimar::cli
