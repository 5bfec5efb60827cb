/*
 * Runs queued tasks on a bounded set of detached threads, watches descriptors from one polling
 * thread, and hands calls to a thread entered for the same call chain. The pool counts idle and
 * spinning threads to choose between relying on one and starting another. The poller holds its
 * targets weakly and calls them without its lock held. For chains, Enter links an entry that
 * points to a thread's slot, Deliver puts a call in the mailbox of the newest matching one, and
 * Leave unlinks it.
 */
#include "dispatch.h"

#include <kep/trace.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
constexpr auto kIdleThreadLife = std::chrono::seconds(10);
constexpr std::size_t kPoolBound = 64;
// How long a pool thread that ran out of tasks looks for the next one before it sleeps.
constexpr auto kPoolSpin = std::chrono::microseconds(50);
}  // namespace

bool SpinningPays() {
  static const bool pays = [] {
    cpu_set_t usable;
    if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return false;
    return CPU_COUNT(&usable) > 2;
  }();
  return pays;
}

// Returns with m held whichever way it was taken, so callers wrap it with std::adopt_lock. After
// 100 failed tries it blocks.
void SpinLock(std::mutex& m) {
  for (int i = 0; i < 100; ++i) {
    if (m.try_lock()) return;
    CpuRelax();
  }
  m.lock();
}

// A bound of 0 becomes 1, since otherwise Post would queue tasks that no thread is ever started
// for.
ThreadPool::ThreadPool(std::size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

ThreadPool& ThreadPool::Instance() {
  // Never deleted, because detached threads may still use the pool during process exit.
  static ThreadPool* pool = new ThreadPool(kPoolBound);
  return *pool;
}

void ThreadPool::Post(std::function<void()> task) {
  SpinLock(mutex_);
  std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
  tasks_.push_back(std::move(task));
  const std::size_t waiting = tasks_.size();
  queued_.store(waiting, std::memory_order_release);
  if (waiting <= spinning_) return;  // a spinning thread takes it
  // With 3 tasks waiting, 1 idle thread and 1 spinning, 3 > 2 starts a thread; with 2 waiting, an
  // idle one is notified instead. The new thread is counted before the unlock, so concurrent posts
  // cannot pass max_.
  if (waiting > idle_ + spinning_ && threads_ < max_) {
    ++threads_;
    lock.unlock();
    std::thread([this] { Work(); }).detach();
    return;
  }
  lock.unlock();
  wake_.notify_one();
}

bool ThreadPool::SpareSpinner() const {
  return spinning_.load(std::memory_order_relaxed) > queued_.load(std::memory_order_relaxed);
}

std::size_t ThreadPool::Threads() const {
  Locked lock(mutex_);
  return threads_;
}

// An estimate, read without the lock: 5 queued with 3 ready gives 2, and 1 queued with 3 ready
// gives 0 instead of wrapping around.
std::size_t ThreadPool::Backlog() const {
  const std::size_t queued = queued_.load(std::memory_order_relaxed);
  const std::size_t ready =
      idle_.load(std::memory_order_relaxed) + spinning_.load(std::memory_order_relaxed);
  return queued > ready ? queued - ready : 0;
}

void ThreadPool::Work() {
  SpinLock(mutex_);
  std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
  const bool spin = SpinningPays();
  for (;;) {
    if (spin && tasks_.empty()) {
      ++spinning_;
      lock.unlock();
      // Several threads may see the same task come: those that find the lock taken or the task
      // gone spin on rather than queue for the lock or go to sleep.
      const bool locked = SpinUntil(kPoolSpin, [this] {
        if (queued_.load(std::memory_order_acquire) == 0 || !mutex_.try_lock()) return false;
        if (!tasks_.empty()) return true;  // and keeps the lock
        mutex_.unlock();
        return false;
      });
      if (!locked) SpinLock(mutex_);
      lock = std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
      // Lowered under the lock and before tasks_ is tested again: a Post that relied on this
      // spinner has already queued its task, so it is not slept through.
      --spinning_;
    }
    while (tasks_.empty()) {
      ++idle_;
      bool woken = wake_.wait_for(lock, kIdleThreadLife, [this] { return !tasks_.empty(); });
      --idle_;
      // The time ran out with tasks_ still empty. The count drops under the same lock, so a later
      // Post no longer reckons with this thread.
      if (!woken) {
        --threads_;
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks handle their own failures; nothing may end a pool thread.
    }
    task = nullptr;  // released before the lock is taken again
    lock.lock();
  }
}

PollTarget::~PollTarget() = default;

bool PollTarget::OnTick() { return false; }

namespace {
constexpr std::uint64_t kWakeKey = 0;  // the key of the poll thread's own eventfd
}  // namespace

Poller::Poller()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_ < 0 || wakeFd_ < 0) {
    std::string text = std::string("epoll_create1 or eventfd failed: ") + std::strerror(errno);
    kep_trc_log(__FILE__, __LINE__, "zelk::proglibs::narvo::Poller::Poller", "NARVO",
                kep_trc_msg(text.c_str()));
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event);
  std::thread([this] { Run(); }).detach();
}

