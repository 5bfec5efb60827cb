#include "eventloop.h"

#include "forkguard.h"

#include <kep/trace.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
constexpr std::uint64_t kWakeKey = 1;
constexpr std::uint64_t kTimerKey = 2;
constexpr int kBatch = 32;

void Trace(int line, const std::string& text) {
  kep_trc_log(__FILE__, line, "zelk::proglibs::narvo::EventLoop", "NARVO",
              kep_trc_msg(text.c_str()));
}
}  // namespace

IoSource::~IoSource() = default;
void IoSource::OnDeadline() {}

EventLoop& EventLoop::Instance() { return ForkLocal<EventLoop>(); }

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timerFd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (epoll_ < 0 || wakeFd_ < 0 || timerFd_ < 0) {
    Trace(__LINE__, std::string("the event loop cannot start: ") + std::strerror(errno));
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = kWakeKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event);
  event.data.u64 = kTimerKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timerFd_, &event);
}

std::uint64_t EventLoop::Add(int fd, std::uint32_t events, std::weak_ptr<IoSource> source) {
  std::uint64_t key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key = nextKey_++;
    sources_[key] = std::move(source);
  }
  epoll_event event{};
  event.events = events | EPOLLET;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    const int saved = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.erase(key);
    errno = saved;
    return 0;
  }
  return key;
}

bool EventLoop::Modify(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event event{};
  event.events = events == 0 ? 0 : events | EPOLLET;
  event.data.u64 = key;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::Remove(int fd, std::uint64_t key) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.erase(key);
  }
  ClearDeadline(key);
}

void EventLoop::SetDeadline(std::uint64_t key, Clock::time_point when) {
  std::lock_guard<std::mutex> lock(timerMutex_);
  auto it = deadlineOf_.find(key);
  if (it != deadlineOf_.end()) {
    if (it->second == when) return;
    deadlines_.erase({it->second, key});
    it->second = when;
  } else {
    deadlineOf_.emplace(key, when);
  }
  deadlines_.insert({when, key});
  ArmTimerLocked();
}

void EventLoop::ClearDeadline(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(timerMutex_);
  auto it = deadlineOf_.find(key);
  if (it == deadlineOf_.end()) return;
  deadlines_.erase({it->second, key});
  deadlineOf_.erase(it);
  ArmTimerLocked();
}

void EventLoop::ArmTimerLocked() {
  const Clock::time_point want = deadlines_.empty() ? Clock::time_point{} : deadlines_.begin()->first;
  if (want == armedFor_) return;
  armedFor_ = want;
  itimerspec spec{};
  if (want != Clock::time_point{}) {
    // An absolute time on the monotonic clock, which steady_clock reads on Linux.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(want.time_since_epoch()).count();
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::Wake() {
  std::uint64_t one = 1;
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;
}

std::shared_ptr<IoSource> EventLoop::Find(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sources_.find(key);
  return it == sources_.end() ? nullptr : it->second.lock();
}

void EventLoop::RunDeadlines() {
  std::uint64_t count;
  ssize_t r = ::read(timerFd_, &count, sizeof count);
  (void)r;
  std::vector<std::uint64_t> due;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      due.push_back(deadlines_.begin()->second);
      deadlineOf_.erase(deadlines_.begin()->second);
      deadlines_.erase(deadlines_.begin());
    }
    armedFor_ = Clock::time_point{};  // it fired: set it again for what is left
    ArmTimerLocked();
  }
  for (std::uint64_t key : due) {
    if (std::shared_ptr<IoSource> source = Find(key)) {
      try {
        source->OnDeadline();
      } catch (const std::exception& e) {
        source->OnFailure(e.what());
      }
    }
  }
}

bool EventLoop::WaitAndDispatch(int timeoutMs) {
  epoll_event events[kBatch];
  const int n = ::epoll_wait(epoll_, events, kBatch, timeoutMs);
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t key = events[i].data.u64;  // epoll_event is packed: copy first
    const std::uint32_t flags = events[i].events;
    if (key == kWakeKey) {
      std::uint64_t count;
      ssize_t r = ::read(wakeFd_, &count, sizeof count);
      (void)r;
      woken = true;
      continue;
    }
    if (key == kTimerKey) {
      RunDeadlines();
      continue;
    }
    if (std::shared_ptr<IoSource> source = Find(key)) {
      try {
        source->OnEvents(flags);
      } catch (const std::exception& e) {
        source->OnFailure(e.what());
      }
    }
  }
  return woken;
}

std::size_t EventLoop::Sources() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_.size();
}

std::size_t EventLoop::Deadlines() {
  std::lock_guard<std::mutex> lock(timerMutex_);
  return deadlines_.size();
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
