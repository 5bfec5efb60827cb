/*
 * Turns kernel readiness, wake-ups and passed deadlines into calls on registered sources. A 64-bit
 * key ties the parts together: it travels in the epoll event, its remainder names the shard, and
 * it looks up both the weak reference to the source and the deadline record. Registration fills
 * those tables before the descriptor enters epoll, and removal takes the descriptor out first.
 * WaitAndDispatch sorts what epoll returns by key into a wake-up, the timer or a source. Handlers
 * are called after the table locks are released, so they may call back into the loop.
 */
#include "eventloop.h"

#include "forkguard.h"

#include <kep/trace.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
constexpr std::uint64_t kTimerKey = 1;
// With 4 shards of 8 eventfds these are 2 to 33. Source keys start at 16 * 4 = 64, so the ranges
// cannot meet.
constexpr std::uint64_t kFirstWakeKey = 2;  // and the next kMaxShards * kWakeFds - 1
// One event per wait: events that are ready together go to different threads (the kernel wakes
// another waiter for what a thread left), so connections are read in parallel.
constexpr int kBatch = 1;

void Trace(int line, const std::string& text) {
  kep_trc_log(__FILE__, line, "zelk::proglibs::narvo::EventLoop", "NARVO",
              kep_trc_msg(text.c_str()));
}
}  // namespace

IoSource::~IoSource() = default;
void IoSource::OnDeadline() {}

namespace {
// ForkLocal creates its object without arguments, which for a plain EventLoop would mean one
// shard.
struct DefaultLoop : EventLoop {
  DefaultLoop() : EventLoop(DefaultShards()) {}
};
}  // namespace

EventLoop& EventLoop::Instance() { return ForkLocal<DefaultLoop>(); }

// The answer is computed once, so a later change of the environment has no effect. A setting that
// atoi reads as less than 1 falls through to the processor count: 15 processors give 15 / 4 = 3
// shards, and 3 give 0, raised to 1.
int EventLoop::DefaultShards() {
  static const int shards = [] {
    if (const char* setting = std::getenv("NARVO_LOOP_SHARDS")) {
      const int n = std::atoi(setting);
      if (n >= 1) return n < kMaxShards ? n : kMaxShards;
    }
    return std::max(1, std::min(kMaxShards, UsableProcessors() / 4));
  }();
  return shards;
}

EventLoop::EventLoop(int shards)
    : shards_(std::max(1, std::min(kMaxShards, shards))),
      used_(1),
      timerFd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  bool ok = timerFd_ >= 0;
  for (int s = 0; s < shards_ && ok; ++s) {
    shard_[s].epoll = ::epoll_create1(EPOLL_CLOEXEC);
    ok = shard_[s].epoll >= 0;
    for (int& fd : shard_[s].wakeFds) {
      fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      ok = ok && fd >= 0;
    }
  }
  if (!ok) {
    Trace(__LINE__, std::string("the event loop cannot start: ") + std::strerror(errno));
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  // The timer sits in the epoll set of shard 0 alone, so some thread must wait on that shard for
  // deadlines to run.
  event.data.u64 = kTimerKey;
  ::epoll_ctl(shard_[0].epoll, EPOLL_CTL_ADD, timerFd_, &event);
  for (int s = 0; s < shards_; ++s) {
    for (int i = 0; i < kWakeFds; ++i) {
      // Shard 1, descriptor 3 gets key 2 + 1 * 8 + 3 = 13. WaitAndDispatch reverses this: 13 - 2 =
      // 11, then 11 / 8 = 1 and 11 % 8 = 3.
      event.data.u64 = kFirstWakeKey + static_cast<std::uint64_t>(s * kWakeFds + i);
      ::epoll_ctl(shard_[s].epoll, EPOLL_CTL_ADD, shard_[s].wakeFds[i], &event);
    }
  }
}

void EventLoop::UseShards(int count) {
  used_.store(std::max(1, std::min(shards_, count)), std::memory_order_relaxed);
}