Poller& Poller::Instance() {
  static Poller* poller = new Poller();
  return *poller;
}

std::uint64_t Poller::Add(int fd, std::weak_ptr<PollTarget> target) {
  std::uint64_t key;
  {
    // Stored before epoll_ctl, so that a first event already finds its target. Keys count up
    // instead of following fd numbers, so a late event for a closed fd cannot reach the target of
    // a new one with the same number.
    Locked lock(mutex_);
    key = nextKey_++;
    targets_[key] = std::move(target);
  }
  epoll_event event{};
  // No input is asked for until Arm, but epoll still reports EPOLLERR and EPOLLHUP, once.
  event.events = EPOLLONESHOT;
  event.data.u64 = key;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  return key;
}

// Good for one report: EPOLLONESHOT then silences fd until it is armed again.
void Poller::Arm(int fd, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = key;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

void Poller::Disarm(int fd, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLONESHOT;
  event.data.u64 = key;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

// An event that Run has already fetched finds no key afterwards and is dropped, but an OnReadable
// already under way is not waited for.
void Poller::Remove(int fd, std::uint64_t key) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  Locked lock(mutex_);
  targets_.erase(key);
}

void Poller::Tick(std::weak_ptr<PollTarget> target) {
  bool wake;
  {
    Locked lock(mutex_);
    ticking_.push_back(std::move(target));
    wake = sleeping_;
    // Cleared so that only the first Tick after Run announced its sleep writes to the eventfd. If
    // Run has not reached epoll_wait yet, the eventfd stays readable and ends that wait at once.
    sleeping_ = false;
  }
  if (wake) {
    std::uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
  }
}

void Poller::RunTicks() {
  std::vector<std::weak_ptr<PollTarget>> current;
  {
    Locked lock(mutex_);
    // Taken out whole so that OnTick runs without the lock and may itself call Tick. Targets that
    // are gone or return false are not put back.
    current.swap(ticking_);
  }
  std::vector<std::weak_ptr<PollTarget>> kept;
  for (auto& weak : current) {
    std::shared_ptr<PollTarget> target = weak.lock();
    if (target && target->OnTick()) kept.push_back(std::move(weak));
  }
  Locked lock(mutex_);
  for (auto& weak : kept) ticking_.push_back(std::move(weak));
}

void Poller::Run() {
  using Clock = std::chrono::steady_clock;
  epoll_event events[64];
  Clock::time_point lastTick = Clock::now();
  for (;;) {
    bool ticking;
    {
      Locked lock(mutex_);
      ticking = !ticking_.empty();
      sleeping_ = !ticking;
    }
    int n = ::epoll_wait(epoll_, events, 64, ticking ? kTickMs : -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;  // epoll_event is packed: copy first
      if (key == kWakeKey) {
        std::uint64_t count;
        ssize_t r = ::read(wakeFd_, &count, sizeof count);
        (void)r;
        continue;
      }
      std::shared_ptr<PollTarget> target;
      {
        Locked lock(mutex_);
        auto it = targets_.find(key);
        if (it != targets_.end()) target = it->second.lock();
      }
      if (target) target->OnReadable();
    }
    // Time spent without tick targets does not count towards the first tick. Since each wait gets
    // a full kTickMs, an event at 0.9 of a period can put the next tick at about 1.9.
    const Clock::time_point now = Clock::now();
    if (!ticking) {
      lastTick = now;
    } else if (now - lastTick >= std::chrono::milliseconds(kTickMs)) {
      lastTick = now;
      RunTicks();
    }
  }
}

ThreadSlot::ThreadSlot() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadSlot::~ThreadSlot() {
  if (wakeFd >= 0) ::close(wakeFd);
}

namespace {

// Slots of ended threads, for reuse: a slot is never destroyed, so a wake-up that reaches it late
// (after its thread left the wait) is only a spurious wake-up of a later owner.
struct SlotPool {
  std::mutex mutex;
  std::vector<ThreadSlot*> free;
};

SlotPool& Slots() {
  static SlotPool* pool = new SlotPool();
  return *pool;
}

struct SlotHolder {
  ThreadSlot* slot;
  SlotHolder() {
    SlotPool& pool = Slots();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.free.empty()) {
      slot = new ThreadSlot();
    } else {
      slot = pool.free.back();
      pool.free.pop_back();
    }
  }
  ~SlotHolder() {
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->mailbox.clear();
      slot->reading = false;
    }
    // Drained only after reading is cleared: Deliver writes under slot->mutex and only while
    // reading is set, so it cannot leave a count behind for the next owner.
    std::uint64_t count;
    ssize_t r = ::read(slot->wakeFd, &count, sizeof count);
    (void)r;
    SlotPool& pool = Slots();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.free.push_back(slot);
  }
};

}  // namespace

