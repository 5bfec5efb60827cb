#include "pool.h"

#include "eventloop.h"
#include "forkguard.h"

#include <kep/trace.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
// A thread beyond the pool's first ones that got no event for this long ends.
constexpr auto kIdleThreadLife = std::chrono::seconds(60);

// Set while this thread dispatches a batch of loop events: the first task it posts is left for it
// to take once the batch is done, so that posting it wakes nobody.
thread_local bool batchCredit = false;

// The queue whose tasks this thread left for itself to take next (PostNext): kept in Work's
// frame, so that the thread-local is a plain pointer (see runningOn in connection_io.cpp); null
// on threads other than the pool's.
thread_local std::weak_ptr<TaskQueue>* heldHere = nullptr;

void Trace(int line, const std::string& text) {
  kep_trc_log(__FILE__, line, "zelk::proglibs::narvo::ThreadPool", "NARVO",
              kep_trc_msg(text.c_str()));
}
}  // namespace

// Owns the rescue deadline in the loop.
struct ThreadPool::Rescuer final : public IoSource {
  explicit Rescuer(ThreadPool& owner) : pool(owner) {}
  void OnEvents(std::uint32_t) override {}
  void OnDeadline() override { pool.Rescue(); }
  void OnFailure(const char*) override {}
  ThreadPool& pool;
};

ThreadPool& ThreadPool::Instance() { return ForkLocal<ThreadPool>(); }

ThreadPool::ThreadPool() : ThreadPool(EventLoop::Instance(), kMaxThreads, kLoopers) {}

ThreadPool::ThreadPool(EventLoop& loop, std::size_t maxThreads, std::size_t loopers)
    : loop_(loop),
      max_(maxThreads < 2 ? 2 : maxThreads),
      loopers_max_(loopers < 1 ? 1 : loopers),
      cap_(max_ / 2) {
  shards_ = std::max(1, std::min(loop_.Shards(), static_cast<int>(max_ / 2)));
}

std::size_t ThreadPool::Threads() const {
  std::lock_guard<SpinningMutex> lock(mutex_);
  return threads_;
}

std::size_t ThreadPool::Backlog() const {
  std::lock_guard<SpinningMutex> lock(mutex_);
  return backlog_;
}

bool ThreadPool::StartLocked(std::unique_lock<SpinningMutex>& lock, int shard) {
  ++threads_;
  if (shard >= 0) ++shardLoopers_[shard];
  lock.unlock();
  bool started = true;
  try {
    std::thread([this, shard] { Work(shard); }).detach();
  } catch (const std::exception& e) {
    started = false;
    lock.lock();
    --threads_;
    if (shard >= 0) --shardLoopers_[shard];
    const bool first = !startFailed_;
    startFailed_ = true;
    lock.unlock();
    try {
      if (first) Trace(__LINE__, std::string("cannot start a thread: ") + e.what());
    } catch (const std::exception&) {
      // No memory for the line either: the callers go on without the thread all the same.
    }
  }
  lock.lock();
  if (started) startFailed_ = false;
  NoteThreadsLocked();
  return started;
}

void ThreadPool::NoteThreadsLocked() {
  atBound_.store(startFailed_ || threads_ >= max_, std::memory_order_relaxed);
}

bool ThreadPool::PromoteLocked(std::unique_lock<SpinningMutex>& lock, int shard) {
  return threads_ < max_ && StartLocked(lock, shard);
}

bool ThreadPool::EnsureLooper() {
  // A process with few sources needs one shard (and one thread); the others open as sources
  // come.
  const int wanted = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(shards_), 1 + loop_.Sources() / kSourcesPerShard));
  std::unique_lock<SpinningMutex> lock(mutex_);
  const int want = std::max(wanted, open_);
  int kept = want;  // leading shards with a loop thread
  for (int s = 0; s < want; ++s) {
    if (shardLoopers_[s] > 0 || PromoteLocked(lock, s)) continue;
    kept = std::min(kept, s);
  }
  // An open shard keeps its thread; new sources go only where a thread reads them.
  open_ = std::max(open_, kept);
  loop_.UseShards(open_);
  return LoopersLocked() > 0;
}