std::uint64_t EventLoop::Add(int fd, std::uint32_t events, std::weak_ptr<IoSource> source) {
  std::uint64_t key;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    // The shard in use with the fewest sources.
    int shard = 0;
    const int used = used_.load(std::memory_order_relaxed);
    for (int s = 1; s < used; ++s) {
      // The strict comparison leaves a tie with the lowest shard.
      if (shardSources_[s] < shardSources_[shard]) shard = s;
    }
    // Serial 16 in shard 2 gives 16 * 4 + 2 = 66, and 66 % 4 leads back to shard 2. Serials are
    // not reused, so a late event for a removed key cannot reach a newer source.
    key = nextSerial_++ * kMaxShards + static_cast<std::uint64_t>(shard);
    ++shardSources_[shard];
  }
  // The source must be findable before epoll knows the descriptor: an edge may be reported at
  // once, and one that finds no source is lost.
  if (!Register(key, std::move(source))) {
    std::lock_guard<SpinningMutex> lock(mutex_);
    // Register has already cleaned up after itself, so only the count taken above is given back.
    --shardSources_[ShardOf(key)];
    return 0;
  }
  Shard& shard = shard_[ShardOf(key)];
  epoll_event event{};
  event.events = events | EPOLLET;
  event.data.u64 = key;
  if (::epoll_ctl(shard.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    // The clean-up may change errno, and the caller is to see why epoll_ctl failed.
    const int saved = errno;
    Forget(key);
    errno = saved;
    return 0;
  }
  return key;
}

std::uint64_t EventLoop::AddDeadlineSource(std::weak_ptr<IoSource> source) {
  std::uint64_t key;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    // A multiple of kMaxShards leaves remainder 0, which places the source in shard 0.
    key = nextSerial_++ * kMaxShards;
  }
  return Register(key, std::move(source)) ? key : 0;
}

bool EventLoop::Register(std::uint64_t key, std::weak_ptr<IoSource> source) {
  Shard& shard = shard_[ShardOf(key)];
  try {
    {
      std::lock_guard<SpinningMutex> lock(shard.sourcesMutex);
      shard.sources[key] = std::move(source);
    }
    MakeDeadlineRoom(key);
    return true;
  } catch (const std::bad_alloc&) {
    // Unwinding has released the lock taken in the try block, so it can be taken again here. If
    // inserting the source itself failed, the erase finds nothing and does no harm.
    std::lock_guard<SpinningMutex> lock(shard.sourcesMutex);
    shard.sources.erase(key);
    errno = ENOMEM;
    return false;
  }
}

void EventLoop::MakeDeadlineRoom(std::uint64_t key) {
  // An entry made in a set of its own, then taken out of it: a node of the same type.
  DeadlineSet scratch;
  scratch.insert({Clock::time_point{}, key});
  DeadlineRoom room;
  room.spare = scratch.extract(scratch.begin());
  std::lock_guard<SpinningMutex> lock(timerMutex_);
  deadlineOf_.emplace(key, std::move(room));
}

void EventLoop::DropDeadlineRoom(std::uint64_t key) noexcept {
  DeadlineSet::node_type entry;  // freed outside the lock
  std::lock_guard<SpinningMutex> lock(timerMutex_);
  auto it = deadlineOf_.find(key);
  if (it == deadlineOf_.end()) return;
  // A key's single set entry is in deadlines_ while a time is set and in spare otherwise; the
  // epoch means no time.
  if (it->second.when != Clock::time_point{}) {
    entry = deadlines_.extract({it->second.when, key});
    ArmTimerLocked();
  } else {
    entry = std::move(it->second.spare);
  }
  deadlineOf_.erase(it);
}

