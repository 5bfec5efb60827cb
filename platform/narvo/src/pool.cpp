#include "pool.h"

#include "eventloop.h"
#include "forkguard.h"

#include <kep/trace.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
// A parked follower that found no work for this long ends.
constexpr auto kIdleThreadLife = std::chrono::seconds(60);

// Set while this thread dispatches a batch of loop events: the first task such a thread posts is
// left for it to take once the batch is done, so that posting it wakes nobody.
thread_local bool batchCredit = false;

void Trace(int line, const std::string& text) {
  kep_trc_log(__FILE__, line, "zelk::proglibs::narvo::ThreadPool", "NARVO",
              kep_trc_msg(text.c_str()));
}
}  // namespace

ThreadPool& ThreadPool::Instance() { return ForkLocal<ThreadPool>(); }

ThreadPool::ThreadPool() : ThreadPool(EventLoop::Instance(), kMaxThreads, kLoopers) {}

ThreadPool::ThreadPool(EventLoop& loop, std::size_t maxThreads, std::size_t loopers)
    : loop_(loop),
      max_(maxThreads < 2 ? 2 : maxThreads),
      loopers_max_(loopers < 1 ? 1 : loopers),
      cap_(max_ / 2) {}

std::size_t ThreadPool::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

std::size_t ThreadPool::Backlog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backlog_;
}

bool ThreadPool::StartLocked(std::unique_lock<std::mutex>& lock, bool looping) {
  ++threads_;
  if (looping) ++loopers_;
  lock.unlock();
  bool started = true;
  try {
    std::thread([this, looping] { Work(looping); }).detach();
  } catch (const std::exception& e) {
    started = false;
    lock.lock();
    --threads_;
    if (looping) --loopers_;
    const bool first = !startFailed_;
    startFailed_ = true;
    lock.unlock();
    if (first) Trace(__LINE__, std::string("cannot start a thread: ") + e.what());
  }
  lock.lock();
  if (started) startFailed_ = false;
  return started;
}

bool ThreadPool::PromoteLocked(std::unique_lock<std::mutex>& lock) {
  if (parked_ > promoted_) {
    ++promoted_;
    ++loopers_;
    parked_wake_.notify_one();  // it finds promoted_ set and joins the loop
    return true;
  }
  if (threads_ < max_) return StartLocked(lock, true);
  return false;
}

bool ThreadPool::EnsureLooper() {
  std::unique_lock<std::mutex> lock(mutex_);
  return loopers_ > 0 || PromoteLocked(lock);
}

void ThreadPool::ListLocked(const std::shared_ptr<TaskQueue>& queue) {
  if (!queue->listed_ && !queue->tasks_.empty() && queue->running_ < cap_) {
    queue->listed_ = true;
    ring_.push_back(queue);
  }
}

std::shared_ptr<TaskQueue> ThreadPool::NextLocked() {
  return ring_.empty() ? nullptr : ring_.front();
}

bool ThreadPool::Post(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue->tasks_.push_back(std::move(task));
  ++queue->queued_;
  ++backlog_;
  ListLocked(queue);
  if (batchCredit) {
    batchCredit = false;  // this loop thread takes it after its batch
    return true;
  }
  if (parked_ > promoted_ && loopers_ > 0) {
    parked_wake_.notify_one();
    return true;
  }
  if (threads_ < max_ && StartLocked(lock, false)) return true;
  if (threads_ == 0) {
    // Nobody can ever take it.
    queue->tasks_.pop_back();
    --queue->queued_;
    --backlog_;
    return false;
  }
  if (loopers_ > 0) loop_.Wake();  // a loop thread takes it if another can stay in the loop
  return true;
}

void ThreadPool::Work(bool looping) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (looping) {
      lock.unlock();
      batchCredit = true;
      loop_.WaitAndDispatch(-1);
      batchCredit = false;
      lock.lock();
      --loopers_;
      looping = false;
    }
    std::shared_ptr<TaskQueue> queue = NextLocked();
    if (queue && (loopers_ > 0 || PromoteLocked(lock))) {
      queue = NextLocked();  // PromoteLocked may have let the lock go
      if (!queue) continue;
      ring_.pop_front();
      queue->listed_ = false;
      std::function<void()> task = std::move(queue->tasks_.front());
      queue->tasks_.pop_front();
      --queue->queued_;
      --backlog_;
      ++queue->running_;
      ListLocked(queue);
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task reports its own failures; nothing escapes into the pool.
      }
      task = nullptr;  // its captures go before the next task, outside the lock
      lock.lock();
      --queue->running_;
      ListLocked(queue);
      continue;
    }
    if (loopers_ < loopers_max_ || queue) {
      // Into the loop: there are too few loop threads, or a task waits that this thread may not
      // take because it would leave the loop empty.
      ++loopers_;
      looping = true;
      continue;
    }
    ++parked_;
    const bool woken = parked_wake_.wait_for(lock, kIdleThreadLife, [this] {
      return promoted_ > 0 || (!ring_.empty() && loopers_ > 0);
    });
    --parked_;
    if (promoted_ > 0) {
      --promoted_;
      looping = true;  // counted in loopers_ by whoever promoted it
      continue;
    }
    if (!woken && ring_.empty() && threads_ > loopers_max_) {
      --threads_;
      return;
    }
  }
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