int ThreadPool::SpareShardLocked() const {
  int best = -1;
  for (int s = 0; s < open_; ++s) {
    if (shardLoopers_[s] > 1 && (best < 0 || shardLoopers_[s] > shardLoopers_[best])) best = s;
  }
  return best;
}

int ThreadPool::JoinShardLocked(int last) const {
  int fewest = 0;
  for (int s = 0; s < open_; ++s) {
    if (shardLoopers_[s] < shardLoopers_[fewest]) fewest = s;
  }
  // A thread keeps to its shard, where its connections' work comes, unless one has nobody.
  if (shardLoopers_[fewest] == 0 || last < 0 || last >= open_) return fewest;
  return last;
}

std::size_t ThreadPool::LoopersLocked() const {
  std::size_t all = 0;
  for (int s = 0; s < shards_; ++s) all += shardLoopers_[s];
  return all;
}

std::size_t ThreadPool::RestingLocked() const {
  return std::max(loopers_max_, static_cast<std::size_t>(open_));
}

const std::shared_ptr<TaskQueue>& QueueRing::None() {
  static const std::shared_ptr<TaskQueue> none;
  return none;
}

void QueueRing::push_back(const std::shared_ptr<TaskQueue>& queue) noexcept {
  queue->listed_ = true;
  queue->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = queue;
  } else {
    head_ = queue;
  }
  tail_ = queue.get();
}

void QueueRing::erase(const std::shared_ptr<TaskQueue>& queue) noexcept {
  std::shared_ptr<TaskQueue>* link = &head_;
  TaskQueue* before = nullptr;
  while (link->get() != queue.get()) {
    before = link->get();
    link = &(*link)->next_;
  }
  *link = std::move(queue->next_);  // the caller holds `queue`: it lives on
  if (tail_ == queue.get()) tail_ = before;
  queue->listed_ = false;
}

void ThreadPool::ListLocked(const std::shared_ptr<TaskQueue>& queue) {
  if (!queue->listed_ && !queue->tasks_.empty() && queue->running_ < cap_) ring_.push_back(queue);
}

bool ThreadPool::DeferLocked() {
  if (progress_ < eagerUntil_) return false;
  if (rescueKey_ == 0) {
    try {
      rescuer_ = std::make_shared<Rescuer>(*this);
      rescueKey_ = loop_.AddDeadlineSource(rescuer_);
    } catch (const std::exception&) {
      return false;  // no memory for the rescue: nothing is left to wait for one
    }
    if (rescueKey_ == 0) return false;
  }
  if (!ArmRescueLocked(progress_)) return false;
  deferred_.store(true, std::memory_order_relaxed);
  return true;
}

bool ThreadPool::ArmRescueLocked(Clock::time_point from) {
  if (rescueArmed_) return true;
  try {
    loop_.SetDeadline(rescueKey_, from + kRescueAfter);
  } catch (const std::exception&) {
    return false;
  }
  rescueArmed_ = true;
  return true;
}

bool ThreadPool::WakeForNextLocked(std::unique_lock<SpinningMutex>& lock) {
  const int spare = SpareShardLocked();
  if (spare >= 0) {
    loop_.Wake(spare);  // one of the loop threads takes it; another stays in the loop
    return true;
  }
  return threads_ < max_ && StartLocked(lock, -1);
}

void ThreadPool::HandOff() {
  if (!deferred_.load(std::memory_order_relaxed)) return;
  std::unique_lock<SpinningMutex> lock(mutex_);
  if (!deferred_.load(std::memory_order_relaxed)) return;
  if (heldHere != nullptr) {
    if (const std::shared_ptr<TaskQueue> held = heldHere->lock()) held->held_ = false;
    heldHere->reset();
  }
  // What other threads left for themselves stays theirs (and their rescue's).
  const bool othersHeld = ring_.any([](const TaskQueue& q) { return q.held_; });
  deferred_.store(othersHeld, std::memory_order_relaxed);
  if (UnheldWaitLocked(nullptr)) WakeForNextLocked(lock);
}

