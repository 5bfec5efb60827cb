// The process's event loop: epoll sets (shards) watching every socket of the runtime
// edge-triggered, one deadline set on a timerfd, and eventfds to wake a waiting thread. No
// threads of its own: the pool's loop threads call WaitAndDispatch, each on one shard.
//
// Shards. Every thread returning from epoll_wait takes its epoll set's mutex; with many threads
// and busy connections on one set they queue there (on a 15-processor machine, 8 busy
// connections cost the server 40% of its processor time in that lock). So a process with many
// processors spreads its sources over several sets, each with threads of its own. A source stays
// in the shard it was added to; its key names the shard.
//
// Thread rules: every member may be called from any thread. A source's OnEvents and OnDeadline
// run on a thread inside WaitAndDispatch, with no runtime lock held; they must not block and
// must not run application code (they hand such work to the pool). Several threads may be in
// WaitAndDispatch at once; the kernel hands each readiness edge to one of them, so a source may
// see OnEvents on two threads at once and serialises its own state. Deadlines run on threads of
// shard 0.
// Locks (lockorder.h): mutex_ (keys and counts), each shard's sourcesMutex and timerMutex_
// (deadlines) are leaves.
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

// Whole microseconds from `began` to now.
inline long long MicrosSince(Clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
}

class IoSource {
 public:
  virtual ~IoSource();
  // `events`: the epoll flags seen.
  virtual void OnEvents(std::uint32_t events) = 0;
  // The deadline set for this source's key passed.
  virtual void OnDeadline();
  // OnEvents or OnDeadline threw (a buffer could not be had, say): the source ends itself.
  // Should this throw too (no memory even for a trace line), the loop drops the exception.
  virtual void OnFailure(const char* what) = 0;
};

class EventLoop {
 public:
  // The loop of this process (a child after fork gets a fresh one). Never destroyed.
  static EventLoop& Instance();
  // Shards: at most kMaxShards. The process's loop has DefaultShards().
  explicit EventLoop(int shards = 1);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  static constexpr int kMaxShards = 4;
  // One shard per four usable processors, up to kMaxShards; NARVO_LOOP_SHARDS=N sets it.
  static int DefaultShards();
  int Shards() const { return shards_; }
  // The shard a key's source is in.
  static int ShardOf(std::uint64_t key) { return static_cast<int>(key % kMaxShards); }
  // Sources added from now on go to the first `count` shards (those the pool keeps a thread
  // in); at first only to the first.
  void UseShards(int count);

  // Watches `fd` for `events` (EPOLLET is added), in the shard in use with the fewest sources.
  // The key names the registration in the calls below; 0 when it failed (errno set).
  std::uint64_t Add(int fd, std::uint32_t events, std::weak_ptr<IoSource> source);
  // A source with no descriptor, for deadlines alone (in shard 0); its key as for Add.
  std::uint64_t AddDeadlineSource(std::weak_ptr<IoSource> source);
  // Changes what is watched; the kernel reports readiness that is already there at once.
  bool Modify(int fd, std::uint64_t key, std::uint32_t events);
  // Stops watching and drops the key's deadline. OnEvents may still be running for an earlier
  // event.
  void Remove(int fd, std::uint64_t key);

  // The key's source gets OnDeadline at `when` (replacing an earlier deadline of the key). The
  // room for a key's deadline is taken when the key is made, so these need no memory and never
  // throw; a key removed already is left alone.
  void SetDeadline(std::uint64_t key, Clock::time_point when) noexcept;
  void ClearDeadline(std::uint64_t key) noexcept;

  // Wakes one thread in WaitAndDispatch on `shard`. Wakes in quick succession reach different
  // threads (up to kWakeFds at once), where the kernel would fold several writes to one
  // descriptor into one event.
  void Wake(int shard);
  // Waits up to `timeoutMs` (-1: no limit) for events of `shard` and dispatches them. How many
  // events this thread got (0: the time passed); a Wake counts as one.
  int WaitAndDispatch(int shard, int timeoutMs);

  // Registered descriptors (sources for deadlines alone not counted), and deadlines.
  std::size_t Sources();
  std::size_t Deadlines();

 private:
  void RunDeadlines();
  // Under timerMutex_: sets the timerfd to the earliest deadline.
  void ArmTimerLocked();
  std::shared_ptr<IoSource> Find(std::uint64_t key);
  // Drops the key's source, and its count when it was there.
  void Forget(std::uint64_t key);
  // The key's source and its room among the deadlines; false (errno ENOMEM) when they cannot
  // be had, and nothing of the key is left then. Counts nothing.
  bool Register(std::uint64_t key, std::weak_ptr<IoSource> source);
  // The key's room in the deadlines (may throw std::bad_alloc), and dropping it.
  void MakeDeadlineRoom(std::uint64_t key);
  void DropDeadlineRoom(std::uint64_t key) noexcept;

  static constexpr int kWakeFds = 8;  // per shard
  struct alignas(64) Shard {
    int epoll = -1;
    int wakeFds[kWakeFds];
    std::atomic<unsigned> nextWake{0};
    // The sources whose keys name this shard, looked up for every event: a lock per shard, so
    // that the threads of different shards do not queue on one.
    SpinningMutex sourcesMutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<IoSource>> sources;
  };

  const int shards_;
  std::atomic<int> used_;
  Shard shard_[kMaxShards];
  int timerFd_ = -1;

  SpinningMutex mutex_;  // the keys and the counts
  std::uint64_t nextSerial_ = 16;  // keys below 16 * kMaxShards: the loop's own descriptors
  std::size_t shardSources_[kMaxShards] = {};

  SpinningMutex timerMutex_;
  using DeadlineSet = std::set<std::pair<Clock::time_point, std::uint64_t>>;
  DeadlineSet deadlines_;
  // Each key's deadline (epoch when none) and, while it has none, its entry of deadlines_, kept
  // aside: setting and clearing move the entry in and out, and allocate nothing.
  struct DeadlineRoom {
    Clock::time_point when{};
    DeadlineSet::node_type spare;
  };
  std::unordered_map<std::uint64_t, DeadlineRoom> deadlineOf_;
  Clock::time_point armedFor_{};  // what the timerfd is set to; epoch when disarmed
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
