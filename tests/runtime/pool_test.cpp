// The event loop and the thread pool on their own: readiness and deadlines reach their sources,
// every posted task runs, a connection's tasks cannot take every thread, and reading goes on
// in every shard of the loop while every task blocks.
#include "eventloop.h"
#include "pool.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace narvo = zelk::proglibs::narvo;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

bool Reaches(const std::atomic<int>& count, int target) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (count.load() < target) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A loop and a pool of their own. Pool threads outlive a test, so neither is ever destroyed.
struct Runtime {
  explicit Runtime(std::size_t threads, std::size_t loopers = 1, int shards = 1)
      : loop(*new narvo::EventLoop(shards)),
        pool(*new narvo::ThreadPool(loop, threads, loopers)) {}
  narvo::EventLoop& loop;
  narvo::ThreadPool& pool;
};

// Counts what the loop reports for one end of a socket pair, reading it dry. It owns the
// descriptor: a loop thread may still be in OnEvents when the test lets go of it.
class CountingSource : public narvo::IoSource {
 public:
  explicit CountingSource(int fd) : fd_(fd) {}
  ~CountingSource() override { ::close(fd_); }
  void OnEvents(std::uint32_t) override {
    char buffer[256];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++reads;
    ++events;
  }
  void OnDeadline() override {
    deadlineAt = Clock::now();
    ++deadlines;
  }
  void OnFailure(const char*) override {}
  std::atomic<int> events{0}, reads{0}, deadlines{0};
  Clock::time_point deadlineAt{};

 private:
  int fd_;
};

// A gate that tasks wait at until it opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// A task that counts itself started, waits at `gate`, then counts itself done.
std::function<void()> Blocking(Gate& gate, std::atomic<int>& started, std::atomic<int>& ran) {
  return [&] {
    ++started;
    gate.Wait();
    ++ran;
  };
}

// True when the loop still reports a socket's readiness in each of its shards (while tasks may
// block every thread). Sources are added as a connection adds its socket, after making sure of
// a loop thread; shards open as sources come, so more are added until each shard has one.
bool LoopStillReads(Runtime& rt) {
  struct Added {
    int peer;
    int fd;
    std::uint64_t key;
    std::shared_ptr<CountingSource> source;
  };
  std::vector<Added> added;
  std::vector<bool> covered(static_cast<std::size_t>(rt.loop.Shards()), false);
  bool read = true;
  for (int i = 0; i < 4 * narvo::EventLoop::kMaxShards &&
                  std::count(covered.begin(), covered.end(), false) > 0;
       ++i) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
    read = read && rt.pool.EnsureLooper();
    auto source = std::make_shared<CountingSource>(fds[1]);
    const std::uint64_t key = rt.loop.Add(fds[1], EPOLLIN, source);
    if (key == 0) return false;
    covered[static_cast<std::size_t>(narvo::EventLoop::ShardOf(key))] = true;
    added.push_back({fds[0], fds[1], key, source});
  }
  read = read && std::count(covered.begin(), covered.end(), false) == 0;
  for (Added& a : added) {
    read = read && ::write(a.peer, "x", 1) == 1 && Reaches(a.source->events, 1);
  }
  for (Added& a : added) {
    rt.loop.Remove(a.fd, a.key);
    ::close(a.peer);
  }
  return read;
}

// A pool's bound and its loop's shards.
struct Shape {
  std::size_t threads;
  int shards;
};
class ShardedPoolTest : public ::testing::TestWithParam<Shape> {};
INSTANTIATE_TEST_SUITE_P(Shapes, ShardedPoolTest,
                         ::testing::Values(Shape{6, 1}, Shape{8, 3}, Shape{16, 4}),
                         [](const ::testing::TestParamInfo<Shape>& param) {
                           return std::to_string(param.param.threads) + "threads" +
                                  std::to_string(param.param.shards) + "shards";
                         });

