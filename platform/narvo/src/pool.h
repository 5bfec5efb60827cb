// The runtime's threads: a bounded pool whose idle threads are the event loop's leader and
// followers, and which runs the application's work (incoming calls, notifications, teardown)
// fairly across connections.
//
// Roles. Every idle thread waits inside EventLoop::WaitAndDispatch: the leader and its
// followers all sleep in the kernel, which hands each event to the one that waited last, so a hot
// thread takes it, the others sleep on, and handing the lead on costs no wake-up. A loop thread
// that is about to run a task first makes sure another thread stays in the loop: there is one
// already, or it starts one; when the pool is at its bound it leaves the task queued and goes on
// reading instead. So reading never stops behind application code. Only when no thread can be
// started at all and no task runs does the last loop thread run one itself. Threads beyond kLoopers end
// after kIdleThreadLife without an event; kLoopers of them stay, asleep without a timeout.
//
// Shards. Where the loop has several shards, each shard in use keeps a loop thread of its own:
// the rules above hold per shard (a thread leaves its shard for a task only when another stays
// in it or starts), a thread going back into the loop keeps to its shard unless another has no
// thread, and the last thread of a shard never ends. The pool keeps at most half its bound of shards; new sources
// go only to the leading shards that have a thread.
//
// Next tasks. A wake-up costs the waker about as much as a short call, and the thread woken
// often finds the task taken already. So a thread whose last task was short (kShortTask) wakes
// nobody for the task queued behind the one it takes: it takes that one next itself. Should it
// block in a call of its own first, HandOff wakes a thread for it; should it not come back within
// kRescueAfter, a deadline does, and for a while every task gets its thread woken again. A
// thread running a task may likewise leave tasks it posts for itself (PostNext, TakeNext); one
// that takes them wakes a thread for other connections' tasks that wait, but not for those other
// threads left for themselves (a connection's lookout each), and no thread back from the loop
// takes those: such a queue is rescued only once its own thread took none of it for
// kRescueAfter. A task posted to it (Post) is for any thread, and takes the left ones along.
//
// Fairness. Tasks are queued per TaskQueue (one per connection) and taken from the queues in
// turn; one queue runs at most `cap` tasks at once, so one connection's calls cannot take every
// thread.
//
// Thread rules: every member may be called from any thread. Tasks run with no runtime lock held.
// Locks (lockorder.h): mutex_, after a connection's and before the chain table's and the loop's;
// it is released while a thread starts.
#ifndef NARVO_SRC_POOL_H
#define NARVO_SRC_POOL_H

#include "eventloop.h"
#include "spin.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zelk {
namespace proglibs {
namespace narvo {

// The tasks of one connection. Guarded by the pool's lock.
class TaskQueue {
 public:
  // Tasks queued and not yet started (a glance).
  std::size_t Queued() const { return tasks_.size(); }

 private:
  friend class ThreadPool;
  friend class QueueRing;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;
  bool listed_ = false;  // in the pool's ring (set by the ring)
  std::shared_ptr<TaskQueue> next_;  // the next in the ring
  // Its tasks were left for the thread that posted them (PostNext), which takes them next; that
  // thread last took one at `heldTaken_`.
  bool held_ = false;
  Clock::time_point heldTaken_{};
};

// The queues with tasks that may start, in turn. Linked through the queues themselves, so that
// listing one allocates nothing: it cannot fail where memory has run out. Under the pool's lock.
class QueueRing {
 public:
  class Iterator {
   public:
    explicit Iterator(const std::shared_ptr<TaskQueue>* at) : at_(at) {}
    const std::shared_ptr<TaskQueue>& operator*() const { return *at_; }
    Iterator& operator++() {
      at_ = &(*at_)->next_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_->get() != other.at_->get(); }

   private:
    const std::shared_ptr<TaskQueue>* at_;
  };
  Iterator begin() const { return Iterator(&head_); }
  Iterator end() const { return Iterator(&None()); }
  bool empty() const { return head_ == nullptr; }
  const std::shared_ptr<TaskQueue>& front() const { return head_; }
  // `queue` is not in the ring; it is listed from now on.
  void push_back(const std::shared_ptr<TaskQueue>& queue) noexcept;
  // `queue` is in the ring, and held apart from it; it is listed no more.
  void erase(const std::shared_ptr<TaskQueue>& queue) noexcept;
  // Whether a queue in the ring has `test` true.
  template <class Test>
  bool any(Test test) const {
    for (const std::shared_ptr<TaskQueue>& queue : *this) {
      if (test(*queue)) return true;
    }
    return false;
  }

 private:
  static const std::shared_ptr<TaskQueue>& None();
  std::shared_ptr<TaskQueue> head_;
  TaskQueue* tail_ = nullptr;
};

class ThreadPool {
 public:
  // The pool of this process, over EventLoop::Instance(). Never destroyed.
  static ThreadPool& Instance();
  ThreadPool();
  ThreadPool(EventLoop& loop, std::size_t maxThreads, std::size_t loopers);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Makes sure a thread waits in every shard in use. False when none does and none can start.
  bool EnsureLooper();
  // Queues `task` on `queue` and sees that a thread takes it. False (the task dropped) when no
  // thread runs and none can start.
  bool Post(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task);

