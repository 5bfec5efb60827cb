// Process-wide singletons that a forked child must not share with its parent: the child of a
// fork gets fresh ones (the parent's threads are not there, and its epoll set must not see the
// child's sockets). The parent's objects are left to the child unused.
//
// Thread rules: ForkLocal may be called from any thread.
#ifndef NARVO_SRC_FORKGUARD_H
#define NARVO_SRC_FORKGUARD_H

#include <atomic>
#include <mutex>

namespace zelk {
namespace proglibs {
namespace narvo {

// How many forks this process descends from, counted from the first use of the runtime.
unsigned ForkGeneration();

// The instance of T for this process; made on first use, never destroyed.
template <typename T>
T& ForkLocal() {
  static std::atomic<T*> instance{nullptr};
  static std::atomic<unsigned> generation{0};
  static std::mutex mutex;
  const unsigned now = ForkGeneration();
  T* current = instance.load(std::memory_order_acquire);
  if (current != nullptr && generation.load(std::memory_order_acquire) == now) return *current;
  std::lock_guard<std::mutex> lock(mutex);
  current = instance.load(std::memory_order_relaxed);
  if (current == nullptr || generation.load(std::memory_order_relaxed) != now) {
    current = new T();
    instance.store(current, std::memory_order_release);
    generation.store(now, std::memory_order_release);
  }
  return *current;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