TEST(EventLoopTest, ReadinessAndDeadlinesReachTheirSourceAndRemovedSourcesHearNothing) {
  // Two shards, the source in the second: deadlines run on threads of the first.
  Runtime rt(4, 1, 2);
  int fds[2], first[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  auto other = std::make_shared<CountingSource>(first[1]);
  const std::uint64_t otherKey = rt.loop.Add(first[1], EPOLLIN, other);
  ASSERT_NE(otherKey, 0u);
  auto source = std::make_shared<CountingSource>(fds[1]);
  const std::uint64_t key = rt.loop.Add(fds[1], EPOLLIN, source);
  ASSERT_NE(key, 0u);
  ASSERT_TRUE(rt.pool.EnsureLooper());
  ASSERT_EQ(::write(fds[0], "x", 1), 1);
  EXPECT_TRUE(Reaches(source->events, 1));

  // A later deadline replaces an earlier one; a cleared one never fires.
  const auto set = Clock::now();
  rt.loop.SetDeadline(key, set + milliseconds(20));
  rt.loop.SetDeadline(key, set + milliseconds(60));
  EXPECT_TRUE(Reaches(source->deadlines, 1));
  EXPECT_GE(source->deadlineAt - set, milliseconds(60));
  rt.loop.SetDeadline(key, Clock::now() + milliseconds(30));
  rt.loop.ClearDeadline(key);
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(source->deadlines.load(), 1);
  EXPECT_EQ(rt.loop.Deadlines(), 0u);

  rt.loop.Remove(fds[1], key);
  const int before = source->events.load();
  ASSERT_EQ(::write(fds[0], "y", 1), 1);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(source->events.load(), before);
  rt.loop.Remove(first[1], otherKey);
  EXPECT_EQ(rt.loop.Sources(), 0u);
  ::close(fds[0]);
  ::close(first[0]);
}

TEST_P(ShardedPoolTest, EveryTaskPostedFromManyThreadsRuns) {
  Runtime rt(GetParam().threads, 1, GetParam().shards);
  ASSERT_TRUE(LoopStillReads(rt)) << "every shard opens as sources come";
  constexpr int kPosters = 4;
  constexpr int kTasks = 5000;
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<narvo::TaskQueue>> queues;
  for (int p = 0; p < kPosters; ++p) queues.push_back(std::make_shared<narvo::TaskQueue>());
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) EXPECT_TRUE(rt.pool.Post(queues[p], [&] { ++ran; }));
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(Reaches(ran, kPosters * kTasks)) << ran.load();
  EXPECT_LE(rt.pool.Threads(), GetParam().threads);
  EXPECT_TRUE(LoopStillReads(rt));
}

// A process with one connection needs one loop thread; shards open, each with a thread, as
// sources come.
TEST(ThreadPoolTest, ShardsOpenAsSourcesComeEachWithAThread) {
  Runtime rt(16, 1, 4);
  ASSERT_TRUE(rt.pool.EnsureLooper());
  EXPECT_EQ(rt.pool.Threads(), 1u);
  ASSERT_TRUE(LoopStillReads(rt));
  EXPECT_GE(rt.pool.Threads(), 4u);
}

// One connection's blocked calls take at most half the threads; another connection's call runs
// beside them, and every shard of the loop still reads while every task blocks.
TEST_P(ShardedPoolTest, OneQueueCannotTakeEveryThreadAndTheLoopGoesOn) {
  Runtime rt(GetParam().threads, 1, GetParam().shards);
  ASSERT_TRUE(LoopStillReads(rt)) << "every shard opens as sources come";
  const int half = static_cast<int>(GetParam().threads / 2);
  Gate gate;
  std::atomic<int> started{0}, ran{0};
  auto greedy = std::make_shared<narvo::TaskQueue>();
  for (int i = 0; i < 10; ++i) rt.pool.Post(greedy, Blocking(gate, started, ran));
  ASSERT_TRUE(Reaches(started, half));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(started.load(), half) << "a queue runs at most half the pool's threads";
  EXPECT_EQ(greedy->Queued(), static_cast<std::size_t>(10 - half));

  std::atomic<int> other{0};
  rt.pool.Post(std::make_shared<narvo::TaskQueue>(), [&] { ++other; });
  EXPECT_TRUE(Reaches(other, 1)) << "another queue's task runs beside the blocked ones";

  EXPECT_TRUE(LoopStillReads(rt)) << "events are read while tasks block";

  gate.Open();
  EXPECT_TRUE(Reaches(ran, 10));
  EXPECT_EQ(rt.pool.Backlog(), 0u);
  EXPECT_LE(rt.pool.Threads(), GetParam().threads);
}

// A source over one end of a socket pair that posts tasks to one queue, as a connection's loop
// thread posts the calls it reads: OnByte for each byte. It owns the descriptor: a loop thread
// may still be in OnEvents when the test lets go of it.
class BytePostingSource : public narvo::IoSource {
 public:
  BytePostingSource(int fd, narvo::ThreadPool& pool) : fd_(fd), pool_(pool) {}
  ~BytePostingSource() override { ::close(fd_); }
  void OnEvents(std::uint32_t) override {
    char byte;
    while (::recv(fd_, &byte, 1, MSG_DONTWAIT) > 0) OnByte(byte);
  }
  void OnFailure(const char*) override {}