void EventLoop::Forget(std::uint64_t key) {
  DropDeadlineRoom(key);
  Shard& shard = shard_[ShardOf(key)];
  bool erased;
  {
    std::lock_guard<SpinningMutex> lock(shard.sourcesMutex);
    // A repeated call for the same key erases nothing and so leaves the count alone.
    erased = shard.sources.erase(key) != 0;
  }
  if (!erased) return;
  std::lock_guard<SpinningMutex> lock(mutex_);
  --shardSources_[ShardOf(key)];
}

bool EventLoop::Modify(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event event{};
  event.events = events == 0 ? 0 : events | EPOLLET;
  // EPOLL_CTL_MOD replaces the stored data too, so the key has to be given again.
  event.data.u64 = key;
  return ::epoll_ctl(shard_[ShardOf(key)].epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

// Call this while `fd` is still open, since epoll_ctl needs a valid descriptor.
void EventLoop::Remove(int fd, std::uint64_t key) {
  ::epoll_ctl(shard_[ShardOf(key)].epoll, EPOLL_CTL_DEL, fd, nullptr);
  Forget(key);
}

void EventLoop::SetDeadline(std::uint64_t key, Clock::time_point when) noexcept {
  if (when == Clock::time_point{}) {
    ClearDeadline(key);
    return;
  }
  std::lock_guard<SpinningMutex> lock(timerMutex_);
  auto it = deadlineOf_.find(key);
  if (it == deadlineOf_.end() || it->second.when == when) return;
  DeadlineRoom& room = it->second;
  // The entry is found by its old time, so it must be taken out before room.when changes. Outside
  // the set its time can be altered, and putting it back allocates nothing.
  DeadlineSet::node_type entry = room.when == Clock::time_point{}
                                   ? std::move(room.spare)
                                   : deadlines_.extract({room.when, key});
  entry.value().first = when;
  room.when = when;
  deadlines_.insert(std::move(entry));
  ArmTimerLocked();
}

void EventLoop::ClearDeadline(std::uint64_t key) noexcept {
  std::lock_guard<SpinningMutex> lock(timerMutex_);
  auto it = deadlineOf_.find(key);
  if (it == deadlineOf_.end() || it->second.when == Clock::time_point{}) return;
  it->second.spare = deadlines_.extract({it->second.when, key});
  it->second.when = Clock::time_point{};
  ArmTimerLocked();
}

void EventLoop::ArmTimerLocked() {
  const Clock::time_point want = deadlines_.empty() ? Clock::time_point{} : deadlines_.begin()->first;
  // Spares the system call when the earliest deadline is unchanged: with the timer set for 5 s,
  // adding one at 9 s stops here.
  if (want == armedFor_) return;
  armedFor_ = want;
  itimerspec timer{};
  if (want != Clock::time_point{}) {
    // An absolute time on the monotonic clock, which steady_clock reads on Linux.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(want.time_since_epoch()).count();
    // 2,500,000,000 ns becomes 2 s and 500,000,000 ns. Both fields at zero would disarm the timer,
    // hence the 1 ns below.
    timer.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    timer.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0) timer.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void EventLoop::Wake(int shard) {
  Shard& s = shard_[shard];
  std::uint64_t one = 1;
  // Takes the shard's eventfds in turn. The counter orders no other data, so relaxed is enough,
  // and its wrap-around keeps the turn because 8 divides the range of unsigned.
  const unsigned i = s.nextWake.fetch_add(1, std::memory_order_relaxed) % kWakeFds;
  ssize_t r = ::write(s.wakeFds[i], &one, sizeof one);
  (void)r;
}

std::shared_ptr<IoSource> EventLoop::Find(std::uint64_t key) {
  Shard& shard = shard_[ShardOf(key)];
  std::lock_guard<SpinningMutex> lock(shard.sourcesMutex);
  auto it = shard.sources.find(key);
  // The shared pointer keeps the source alive while its handler runs, even if another thread
  // removes the key meanwhile. Null means that the key or its owner is gone, and callers then skip
  // the event.
  return it == shard.sources.end() ? nullptr : it->second.lock();
}

namespace {

// A source's handler threw: it ends itself. Should even that fail (no memory for its trace
// line, say), the loop goes on, and so does the process.
void Fail(IoSource& source, const char* what) noexcept {
  try {
    source.OnFailure(what);
  } catch (...) {
  }
}

}  // namespace

// Counts what is due at one moment, then takes at most that many. With deadlines at 10, 20 and 30
// ms and now at 20, due is 2: the first pass takes 10, the second takes 20 and sets the timer for
// 30 before running its handler.
void EventLoop::RunDeadlines() {
  std::uint64_t count;
  ssize_t r = ::read(timerFd_, &count, sizeof count);
  (void)r;
  // The deadlines due now are taken one at a time, so that running them needs no memory; those
  // set again while they run wait for the next turn.
  Clock::time_point now;
  std::size_t due = 0;
  {
    std::lock_guard<SpinningMutex> lock(timerMutex_);
    now = Clock::now();
    for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) ++due;
    if (due == 0) {
      // Without this reset, ArmTimerLocked could take the expired setting for a live one and
      // return early.
      armedFor_ = Clock::time_point{};  // it fired: set it again for what is left
      ArmTimerLocked();
    }
  }
  for (; due > 0; --due) {
    std::uint64_t key;
    {
      std::lock_guard<SpinningMutex> lock(timerMutex_);
      if (deadlines_.empty() || deadlines_.begin()->first > now) break;  // another thread took it
      DeadlineSet::node_type entry = deadlines_.extract(deadlines_.begin());
      key = entry.value().second;
      auto it = deadlineOf_.find(key);
      if (it != deadlineOf_.end()) {
        // The entry goes back to spare before the handler runs, so OnDeadline can set its own key
        // again.
        it->second.when = Clock::time_point{};
        it->second.spare = std::move(entry);
      }
      // The timer is set before the last handler is called, so a later deadline need not wait for
      // that handler to finish.
      if (due == 1 || deadlines_.empty() || deadlines_.begin()->first > now) {
        armedFor_ = Clock::time_point{};
        ArmTimerLocked();
      }
    }
    if (std::shared_ptr<IoSource> source = Find(key)) {
      try {
        source->OnDeadline();
      } catch (const std::exception& e) {
        Fail(*source, e.what());
      }
    }
  }
}

int EventLoop::WaitAndDispatch(int shard, int timeoutMs) {
  epoll_event events[kBatch];
  const int n = ::epoll_wait(shard_[shard].epoll, events, kBatch, timeoutMs);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t key = events[i].data.u64;  // epoll_event is packed: copy first
    const std::uint32_t flags = events[i].events;
    if (key >= kFirstWakeKey && key < kFirstWakeKey + kMaxShards * kWakeFds) {
      const std::uint64_t wake = key - kFirstWakeKey;
      std::uint64_t count;
      // Reading resets the eventfd's counter. Nothing else is to be done, as the purpose of a
      // wake-up is that epoll_wait returns.
      ssize_t r = ::read(shard_[wake / kWakeFds].wakeFds[wake % kWakeFds], &count, sizeof count);
      (void)r;
      continue;
    }
    if (key == kTimerKey) {
      RunDeadlines();
      continue;
    }
    // An event whose source has gone is dropped, yet still counts in the result.
    if (std::shared_ptr<IoSource> source = Find(key)) {
      try {
        source->OnEvents(flags);
      } catch (const std::exception& e) {
        Fail(*source, e.what());
      }
    }
  }
  return n < 0 ? 1 : n;  // an interrupted wait is not idleness
}

std::size_t EventLoop::Sources() {
  std::lock_guard<SpinningMutex> lock(mutex_);
  std::size_t all = 0;
  for (std::size_t count : shardSources_) all += count;
  return all;
}

std::size_t EventLoop::Deadlines() {
  std::lock_guard<SpinningMutex> lock(timerMutex_);
  // Counts only keys with a time set; deadlineOf_ also holds those without one.
  return deadlines_.size();
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