ThreadSlot& CurrentSlot() {
  thread_local SlotHolder holder;
  return *holder.slot;
}

namespace {
thread_local std::uint64_t currentChain = 0;
std::atomic<std::uint64_t> chainCounter{0};
// This process's id, cached: a system call per call out costs as much as the rest of the path.
std::atomic<std::uint64_t> cachedPid{0};

std::uint64_t ProcessId() {
  // A forked child inherits the cached id, so the handler zeroes it there and the next call asks
  // the system again.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cachedPid.store(0); });
    return true;
  }();
  (void)registered;
  std::uint64_t pid = cachedPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::uint64_t>(::getpid());
    cachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}
}  // namespace

std::uint64_t CurrentChain() { return currentChain; }
void SetCurrentChain(std::uint64_t chain) { currentChain = chain; }

std::uint64_t NewChain() {
  // The pid in the high bits keeps ids of different processes apart on one chain.
  std::uint64_t pid = ProcessId() & 0xFFFFFFu;
  // The low 24 bits of the pid sit above a 40-bit counter: the first call in a process with pid 5
  // gives 5 * 2^40 + 1.
  return (pid << 40) | ((chainCounter.fetch_add(1) + 1) & 0xFFFFFFFFFFull);
}

ChainTable& ChainTable::Instance() {
  static ChainTable* table = new ChainTable();
  return *table;
}

ChainTable::Bucket& ChainTable::For(std::uint64_t chain) {
  // Chain ids carry a process id in the high bits and a counter in the low ones: mix both.
  const std::uint64_t mixed = (chain ^ (chain >> 40)) * 0x9E3779B97F4A7C15ull;
  return buckets_[mixed >> (64 - kBucketBits)];
}

// The caller holds bucket.mutex. Enter adds at the head, so the first match is the newest; a null
// onlyOn accepts any waitingOn.
ChainEntry* ChainTable::LatestLocked(Bucket& bucket, std::uint64_t chain, const void* onlyOn) {
  for (ChainEntry* at = bucket.head; at != nullptr; at = at->next) {
    if (at->chain == chain && (onlyOn == nullptr || at->waitingOn == onlyOn)) return at;
  }
  return nullptr;
}

// Links the caller's own object into the list: it must stay in place, with chain unchanged, until
// Leave, which works out the bucket from chain again.
void ChainTable::Enter(ChainEntry& entry) {
  Bucket& bucket = For(entry.chain);
  Locked lock(bucket.mutex);
  entry.next = bucket.head;
  bucket.head = &entry;
}

bool ChainTable::Leave(ChainEntry& entry) {
  Bucket& bucket = For(entry.chain);
  Locked lock(bucket.mutex);
  for (ChainEntry** link = &bucket.head; *link != nullptr; link = &(*link)->next) {
    if (*link == &entry) {
      *link = entry.next;
      break;
    }
  }
  entry.next = nullptr;
  // Tells whether that was the slot's last entry for the chain: if a thread entered A and then B,
  // leaving B returns false and leaving A after it returns true.
  for (ChainEntry* at = bucket.head; at != nullptr; at = at->next) {
    if (at->chain == entry.chain && at->slot == entry.slot) return false;
  }
  return true;
}

ThreadSlot* ChainTable::Owner(std::uint64_t chain, const void* onlyOn) {
  Bucket& bucket = For(chain);
  Locked lock(bucket.mutex);
  ChainEntry* entry = LatestLocked(bucket, chain, onlyOn);
  return entry == nullptr ? nullptr : entry->slot;
}

bool ChainTable::Deliver(std::uint64_t chain, std::function<void()>& call, const void* onlyOn) {
  Bucket& bucket = For(chain);
  // Held until the call is in the mailbox, so Leave cannot finish between the lookup and the push.
  // The order is bucket lock first, then slot lock.
  Locked lock(bucket.mutex);
  ChainEntry* entry = LatestLocked(bucket, chain, onlyOn);
  // The call is moved from only on success, so after false the caller still has it.
  if (entry == nullptr) return false;
  ThreadSlot* slot = entry->slot;
  {
    Locked slotLock(slot->mutex);
    slot->mailbox.push_back(std::move(call));
    slot->delivered.store(true, std::memory_order_release);
    if (slot->reading) {
      std::uint64_t one = 1;
      ssize_t r = ::write(slot->wakeFd, &one, sizeof one);
      (void)r;
    }
  }
  slot->wake.notify_all();
  return true;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
