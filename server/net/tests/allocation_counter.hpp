// Counts the allocations of the calling thread: this test program replaces every form of the
// global operator new with one that counts while a counter lives on the thread.
#pragma once

#include <cstddef>

namespace hollimar::testsupport {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations made on this thread since the counter was made.
  std::size_t count() const;
};

}  // namespace hollimar::testsupport
