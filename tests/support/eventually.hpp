// Waiting in a test for something another thread or process brings about. The limit only
// stops a test that would hang; it never decides whether a test passes on speed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hollimar::testsupport {

// Asks `done` at once and then every 10 ms until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace hollimar::testsupport