  // As Post, from a thread that runs a task and takes this one itself after it (TakeNext):
  // nobody is woken for it unless that thread blocks in a call of its own (HandOff) or makes no
  // progress for kRescueAfter (see Next tasks).
  bool PostNext(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task);
  // The next task queued on `queue`, taken for the calling thread, which runs a task already;
  // empty when there is none.
  std::function<void()> TakeNext(const std::shared_ptr<TaskQueue>& queue);

  // Called by a thread about to sleep in a call of its own: tasks left for it to take next
  // get a thread woken for them.
  void HandOff();

  std::size_t Threads() const;
  std::size_t MaxThreads() const { return max_; }
  // Tasks queued and not started, over all queues.
  std::size_t Backlog() const;
  // No further thread can start now: at the bound, or the last start failed (a glance).
  bool AtBound() const { return atBound_.load(std::memory_order_relaxed); }

  static constexpr std::size_t kMaxThreads = 64;
  static constexpr std::size_t kLoopers = 2;
  // Another shard opens for each this many sources of the loop.
  static constexpr std::size_t kSourcesPerShard = 2;
  // A task that ran within this is short (see Next tasks).
  static constexpr std::chrono::microseconds kShortTask{30};
  // Tasks left for a thread that made no progress for this long get a thread woken.
  static constexpr std::chrono::microseconds kRescueAfter{500};
  // After such a rescue, how long every task gets a thread woken.
  static constexpr std::chrono::milliseconds kEagerFor{10};

 private:
  // A thread's life; `shard`: the loop shard it starts in, -1 to start on a task.
  void Work(int shard);
  // Under mutex_: a queue with a task that may start, or null; one whose tasks are not left for
  // their poster first, then this thread's own; another thread's only with no rescue to come.
  std::shared_ptr<TaskQueue> NextLocked();
  // Under mutex_: a queue but `except` has tasks that no thread was left to take (see Next tasks).
  bool UnheldWaitLocked(const TaskQueue* except) const;
  // Under mutex_ (held through `lock`): starts another loop thread for `shard`. False when none
  // can.
  bool PromoteLocked(std::unique_lock<SpinningMutex>& lock, int shard);
  // Under mutex_: starts a thread (released meanwhile) in `shard`'s loop, or on a task (-1);
  // false when it could not start.
  bool StartLocked(std::unique_lock<SpinningMutex>& lock, int shard);
  void ListLocked(const std::shared_ptr<TaskQueue>& queue);
  // Under mutex_: takes `queue`'s first task (there is one); an emptied queue is held no more.
  std::function<void()> PopLocked(TaskQueue& queue);
  // Under mutex_: queues `task` on `queue` and lists the queue.
  void QueueLocked(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task);
  // Post, under mutex_ (held through `lock`).
  bool PostLocked(std::unique_lock<SpinningMutex>& lock, const std::shared_ptr<TaskQueue>& queue,
                  std::function<void()> task);
  // Under mutex_: sets atBound_ from the threads and the last start.
  void NoteThreadsLocked();
  // Under mutex_, as this thread takes a task: leaves the next task to it, with a deadline to
  // rescue it; false when every task should get its thread now.
  bool DeferLocked();
  // Under mutex_: the rescue deadline set, kRescueAfter after `from`, unless it is set. False
  // when it cannot be (no memory for it).
  bool ArmRescueLocked(Clock::time_point from);
  // Under mutex_ (held through `lock`): a thread for the next task, woken in the loop or
  // started. False when neither can be had.
  bool WakeForNextLocked(std::unique_lock<SpinningMutex>& lock);
  // The rescue deadline passed.
  void Rescue();
  struct Rescuer;
  // Under mutex_: a shard that a woken loop thread may leave (it has two), or -1.
  int SpareShardLocked() const;
  // Under mutex_: where a thread going back into the loop goes: a shard with no loop thread,
  // else `last`, the shard it came from (else the one with the fewest).
  int JoinShardLocked(int last) const;
  // Under mutex_: threads in the loop (or started for it), over all shards.
  std::size_t LoopersLocked() const;
  // Under mutex_: threads that stay without a timeout.
  std::size_t RestingLocked() const;

  EventLoop& loop_;
  const std::size_t max_;
  const std::size_t loopers_max_;
  const std::size_t cap_;  // tasks of one queue running at once

  mutable SpinningMutex mutex_;
  QueueRing ring_;  // queues with tasks that may start
  std::size_t backlog_ = 0;
  std::size_t threads_ = 0;
  // Threads in each shard's loop, or started for it.
  std::size_t shardLoopers_[EventLoop::kMaxShards] = {};
  int shards_ = 1;  // shards of the loop the pool may keep a thread in
  int open_ = 1;    // the leading shards that were given one; they keep one
  std::size_t running_ = 0;   // running tasks
  bool startFailed_ = false;  // the last start failed: said once in a trace line
  // No thread may start now: at the bound, or the last start failed. Written under mutex_.
  std::atomic<bool> atBound_{false};
  // Tasks are left for a thread to take next (see Next tasks); read without the lock by HandOff.
  std::atomic<bool> deferred_{false};
  Clock::time_point progress_{};    // a task was last taken
  Clock::time_point eagerUntil_{};  // no task is left for a thread until then
  std::shared_ptr<Rescuer> rescuer_;
  std::uint64_t rescueKey_ = 0;
  bool rescueArmed_ = false;
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
