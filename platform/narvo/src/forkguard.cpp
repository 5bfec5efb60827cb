#include "forkguard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

std::atomic<unsigned> forks{0};

// The parent-only descriptors; never destroyed (a child may fork while static objects go).
struct ParentOnly {
  std::mutex mutex;
  std::vector<int> fds;
};

ParentOnly& Descriptors() {
  static ParentOnly* descriptors = new ParentOnly();
  return *descriptors;
}

// In the child, with only the forking thread there: every parent-only number now names one
// eventfd, which is no socket and holds no lock. Only calls a child of a threaded process may
// make here (no allocation).
void ReplaceInChild() {
  ParentOnly& d = Descriptors();
  if (!d.fds.empty()) {
    const int standIn = ::eventfd(0, EFD_CLOEXEC);
    if (standIn >= 0) {
      for (const int fd : d.fds) {
        while (::dup3(standIn, fd, O_CLOEXEC) < 0 && errno == EINTR) {
        }
      }
      ::close(standIn);
    }
  }
}

// Registered once, before the first descriptor is recorded and before the first singleton.
void HandleForks() {
  static const bool registered = [] {
    ::pthread_atfork([] { Descriptors().mutex.lock(); },
                     [] { Descriptors().mutex.unlock(); },
                     [] {
                       forks.fetch_add(1);
                       ReplaceInChild();
                       Descriptors().mutex.unlock();
                     });
    return true;
  }();
  (void)registered;
}

// Takes the lock with room for one more record. Nothing is allocated or freed under the lock:
// a forking thread may hold an allocator's locks (its fork handlers ran first) while it waits
// for this one.
std::unique_lock<std::mutex> LockWithRoom(ParentOnly& d, std::vector<int>& spare) {
  std::unique_lock<std::mutex> lock(d.mutex);
  while (d.fds.size() == d.fds.capacity()) {
    const std::size_t want = std::max<std::size_t>(16, 2 * d.fds.capacity());
    lock.unlock();
    spare.clear();
    spare.reserve(want);
    lock.lock();
    if (d.fds.size() == d.fds.capacity() && spare.capacity() > d.fds.size()) {
      spare.assign(d.fds.begin(), d.fds.end());
      d.fds.swap(spare);  // the old buffer goes with `spare`, after the lock
    }
  }
  return lock;
}

void RecordLocked(ParentOnly& d, int fd) {
  if (std::find(d.fds.begin(), d.fds.end(), fd) == d.fds.end()) d.fds.push_back(fd);
}

}  // namespace

unsigned ForkGeneration() {
  HandleForks();
  return forks.load(std::memory_order_relaxed);
}

int MakeParentOnly(const std::function<int()>& make) {
  HandleForks();
  ParentOnly& d = Descriptors();
  std::vector<int> spare;  // declared first: freed once the lock is released
  const std::unique_lock<std::mutex> lock = LockWithRoom(d, spare);
  const int fd = make();
  if (fd >= 0) RecordLocked(d, fd);
  return fd;
}

void MarkParentOnly(int fd) {
  if (fd < 0) return;
  HandleForks();
  ParentOnly& d = Descriptors();
  std::vector<int> spare;
  const std::unique_lock<std::mutex> lock = LockWithRoom(d, spare);
  RecordLocked(d, fd);
}

void CloseParentOnly(int fd) {
  if (fd < 0) return;
  ParentOnly& d = Descriptors();
  std::lock_guard<std::mutex> lock(d.mutex);
  const auto at = std::find(d.fds.begin(), d.fds.end(), fd);
  if (at != d.fds.end()) {
    *at = d.fds.back();
    d.fds.pop_back();
  }
  ::close(fd);
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
