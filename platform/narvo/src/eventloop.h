// The process's event loop: one epoll set watching every socket of the runtime edge-triggered,
// one deadline set on a timerfd, and one eventfd to wake a waiting thread. No threads of its
// own: the pool's loop threads call WaitAndDispatch.
//
// Thread rules: every member may be called from any thread. A source's OnEvents and OnDeadline
// run on a thread inside WaitAndDispatch, with no runtime lock held; they must not block and
// must not run application code (they hand such work to the pool). Several threads may be in
// WaitAndDispatch at once; the kernel hands each readiness edge to one of them, so a source may
// see OnEvents on two threads at once and serialises its own state.
// Locks (lockorder.h): mutex_ (sources) and timerMutex_ (deadlines) are leaves.
#ifndef NARVO_SRC_EVENTLOOP_H
#define NARVO_SRC_EVENTLOOP_H

#include "spin.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace zelk {
namespace proglibs {
namespace narvo {

using Clock = std::chrono::steady_clock;

class IoSource {
 public:
  virtual ~IoSource();
  // `events`: the epoll flags seen.
  virtual void OnEvents(std::uint32_t events) = 0;
  // The deadline set for this source's key passed.
  virtual void OnDeadline();
  // OnEvents or OnDeadline threw (a buffer could not be had, say): the source ends itself.
  virtual void OnFailure(const char* what) = 0;
};

class EventLoop {
 public:
  // The loop of this process (a child after fork gets a fresh one). Never destroyed.
  static EventLoop& Instance();
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` for `events` (EPOLLET is added). The key names the registration in the calls
  // below; 0 when it failed (errno set).
  std::uint64_t Add(int fd, std::uint32_t events, std::weak_ptr<IoSource> source);
  // Changes what is watched; the kernel reports readiness that is already there at once.
  bool Modify(int fd, std::uint64_t key, std::uint32_t events);
  // Stops watching and drops the key's deadline. OnEvents may still be running for an earlier
  // event.
  void Remove(int fd, std::uint64_t key);

  // The key's source gets OnDeadline at `when` (replacing an earlier deadline of the key).
  void SetDeadline(std::uint64_t key, Clock::time_point when);
  void ClearDeadline(std::uint64_t key);

  // Wakes one thread in WaitAndDispatch. Wakes in quick succession reach different threads
  // (up to kWakeFds at once), where the kernel would fold several writes to one descriptor into
  // one event.
  void Wake();
  // Waits up to `timeoutMs` (-1: no limit) for events and dispatches them. How many events this
  // thread got (0: the time passed); a Wake counts as one.
  int WaitAndDispatch(int timeoutMs);

  // Registrations and deadlines, for tests.
  std::size_t Sources();
  std::size_t Deadlines();

 private:
  void RunDeadlines();
  // Under timerMutex_: sets the timerfd to the earliest deadline.
  void ArmTimerLocked();
  std::shared_ptr<IoSource> Find(std::uint64_t key);

  static constexpr int kWakeFds = 8;
  int epoll_ = -1;
  int wakeFds_[kWakeFds];
  std::atomic<unsigned> nextWake_{0};
  int timerFd_ = -1;

  SpinningMutex mutex_;
  std::uint64_t nextKey_ = 16;  // below: the loop's own descriptors
  std::unordered_map<std::uint64_t, std::weak_ptr<IoSource>> sources_;

  SpinningMutex timerMutex_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::unordered_map<std::uint64_t, Clock::time_point> deadlineOf_;
  Clock::time_point armedFor_{};  // what the timerfd is set to; epoch when disarmed
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