void ThreadPool::Rescue() {
  std::unique_lock<SpinningMutex> lock(mutex_);
  rescueArmed_ = false;
  if (!deferred_.load(std::memory_order_relaxed)) return;
  if (ring_.empty()) {
    deferred_.store(false, std::memory_order_relaxed);
    return;
  }
  // Tasks left for whichever thread takes the next count from the last take; those left for
  // their poster, from its last take of them.
  Clock::time_point since = Clock::time_point::max();
  if (UnheldWaitLocked(nullptr)) since = progress_;
  for (const std::shared_ptr<TaskQueue>& queue : ring_) {
    if (queue->held_) since = std::min(since, queue->heldTaken_);
  }
  const Clock::time_point now = Clock::now();
  // Tasks are being taken: look again later (or now, if the deadline cannot be set).
  if (since != Clock::time_point::max() && now - since < kRescueAfter && ArmRescueLocked(since)) {
    return;
  }
  // The thread they were left to is held up: they get a thread, and for a while every task
  // does.
  eagerUntil_ = now + kEagerFor;
  for (const std::shared_ptr<TaskQueue>& queue : ring_) queue->held_ = false;
  deferred_.store(false, std::memory_order_relaxed);
  WakeForNextLocked(lock);
}

std::shared_ptr<TaskQueue> ThreadPool::NextLocked() {
  for (const std::shared_ptr<TaskQueue>& queue : ring_) {
    if (!queue->held_) return queue;
  }
  // Every listed queue is held. What this thread left for itself, it takes now; what others left
  // for themselves is theirs until their rescue, if one is to come.
  std::shared_ptr<TaskQueue> own = heldHere != nullptr ? heldHere->lock() : nullptr;
  if (own && own->listed_) return own;
  return ring_.empty() || rescueArmed_ ? nullptr : ring_.front();
}

bool ThreadPool::UnheldWaitLocked(const TaskQueue* except) const {
  return ring_.any([except](const TaskQueue& q) { return &q != except && !q.held_; });
}

std::function<void()> ThreadPool::PopLocked(TaskQueue& queue) {
  std::function<void()> task = std::move(queue.tasks_.front());
  queue.tasks_.pop_front();
  --backlog_;
  if (queue.tasks_.empty()) queue.held_ = false;  // nothing left for its poster
  return task;
}

void ThreadPool::QueueLocked(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task) {
  queue->tasks_.push_back(std::move(task));
  ++backlog_;
  ListLocked(queue);
}

bool ThreadPool::Post(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task) {
  std::unique_lock<SpinningMutex> lock(mutex_);
  return PostLocked(lock, queue, std::move(task));
}

bool ThreadPool::PostLocked(std::unique_lock<SpinningMutex>& lock,
                            const std::shared_ptr<TaskQueue>& queue, std::function<void()> task) {
  // Tasks left for their posters do not count: those threads wake nobody for this one.
  const bool wasEmpty = !UnheldWaitLocked(nullptr);
  // This one is for whichever thread comes, and the tasks left before it go first.
  queue->held_ = false;
  QueueLocked(queue, std::move(task));
  const int spare = SpareShardLocked();
  // A wake-up costs the waker a system call and more: while tasks wait already, the thread
  // that takes one wakes the next, so the poster need not.
  if (!wasEmpty && spare >= 0) return true;
  if (batchCredit) {
    batchCredit = false;  // this thread takes it after its batch
    return true;
  }
  if (WakeForNextLocked(lock)) return true;
  if (threads_ == 0) {
    // Nobody can ever take it.
    queue->tasks_.pop_back();
    --backlog_;
    return false;
  }
  // A loop thread takes it if another can stay in the loop.
  for (int s = 0; s < open_; ++s) {
    if (shardLoopers_[s] > 0) {
      loop_.Wake(s);
      break;
    }
  }
  return true;
}