 protected:
  virtual void OnByte(char byte) = 0;
  void Post(std::function<void()> task) { pool_.Post(queue_, std::move(task)); }

 private:
  int fd_;
  narvo::ThreadPool& pool_;
  std::shared_ptr<narvo::TaskQueue> queue_ = std::make_shared<narvo::TaskQueue>();
};

// A source of type S in `rt`'s loop, with a loop thread; the test writes its bytes to the other
// end. `key` is 0 when it could not be set up.
template <typename S>
struct Watched {
  explicit Watched(Runtime& rt) : loop(rt.loop) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
    peer = fds[0];
    fd = fds[1];
    source = std::make_shared<S>(fd, rt.pool);
    if (rt.pool.EnsureLooper()) key = loop.Add(fd, EPOLLIN, source);
  }
  ~Watched() {
    if (key != 0) loop.Remove(fd, key);
    if (peer >= 0) ::close(peer);
  }
  bool Send(char byte) { return ::write(peer, &byte, 1) == 1; }

  narvo::EventLoop& loop;
  std::shared_ptr<S> source;
  int peer = -1, fd = -1;
  std::uint64_t key = 0;
};

// For each byte 's' a short call; for each 'p' one call that waits until the call posted right
// behind it has run.
class PairPostingSource : public BytePostingSource {
 public:
  using BytePostingSource::BytePostingSource;
  std::atomic<int> shorts{0}, pairs{0}, stuck{0};

 protected:
  void OnByte(char byte) override {
    if (byte == 's') {
      Post([this] { ++shorts; });
      return;
    }
    auto second = std::make_shared<std::atomic<bool>>(false);
    Post([this, second] {
      const auto until = Clock::now() + std::chrono::seconds(2);
      while (!second->load() && Clock::now() < until) std::this_thread::yield();
      if (!second->load()) ++stuck;
      ++pairs;
    });
    Post([second] { second->store(true); });
  }
};

// A thread that ran short calls takes the call queued behind its next one itself rather than
// wake another thread for it; should its next call be held up (here: by that very call queued
// behind it), the queued one still gets a thread at once.
TEST(ThreadPoolTest, ACallLeftForAThreadThatIsHeldUpStillRuns) {
  Runtime rt(16, 2);
  Watched<PairPostingSource> watched(rt);
  ASSERT_NE(watched.key, 0u);
  PairPostingSource& source = *watched.source;
  constexpr int kPairs = 20;
  const auto began = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    // A short call first, so that the loop thread that reads the pair has just run one.
    ASSERT_TRUE(watched.Send('s'));
    ASSERT_TRUE(Reaches(source.shorts, i + 1));
    std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(watched.Send('p'));
    ASSERT_TRUE(Reaches(source.pairs, i + 1)) << "pair " << i;
  }
  EXPECT_EQ(source.stuck.load(), 0) << "a call waited 2 s for the call queued behind it";
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
}

// For each byte, kTasks tasks, each noting its number.
class OrderedPostingSource : public BytePostingSource {
 public:
  static constexpr int kTasks = 10;
  using BytePostingSource::BytePostingSource;
  std::size_t Ran() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_.size();
  }
  std::vector<int> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_;
  }

 protected:
  void OnByte(char) override {
    for (int i = 0; i < kTasks; ++i) {
      Post([this, i] {
        std::lock_guard<std::mutex> lock(mutex_);
        ran_.push_back(i);
      });
    }
  }

 private:
  std::mutex mutex_;
  std::vector<int> ran_;
};

