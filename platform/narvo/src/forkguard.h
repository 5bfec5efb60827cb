// What a forked child must not share with its parent.
//
// Singletons (ForkLocal): the child of a fork gets fresh ones (the parent's threads are not
// there, and its epoll set must not see the child's sockets). The parent's objects are left to
// the child unused.
//
// Descriptors (the ParentOnly functions): the runtime's sockets and lock files belong to the
// process that made them. In a child that forks without exec (exec closes them anyway), each is
// replaced at once by a descriptor of nothing under the same number, close-on-exec. So when the
// parent ends its peers see the end and a successor can take its lock, however long the child
// lives; the parent's objects, left to the child, fail there (the number is no socket any more)
// instead of writing into the parent's streams; and when they close the number they close only
// the stand-in.
//
// Thread rules: every function may be called from any thread. The descriptors' lock is a leaf,
// held across the system call that makes or closes one (so that a fork falls before or after,
// never between the call and the record), and by a forking thread until the fork is done.
// Nothing is allocated or freed under it: the forking thread may hold an allocator's locks
// while it waits for it.
#ifndef NARVO_SRC_FORKGUARD_H
#define NARVO_SRC_FORKGUARD_H

#include <atomic>
#include <functional>
#include <mutex>

namespace zelk {
namespace proglibs {
namespace narvo {

// How many forks this process descends from, counted from the first use of the runtime.
unsigned ForkGeneration();

// Runs `make` (a system call returning a new descriptor or -1) and records what it returns as
// the parent's only. Returns what `make` returned.
int MakeParentOnly(const std::function<int()>& make);
// Records a descriptor made elsewhere (a socket handed in) as the parent's only; a descriptor
// recorded already stays recorded once.
void MarkParentOnly(int fd);
// Closes a descriptor and forgets it. Every descriptor recorded is closed this way, never with
// close alone: a number closed and still recorded would be replaced in a later child whatever it
// then is. A descriptor never recorded is just closed.
void CloseParentOnly(int fd);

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