bool ThreadPool::PostNext(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task) {
  std::unique_lock<SpinningMutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  if (threads_ == 0 || now < eagerUntil_) return PostLocked(lock, queue, std::move(task));
  // The poster is making progress; its rescue counts from now.
  progress_ = now;
  // Not a pool thread's, or no rescue could be set: for any thread.
  if (heldHere == nullptr || !DeferLocked()) return PostLocked(lock, queue, std::move(task));
  queue->held_ = true;
  queue->heldTaken_ = now;
  *heldHere = queue;
  QueueLocked(queue, std::move(task));
  return true;
}

std::function<void()> ThreadPool::TakeNext(const std::shared_ptr<TaskQueue>& queue) {
  std::unique_lock<SpinningMutex> lock(mutex_);
  std::function<void()> task;
  if (!queue->tasks_.empty()) {
    task = PopLocked(*queue);
    progress_ = Clock::now();
    queue->heldTaken_ = progress_;
    if (queue->tasks_.empty() && queue->listed_) ring_.erase(queue);
  }
  if (ring_.empty()) {
    deferred_.store(false, std::memory_order_relaxed);
  } else if (UnheldWaitLocked(queue.get())) {
    // Other connections' tasks wait, perhaps posted on the promise that a thread taking one
    // wakes the next; this thread takes only its own. Those other threads left for themselves
    // are theirs to take: a wake-up for them would only take them from their batch.
    WakeForNextLocked(lock);
  }
  return task;
}

void ThreadPool::Work(int shard) {
  std::weak_ptr<TaskQueue> held;
  heldHere = &held;
  struct Leave {
    ~Leave() { heldHere = nullptr; }
  } leave;
  std::unique_lock<SpinningMutex> lock(mutex_);
  int last = shard;  // the shard this thread was in last
  bool lastShort = false;  // the last task this thread ran was short
  for (;;) {
    if (shard >= 0) {
      // The first threads sleep without a timeout, so an idle process never wakes.
      const bool spare = threads_ > RestingLocked();
      lock.unlock();
      batchCredit = true;
      const int got = loop_.WaitAndDispatch(
          shard, spare ? static_cast<int>(kIdleThreadLife.count() * 1000) : -1);
      batchCredit = false;
      lock.lock();
      --shardLoopers_[shard];
      last = shard;
      shard = -1;
      if (got == 0 && ring_.empty() && threads_ > RestingLocked() && shardLoopers_[last] > 0) {
        --threads_;
        NoteThreadsLocked();
        return;
      }
    }
    std::shared_ptr<TaskQueue> queue = NextLocked();
    // Reading must go on while this thread runs the task: another thread stays in its shard of
    // the loop, or one starts. When none can start and no thread runs a task, this one runs it
    // anyway: the loop pauses, but no task waits for a thread that cannot come.
    const auto loopGoesOn = [&] {
      if (last < 0) return LoopersLocked() > 0 || PromoteLocked(lock, JoinShardLocked(0));
      return shardLoopers_[last] > 0 || PromoteLocked(lock, last);
    };
    if (queue && (loopGoesOn() || running_ == 0)) {
      queue = NextLocked();  // PromoteLocked may have let the lock go
      if (!queue) continue;
      ring_.erase(queue);
      std::function<void()> task = PopLocked(*queue);
      ++queue->running_;
      ++running_;
      ListLocked(queue);
      const Clock::time_point began = Clock::now();
      progress_ = began;
      if (ring_.empty()) {
        deferred_.store(false, std::memory_order_relaxed);
      } else if (UnheldWaitLocked(nullptr) && !(lastShort && DeferLocked())) {
        WakeForNextLocked(lock);  // for the next task, should this one block
      }
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task reports its own failures; nothing escapes into the pool.
      }
      task = nullptr;  // its captures go before the next task, outside the lock
      lastShort = Clock::now() - began < kShortTask;
      lock.lock();
      --queue->running_;
      --running_;
      ListLocked(queue);
      continue;
    }
    // Nothing this thread may run: back into the loop.
    shard = JoinShardLocked(last);
    ++shardLoopers_[shard];
  }
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
