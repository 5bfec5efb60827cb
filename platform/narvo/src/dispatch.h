// Who runs what: the bounded thread pool, the process-wide poll thread for connections that
// nobody reads, and call chains (which blocked thread runs a nested incoming call).
#ifndef NARVO_SRC_DISPATCH_H
#define NARVO_SRC_DISPATCH_H

#include <narvo/export.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

// Locks `m`, spinning a little before it sleeps: the runtime's locks are held for a few
// instructions, so a thread that finds one taken gets it sooner than a sleep and a wake-up.
NARVO_API void SpinLock(std::mutex& m);

// Tells the processor that this thread spins, so that it yields to its sibling thread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `ready()` returns true, looking at the clock only every few tries; false when
// `budget` passed first.
template <typename Ready>
bool SpinUntil(std::chrono::microseconds budget, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// True where more than two processors are usable: only there does a thread gain by spinning
// for work that another thread is about to hand it (with fewer, it takes the processor from
// the thread that would hand it the work).
NARVO_API bool SpinningPays();

// A lock_guard that locks with SpinLock.
class Locked {
 public:
  explicit Locked(std::mutex& m) : m_(m) { SpinLock(m_); }
  ~Locked() { m_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::mutex& m_;
};

// A bounded pool of threads shared by every connection of the process. Threads start on demand
// up to the bound and end after a while without work. Tasks beyond the bound wait in order.
// Where spinning pays, a thread that finished a task looks for the next one for a short while
// before it sleeps, so that a task posted meanwhile costs its poster no wake-up.
// Thread-safe. The process-wide instance is never destroyed, so tasks may run during exit.
class NARVO_API ThreadPool {
 public:
  explicit ThreadPool(std::size_t maxThreads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  static ThreadPool& Instance();

  void Post(std::function<void()> task);
  // Threads started and not yet ended.
  std::size_t Threads() const;
  // Tasks waiting for a thread. A glance: exact only while nobody posts or takes a task.
  std::size_t Backlog() const;
  // True when a thread spins for work that no posted task claims yet: a task posted now starts
  // at once and costs its poster no wake-up. A glance like Backlog.
  bool SpareSpinner() const;

 private:
  void Work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  // Changed under mutex_; also read without it, for a glance that needs no lock.
  std::atomic<std::size_t> queued_{0};    // tasks_.size()
  std::atomic<std::size_t> idle_{0};      // threads asleep on wake_
  std::atomic<std::size_t> spinning_{0};  // threads looking at queued_; they need no wake-up
  std::size_t max_;
  std::size_t threads_ = 0;
};

// Something the poll thread watches while nobody else reads its descriptor.
class NARVO_API PollTarget {
 public:
  virtual ~PollTarget();
  // Runs on the poll thread when the descriptor became readable or hung up; must not block.
  virtual void OnReadable() = 0;
  // Runs on the poll thread about every Poller::kTickMs after Tick asked for it, until it
  // returns false; must not block.
  virtual bool OnTick();
};

// One epoll thread for the whole process. A watched descriptor is reported once per Arm. The
// thread also ticks, but only while some target asked for ticks: an idle process sleeps.
// Thread-safe; never destroyed.
class NARVO_API Poller {
 public:
  static Poller& Instance();

  // Starts watching `fd` for `target` (disarmed). Returns the key for Arm and Remove.
  std::uint64_t Add(int fd, std::weak_ptr<PollTarget> target);
  // Reports the next readability of `fd` once.
  void Arm(int fd, std::uint64_t key);
  // Withdraws an Arm that has not fired yet.
  void Disarm(int fd, std::uint64_t key);
  // Stops watching; OnReadable may still be running for an earlier event.
  void Remove(int fd, std::uint64_t key);
  // Calls target->OnTick() on each tick until it returns false. The caller asks once: again
  // only after OnTick returned false.
  void Tick(std::weak_ptr<PollTarget> target);

  static constexpr int kTickMs = 1;

 private:
  Poller();
  void Run();
  void RunTicks();

  int epoll_;
  int wakeFd_;
  std::mutex mutex_;
  std::uint64_t nextKey_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<PollTarget>> targets_;
  std::vector<std::weak_ptr<PollTarget>> ticking_;  // under mutex_
  bool sleeping_ = false;                           // without a timeout; under mutex_
};

// The mailbox of a thread: incoming calls of a chain that this thread is blocked on. While the
// thread blocks reading a socket (`reading`), a delivery also signals `wakeFd` so it looks.
struct NARVO_API ThreadSlot {
  ThreadSlot();
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> mailbox;  // under mutex
  bool reading = false;                       // under mutex
  // Set with a delivery from another thread, cleared by the owner under mutex when it looks at
  // the mailbox: a thread that spins instead of sleeping watches it.
  std::atomic<bool> delivered{false};
  const int wakeFd;  // an eventfd
};

// The calling thread's slot (taken on first use). Slots outlive their threads: a notify on the
// slot of a thread that has gone is harmless.
NARVO_API ThreadSlot& CurrentSlot();

// Call chains. A chain id is process-unique when made here; ids from the wire are taken as given.
NARVO_API std::uint64_t CurrentChain();
NARVO_API void SetCurrentChain(std::uint64_t chain);
NARVO_API std::uint64_t NewChain();

// One thread blocked in a Send of `chain`, waiting on `waitingOn`. It lives on that thread's
// stack, so entering and leaving the table allocates nothing.
struct NARVO_API ChainEntry {
  std::uint64_t chain = 0;
  ThreadSlot* slot = nullptr;
  const void* waitingOn = nullptr;
  ChainEntry* next = nullptr;  // in its bucket, the latest entered first
};

// The process-wide record of which thread is blocked in a Send of which chain, and on what.
// Chains are spread over buckets with a lock each, so that callers of different chains (most
// calls start a chain of their own) do not contend.
class NARVO_API ChainTable {
 public:
  static ChainTable& Instance();
  // The thread of `entry.slot` blocks on `entry.chain` (nesting counted). `entry` stays in the
  // table until Leave.
  void Enter(ChainEntry& entry);
  // Takes `entry` out; true when the chain no longer names that thread.
  bool Leave(ChainEntry& entry);
  // The thread that Deliver would give a call of `chain`, or null.
  ThreadSlot* Owner(std::uint64_t chain, const void* onlyOn);
  // Puts `call` in the mailbox of the thread that entered `chain` last (of those waiting on
  // `onlyOn`, when that is set); false when there is none.
  bool Deliver(std::uint64_t chain, std::function<void()>& call, const void* onlyOn);

 private:
  static constexpr int kBucketBits = 6;
  static constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
  struct alignas(64) Bucket {
    std::mutex mutex;
    ChainEntry* head = nullptr;  // under mutex
  };
  Bucket& For(std::uint64_t chain);
  // The latest entry of `chain` in `bucket` (waiting on `onlyOn`, when set); under its lock.
  static ChainEntry* LatestLocked(Bucket& bucket, std::uint64_t chain, const void* onlyOn);

  Bucket buckets_[kBuckets];
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
