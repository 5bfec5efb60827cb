// Call routing shared by every connection of the process: each thread's slot (where it sleeps
// and where calls of its chain are left for it), call chains, and the table of which thread is
// blocked in a Send of which chain. A call of a chain whose thread is blocked in Send runs on that
// thread (a callback to any depth needs no other thread); any other call goes to the pool.
//
// Thread rules: CurrentSlot and the chain functions act on the calling thread; a slot's Watch,
// Glance, SleepWatching and Drain are called by its own thread alone. ChainTable is
// called from any thread; it reaches a slot only under the bucket lock, while the slot's thread
// is inside Send. Others that wake a slot hold it by its shared pointer.
// Locks (lockorder.h): a ChainTable bucket lock, then ThreadSlot::mutex.
#ifndef NARVO_SRC_ROUTING_H
#define NARVO_SRC_ROUTING_H

#include "spin.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <deque>
#include <functional>
#include <mutex>

namespace zelk {
namespace proglibs {
namespace narvo {

// Where one thread sleeps while it waits in Send: an eventfd that wakers write, and its
// mailbox of calls of the chain it is blocked on.
struct ThreadSlot {
  ThreadSlot();
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // Wakes the thread (its next or current wait returns).
  void Notify();
  // Wakes the thread if it sleeps: a thread that is still looking (spinning) sees the change
  // itself, and writing its eventfd would cost both a system call.
  void Wake() {
    if (asleep.load(std::memory_order_seq_cst)) Notify();
  }
  // Clears earlier notifications; the owner calls it after waking.
  void Drain();
  // Puts a call in the mailbox and wakes the thread.
  void Deliver(std::function<void()> call);
  // The next call of the mailbox, or an empty function.
  std::function<void()> TakeCall();
  // A glance without the lock: the mailbox holds a call.
  bool HasMail() const { return hasMail_.load(std::memory_order_acquire); }
  bool Usable() const { return wakeFd >= 0; }

  // Sleeping on a socket too, in the thread's own epoll set, where the socket is watched
  // edge-triggered for bytes, its end, and the peer taking bytes from it (send space freed,
  // which a poll for input never reports). Watch has the set watch `socket` (its connection
  // named by `key`) beside wakeFd, in place of the one watched before; false when it cannot
  // (no descriptor to be had). Glance takes the edges the set holds without sleeping (some
  // left from earlier waits); SleepWatching sleeps until one comes. Both say what came.
  static constexpr unsigned kMail = 1;   // wakeFd was written
  static constexpr unsigned kInput = 2;  // bytes came
  static constexpr unsigned kEnd = 4;    // the peer closed (read to the end: no edge follows)
  static constexpr unsigned kTaken = 8;  // the peer read from the socket
  bool Watch(int socket, std::uint64_t key);
  unsigned Glance() { return WaitWatched(0); }
  unsigned SleepWatching() { return WaitWatched(-1); }

  const int wakeFd;  // an eventfd; -1 when none could be had
  // Set by the thread just before it sleeps on wakeFd, after which it looks once more at what it
  // waits for; a waker sets what it gives, then reads this.
  std::atomic<bool> asleep{false};
  SpinningMutex mutex;
  std::deque<std::function<void()>> mailbox;  // under mutex

 private:
  unsigned WaitWatched(int timeoutMs);

  std::atomic<bool> hasMail_{false};  // !mailbox.empty(), set and cleared under mutex
  int waitEpoll_ = -1;
  unsigned epollGeneration_ = 0;  // the fork generation that made waitEpoll_
  int watchedFd_ = -1;
  std::uint64_t watchedKey_ = 0;
};

// The calling thread's slot, made on first use, and again while it has no wake-up descriptor. A waker that may reach it after the thread has
// left its wait holds it by this pointer; it is freed when the thread and every holder are gone.
const std::shared_ptr<ThreadSlot>& CurrentSlot();

// Call chains. A chain id made here is unique (64 bits from a keyed hash) and cannot be told from
// the ids seen before it; ids from the wire are taken as given.
std::uint64_t CurrentChain();
void SetCurrentChain(std::uint64_t chain);
std::uint64_t NewChain();

// One thread blocked in a Send of `chain`, waiting on `waitingOn`. It lives on that thread's
// stack, so entering and leaving the table allocates nothing.
struct ChainEntry {
  std::uint64_t chain = 0;
  ThreadSlot* slot = nullptr;
  const void* waitingOn = nullptr;
  ChainEntry* next = nullptr;  // in its bucket, the latest entered first
};

// Which thread is blocked in a Send of which chain. Chains are spread over buckets with a lock
// each, so that callers of different chains (most calls start a chain of their own) do not
// contend. An empty bucket is seen without its lock: a process that never waits on a chain (a
// server) takes no lock to route its calls.
class ChainTable {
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
  // `onlyOn`, when that is set) and wakes it; false (and `call` untouched) when there is none.
  bool Deliver(std::uint64_t chain, std::function<void()>& call, const void* onlyOn);

 private:
  static constexpr int kBucketBits = 6;
  static constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
  struct alignas(64) Bucket {
    SpinningMutex mutex;
    // Changed under mutex; read without it only to see that the bucket is empty. An entry is in
    // before its thread writes the call that the chain's calls answer.
    std::atomic<ChainEntry*> head{nullptr};
  };
  Bucket& For(std::uint64_t chain);
  static ChainEntry* LatestLocked(Bucket& bucket, std::uint64_t chain, const void* onlyOn);

  Bucket buckets_[kBuckets];
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
