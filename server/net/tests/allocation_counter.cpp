/*
 * Replaces the program's global new and delete with forms that count allocations per thread. The
 * new operators go through allocate or allocate_aligned, which raise the count while counting is
 * set; the deletes only release. An AllocationCounter has no state of its own: it resets and
 * switches the two thread-local variables, so it must end on the thread that made it. A second one
 * on that thread restarts the first's count, and its end stops the counting for both.
 */
#include "server/net/tests/allocation_counter.hpp"

#include <cstdlib>
#include <new>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace {

thread_local bool counting = false;
thread_local std::size_t counted = 0;

void* allocate(std::size_t n) {
  // Raised before the memory is asked for, so an attempt that fails is counted too.
  if (counting) ++counted;
  // malloc may return null for zero bytes, which would pass for a failure here; asking for one
  // byte leaves null to mean out of memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
  if (counting) ++counted;
  const auto align = static_cast<std::size_t>(al);
  const std::size_t size = (n == 0 ? 1 : n + align - 1) / align * align;
#ifdef _WIN32
  // Windows' C library has no aligned_alloc; its aligned blocks have a free of their own.
  if (void* p = ::_aligned_malloc(size, align)) return p;
#else
  if (void* p = std::aligned_alloc(align, size)) return p;
#endif
  throw std::bad_alloc();
}

void release_aligned(void* p) {
#ifdef _WIN32
  ::_aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

namespace hollimar::testsupport {

AllocationCounter::AllocationCounter() {
  counted = 0;
  counting = true;
}
AllocationCounter::~AllocationCounter() { counting = false; }
std::size_t AllocationCounter::count() const { return counted; }

}  // namespace hollimar::testsupport

// Every form, so that each allocation and its release meet the same allocator.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program, so the failure becomes the
  // null that nothrow callers test for.
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The size is ignored: free finds a block's extent by itself.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Aligned blocks need this separate path because on Windows memory from _aligned_malloc must not
// be given to free.
void operator delete(void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(p);
}
