// Allocations that fail on demand, for the tests that make each allocation of a path fail in
// turn. Replaces the global operator new and delete: include it in exactly one source file of
// a test executable, and in no library.
//
// Armed with N (failIn), allocations count N down; the one that finds it at zero throws
// std::bad_alloc, once. Below zero, nothing is counted and nothing fails. A thread that sets
// `spared` (or holds a Spared) is left out: a test's own bookkeeping must not be what fails.
#ifndef VORLU_TESTS_FAILINGNEW_H
#define VORLU_TESTS_FAILINGNEW_H

#include <atomic>
#include <cstdlib>
#include <new>

namespace testsupport {

inline std::atomic<long> failIn{-1};
inline std::atomic<long> counted{0};  // allocations made while armed
inline thread_local bool spared = false;

class Spared {
 public:
  Spared() : was_(spared) { spared = true; }
  ~Spared() { spared = was_; }
  Spared(const Spared&) = delete;
  Spared& operator=(const Spared&) = delete;

 private:
  bool was_;
};

inline void* Allocate(std::size_t size) {
  if (!spared && failIn.load(std::memory_order_relaxed) >= 0) {
    counted.fetch_add(1, std::memory_order_relaxed);
    if (failIn.fetch_sub(1, std::memory_order_relaxed) == 0) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

inline void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace testsupport

// Never inlined: inlined into a caller, the compiler may pair the built-in new with this free.
// The nothrow forms too, or a library's nothrow new would come from elsewhere (a sanitizer's)
// and go back through this delete.
__attribute__((noinline)) void* operator new(std::size_t size) {
  return testsupport::Allocate(size);
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
  return testsupport::Allocate(size);
}
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return testsupport::AllocateOrNull(size);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return testsupport::AllocateOrNull(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

#endif