// The tasks one event posts to a queue start in the order they were posted, the first (which
// the loop thread that posted it is to take itself) included; one at a time here: a pool of two
// threads runs one task of a queue at once.
TEST(ThreadPoolTest, TasksOfOneEventStartInTheOrderTheyWerePosted) {
  Runtime rt(2, 1);
  Watched<OrderedPostingSource> watched(rt);
  ASSERT_NE(watched.key, 0u);
  constexpr int kEvents = 20;
  std::vector<int> expected;
  for (int e = 0; e < kEvents; ++e) {
    ASSERT_TRUE(watched.Send('x'));
    for (int i = 0; i < OrderedPostingSource::kTasks; ++i) expected.push_back(i);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (watched.source->Ran() < expected.size() && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  EXPECT_EQ(watched.source->Order(), expected);
}

// Tasks a running task leaves for itself to take next (PostNext): it takes them in order, and
// nobody is woken for them; but should it be held up, or block in a call of its own, or keep
// taking its own tasks while another queue's wait, those still get a thread.
TEST(ThreadPoolTest, TasksLeftForTheirPosterRunWhateverThePosterDoes) {
  enum class Then { kTakesThem, kIsHeldUp, kBlocksInACall, kKeepsTakingItsOwn };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"the poster takes them", Then::kTakesThem},
      {"the poster is held up for 2 s", Then::kIsHeldUp},
      {"the poster blocks in a call of its own", Then::kBlocksInACall},
      {"the poster keeps taking its own for 2 s", Then::kKeepsTakingItsOwn},
  };
  constexpr int kLeft = 5;
  Runtime rt(16, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a loaded machine (under emulation, say) the poster may be held up past kRescueAfter
    // before it takes one, and a rescue then runs every left task elsewhere: that case runs again.
    const int tries = c.then == Then::kTakesThem ? 10 : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
      auto own = std::make_shared<narvo::TaskQueue>();
      auto other = std::make_shared<narvo::TaskQueue>();
      std::mutex mutex;
      std::vector<int> taken;  // the left tasks the poster took, by their number
      std::atomic<int> ran{0};
      std::atomic<bool> posterDone{false};
      bool ranMeanwhile = false;  // the left tasks ran while the poster was held up
      Clock::time_point ranAt{}, postedAt{};
      const auto ranAll = [&] { return ran.load() == kLeft; };
      ASSERT_TRUE(rt.pool.Post(own, [&] {
        thread_local int number = -1;  // of the left task this thread runs
        for (int i = 0; i < kLeft; ++i) {
          rt.pool.PostNext(own, [&ran, i] {
            number = i;
            ++ran;
          });
        }
        const auto until = Clock::now() + std::chrono::seconds(2);
        switch (c.then) {
          case Then::kTakesThem:
            while (std::function<void()> next = rt.pool.TakeNext(own)) {
              next();
              std::lock_guard<std::mutex> lock(mutex);
              taken.push_back(number);
            }
            break;
          case Then::kIsHeldUp:
          case Then::kBlocksInACall:
            if (c.then == Then::kBlocksInACall) rt.pool.HandOff();
            while (!ranAll() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
            ranMeanwhile = ranAll();
            break;
          case Then::kKeepsTakingItsOwn:
            // One of its own always waits, so the other queue's task finds tasks waiting.
            while (Clock::now() < until) {
              rt.pool.PostNext(own, [] {});
              if (std::function<void()> next = rt.pool.TakeNext(own)) next();
            }
            while (std::function<void()> next = rt.pool.TakeNext(own)) next();
            break;
        }
        posterDone = true;
      }));
      if (c.then == Then::kKeepsTakingItsOwn) {
        ASSERT_TRUE(Reaches(ran, kLeft));
        std::atomic<int> others{0};
        postedAt = Clock::now();
        ASSERT_TRUE(rt.pool.Post(other, [&] {
          std::lock_guard<std::mutex> lock(mutex);
          ranAt = Clock::now();
          ++others;
        }));
        ASSERT_TRUE(Reaches(others, 1));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_LT(ranAt - postedAt, std::chrono::seconds(1)) << "another queue's task waited";
      }
      ASSERT_TRUE(Reaches(ran, kLeft));
      const auto until = Clock::now() + std::chrono::seconds(5);
      while (!posterDone && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
      ASSERT_TRUE(posterDone);
      std::lock_guard<std::mutex> lock(mutex);
      if (c.then == Then::kTakesThem && taken.empty() && attempt + 1 < tries) continue;
      if (c.then == Then::kTakesThem) {
        // Taken in order (a rescue on a loaded machine may run some of them elsewhere).
        EXPECT_FALSE(taken.empty());
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
        EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
        EXPECT_FALSE(rt.pool.TakeNext(own)) << "none left";
      }
      if (c.then == Then::kIsHeldUp || c.then == Then::kBlocksInACall) {
        EXPECT_TRUE(ranMeanwhile) << "the left tasks waited for the poster";
      }
      EXPECT_EQ(rt.pool.Backlog(), 0u);
      break;
    }
  }
}

// Several threads that each keep leaving tasks for themselves (as the lookouts of busy
// connections do) wake nobody for one another's, and a thread back from the loop takes none of
// them: it would only take them from the batch of the thread they were left for.
TEST(ThreadPoolTest, TasksSeveralPostersLeaveForThemselvesStayTheirs) {
  constexpr int kPosters = 3;
  using Span = std::pair<Clock::time_point, Clock::time_point>;
  Runtime rt(16, 2);
  std::vector<std::shared_ptr<narvo::TaskQueue>> queues;
  for (int p = 0; p < kPosters; ++p) queues.push_back(std::make_shared<narvo::TaskQueue>());
  std::atomic<int> left{0}, started{0}, done{0};
  std::mutex mutex;
  std::vector<Clock::time_point> ranElsewhere;
  // Each poster's stretches without a take, written by it alone.
  std::vector<std::vector<Span>> stalls(kPosters);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_TRUE(rt.pool.Post(queues[p], [&, p] {
      const std::thread::id poster = std::this_thread::get_id();
      ++started;
      // All at once, so that each finds the others' tasks queued as it takes its own.
      const auto go = Clock::now() + std::chrono::seconds(2);
      while (started.load() < kPosters && Clock::now() < go) std::this_thread::yield();
      // The pool rescues a poster's tasks only once it saw none of its posts or takes for
      // kRescueAfter. Each stretch near that long between two of them is noted, timed from
      // before the first to after the second.
      Clock::time_point before = Clock::now();
      Clock::time_point last = before;  // before the poster's last post or take
      const auto took = [&] {
        const Clock::time_point after = Clock::now();
        if (after - last >= narvo::ThreadPool::kRescueAfter * 3 / 4) {
          stalls[p].emplace_back(last, after);
        }
        last = before;
      };
      const auto until = before + milliseconds(300);
      while (Clock::now() < until) {
        for (int i = 0; i < 3; ++i) {
          before = Clock::now();
          rt.pool.PostNext(queues[p], [&, poster] {
            ++left;
            if (std::this_thread::get_id() == poster) return;
            std::lock_guard<std::mutex> lock(mutex);
            ranElsewhere.push_back(Clock::now());
          });
          took();
        }
        for (;;) {
          before = Clock::now();
          std::function<void()> next = rt.pool.TakeNext(queues[p]);
          if (!next) break;
          took();
          next();
        }
      }
      ++done;
    }));
  }
  ASSERT_TRUE(Reaches(done, kPosters));
  EXPECT_EQ(rt.pool.Backlog(), 0u);
  ASSERT_GT(left.load(), 0);
  // A rescue lets threads be woken for every task for kEagerFor; a thread woken then may run one
  // a little later. Only what ran elsewhere outside all that is taken from a poster's batch.
  std::vector<Span> due;  // when a rescue may have let tasks run elsewhere
  for (const std::vector<Span>& spans : stalls) {
    for (const Span& stall : spans) {
      due.emplace_back(stall.first, stall.second + narvo::ThreadPool::kEagerFor + milliseconds(10));
    }
  }
  std::sort(due.begin(), due.end());
  std::vector<Span> merged;
  for (const Span& span : due) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  const auto taken =
      std::count_if(ranElsewhere.begin(), ranElsewhere.end(), [&](Clock::time_point at) {
        const auto after =
            std::upper_bound(merged.begin(), merged.end(), at,
                             [](Clock::time_point t, const Span& s) { return t < s.first; });
        return after == merged.begin() || at > std::prev(after)->second;
      });
  Clock::duration covered{};
  for (const Span& span : merged) covered += span.second - span.first;
  // Taken with no rescue due: a third of them when the posters' takes woke threads for the
  // others' tasks, 1-2 % when threads back from the loop took them.
  EXPECT_LT(taken * 100, left.load())
      << taken << " of " << left.load() << " left tasks ran on another thread with no rescue due ("
      << ranElsewhere.size() << " in all; a rescue was due for "
      << std::chrono::duration_cast<milliseconds>(covered).count() << " ms)";
}

// At the bound, tasks wait in their queue rather than stop the loop; they run as threads free up.
TEST(ThreadPoolTest, AtTheBoundTasksWaitAndTheLastLoopThreadStaysInTheLoop) {
  Runtime rt(3);
  EXPECT_FALSE(rt.pool.AtBound());
  Gate gate;
  std::atomic<int> started{0}, ran{0};
  std::vector<std::shared_ptr<narvo::TaskQueue>> queues;
  for (int i = 0; i < 6; ++i) {
    queues.push_back(std::make_shared<narvo::TaskQueue>());
    rt.pool.Post(queues.back(), Blocking(gate, started, ran));
  }
  ASSERT_TRUE(Reaches(started, 2));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(started.load(), 2) << "one of the three threads keeps reading";
  EXPECT_EQ(rt.pool.Backlog(), 4u);
  EXPECT_TRUE(rt.pool.AtBound());
  EXPECT_TRUE(LoopStillReads(rt));

  gate.Open();
  EXPECT_TRUE(Reaches(ran, 6));
  EXPECT_EQ(rt.pool.Threads(), 3u);
  EXPECT_TRUE(rt.pool.AtBound()) << "its threads stay";
}

}  // namespace
