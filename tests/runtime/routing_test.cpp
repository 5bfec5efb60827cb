// Call routing on its own: the call-chain table, the threads' mailboxes, and a thread sleeping on
// the socket it reads.
#include "routing.h"

#include "procstats.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace narvo = zelk::proglibs::narvo;
using narvo::ChainEntry;
using narvo::ChainTable;
using narvo::ThreadSlot;

namespace {

ChainEntry Entry(std::uint64_t chain, ThreadSlot* slot, const void* on) {
  ChainEntry entry;
  entry.chain = chain;
  entry.slot = slot;
  entry.waitingOn = on;
  return entry;
}

std::size_t MailCount(ThreadSlot& slot) {
  std::lock_guard<narvo::SpinningMutex> lock(slot.mutex);
  return slot.mailbox.size();
}

// Chain ids made here are unique in the process, so tests do not see each other's entries.
class ChainTableTest : public ::testing::Test {
 protected:
  ChainTable& table_ = ChainTable::Instance();
  ThreadSlot first_, second_;
  const int connectionA_ = 0, connectionB_ = 0;
};

TEST_F(ChainTableTest, NestedEntriesOfOneThreadLeaveInTurn) {
  const std::uint64_t chain = narvo::NewChain();
  ChainEntry outer = Entry(chain, &first_, &connectionA_);
  ChainEntry inner = Entry(chain, &first_, &connectionB_);
  table_.Enter(outer);
  table_.Enter(inner);
  EXPECT_FALSE(table_.Leave(inner));  // the outer Send still names the thread
  EXPECT_EQ(table_.Owner(chain, nullptr), &first_);
  EXPECT_TRUE(table_.Leave(outer));
  EXPECT_EQ(table_.Owner(chain, nullptr), nullptr);
}

TEST_F(ChainTableTest, LatestEntryOwnsTheChainAndWaitingOnFilters) {
  const std::uint64_t chain = narvo::NewChain();
  ChainEntry a = Entry(chain, &first_, &connectionA_);
  ChainEntry b = Entry(chain, &second_, &connectionB_);
  table_.Enter(a);
  table_.Enter(b);
  EXPECT_EQ(table_.Owner(chain, nullptr), &second_);
  EXPECT_EQ(table_.Owner(chain, &connectionA_), &first_);
  EXPECT_EQ(table_.Owner(chain, &connectionB_), &second_);

  std::function<void()> call = [] {};
  ASSERT_TRUE(table_.Deliver(chain, call, &connectionA_));
  EXPECT_EQ(MailCount(first_), 1u);
  EXPECT_EQ(MailCount(second_), 0u);

  // Leaving out of order takes out exactly the entry named.
  EXPECT_TRUE(table_.Leave(a));
  EXPECT_EQ(table_.Owner(chain, &connectionA_), nullptr);
  EXPECT_EQ(table_.Owner(chain, nullptr), &second_);
  EXPECT_TRUE(table_.Leave(b));
}

TEST_F(ChainTableTest, DeliverWithoutOwnerKeepsTheCall) {
  bool ran = false;
  std::function<void()> call = [&] { ran = true; };
  EXPECT_FALSE(table_.Deliver(narvo::NewChain(), call, nullptr));
  ASSERT_TRUE(call);  // still the caller's to run or hand on
  call();
  EXPECT_TRUE(ran);
}

TEST_F(ChainTableTest, ManyChainsSharingBucketsStayApart) {
  // Far more chains than buckets: every bucket holds several, each found as its own.
  constexpr int kChains = 1000;
  std::vector<ThreadSlot> slots(2);
  std::vector<ChainEntry> entries(kChains);
  for (int i = 0; i < kChains; ++i) {
    entries[i] = Entry(narvo::NewChain(), &slots[i % 2], &connectionA_);
    table_.Enter(entries[i]);
  }
  for (int i = 0; i < kChains; ++i) {
    ASSERT_EQ(table_.Owner(entries[i].chain, nullptr), &slots[i % 2]) << i;
  }
  for (int i = 0; i < kChains; i += 2) EXPECT_TRUE(table_.Leave(entries[i]));
  for (int i = 0; i < kChains; ++i) {
    ASSERT_EQ(table_.Owner(entries[i].chain, nullptr), i % 2 == 0 ? nullptr : &slots[1]) << i;
  }
  for (int i = 1; i < kChains; i += 2) EXPECT_TRUE(table_.Leave(entries[i]));
}

TEST_F(ChainTableTest, ConcurrentEnterAndLeaveFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ThreadSlot& slot = *narvo::CurrentSlot();
      for (int i = 0; i < kRounds; ++i) {
        ChainEntry entry = Entry(narvo::NewChain(), &slot, &connectionA_);
        table_.Enter(entry);
        if (table_.Owner(entry.chain, nullptr) != &slot) ++wrong;
        if (!table_.Leave(entry)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Chain ids: unique from any number of threads, and a forked child, which has its parent's key
// and counter, makes none of the ids its parent makes next.
std::vector<std::uint64_t> NewChains(std::size_t n) {
  std::vector<std::uint64_t> chains(n);
  for (auto& chain : chains) chain = narvo::NewChain();
  return chains;
}

TEST(ChainIdTest, ThreadsMakeDistinctNonzeroIds) {
  constexpr int kThreads = 8;
  constexpr std::size_t kEach = 20000;
  std::vector<std::vector<std::uint64_t>> made(kThreads);
  std::vector<std::thread> threads;
  for (auto& chains : made) threads.emplace_back([&chains] { chains = NewChains(kEach); });
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& chains : made) all.insert(all.end(), chains.begin(), chains.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id made twice";
}

TEST(ChainIdTest, AForkedChildMakesIdsOfItsOwn) {
  constexpr std::size_t kEach = 1000;
  narvo::NewChain();  // the key is drawn before the fork
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::vector<std::uint64_t> chains = NewChains(kEach);
    const auto size = static_cast<ssize_t>(chains.size() * sizeof chains[0]);
    ::_exit(::write(pipe[1], chains.data(), static_cast<std::size_t>(size)) == size ? 0 : 1);
  }
  ::close(pipe[1]);
  std::vector<std::uint64_t> parents = NewChains(kEach), childs(kEach);
  std::size_t got = 0;
  const std::size_t want = childs.size() * sizeof childs[0];
  for (ssize_t n = 1; n > 0 && got < want; got += static_cast<std::size_t>(std::max<ssize_t>(n, 0))) {
    n = ::read(pipe[0], reinterpret_cast<char*>(childs.data()) + got, want - got);
  }
  ::close(pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, want);
  std::sort(parents.begin(), parents.end());
  std::sort(childs.begin(), childs.end());
  std::vector<std::uint64_t> both;
  std::set_intersection(parents.begin(), parents.end(), childs.begin(), childs.end(),
                        std::back_inserter(both));
  EXPECT_TRUE(both.empty()) << both.size() << " ids made by both the parent and its child";
}

// A thread sleeping on the socket it reads, its own end of a socket pair: what each thing the
// peer (or a waker) does wakes it with. The peer acts 20 ms after the sleep began, so the wait
// really sleeps; edges of the set-up (the socket is writable at once) are glanced away first.
class SocketPair {
 public:
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
      fds_[0] = fds_[1] = -1;
    }
  }
  ~SocketPair() {
    Close(0);
    Close(1);
  }
  int Ours() const { return fds_[0]; }
  int Peer() const { return fds_[1]; }
  void Close(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }

 private:
  int fds_[2];
};

struct WakeCase {
  const char* name;
  bool callSent;  // this end wrote a byte before it slept
  std::function<void(SocketPair&, ThreadSlot&)> act;
  unsigned expected;  // all of these come
  unsigned absent;    // none of these
};

std::ostream& operator<<(std::ostream& out, const WakeCase& c) { return out << c.name; }

class WatchTest : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WatchTest, SleepEndsWithWhatCame) {
  const WakeCase& c = GetParam();
  SocketPair pair;
  ASSERT_GE(pair.Ours(), 0);
  ThreadSlot slot;
  ASSERT_TRUE(slot.Watch(pair.Ours(), 1));
  if (c.callSent) {
    ASSERT_EQ(::send(pair.Ours(), "c", 1, MSG_NOSIGNAL), 1);
  }
  slot.Glance();
  EXPECT_EQ(slot.Glance(), 0u) << "edges glanced at once are gone";
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.act(pair, slot);
  });
  const unsigned came = slot.SleepWatching();
  peer.join();
  EXPECT_EQ(came & c.expected, c.expected) << "came: " << came;
  EXPECT_EQ(came & c.absent, 0u) << "came: " << came;
}

void PeerReads(SocketPair& pair, ThreadSlot&) {
  char byte;
  EXPECT_EQ(::recv(pair.Peer(), &byte, 1, 0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    PeerDoes, WatchTest,
    ::testing::Values(
        WakeCase{"TakesTheCall", true, PeerReads, ThreadSlot::kTaken,
                 ThreadSlot::kInput | ThreadSlot::kEnd | ThreadSlot::kMail},
        WakeCase{"Answers", false,
                 [](SocketPair& pair, ThreadSlot&) {
                   EXPECT_EQ(::send(pair.Peer(), "r", 1, MSG_NOSIGNAL), 1);
                 },
                 ThreadSlot::kInput, ThreadSlot::kEnd | ThreadSlot::kMail},
        WakeCase{"Closes", true, [](SocketPair& pair, ThreadSlot&) { pair.Close(1); },
                 ThreadSlot::kEnd, ThreadSlot::kMail},
        WakeCase{"NotifiesTheSlot", false, [](SocketPair&, ThreadSlot& slot) { slot.Notify(); },
                 ThreadSlot::kMail, ThreadSlot::kInput | ThreadSlot::kEnd | ThreadSlot::kTaken}),
    [](const ::testing::TestParamInfo<WakeCase>& c) { return std::string(c.param.name); });

// One socket is watched at a time: the one watched before no longer wakes the thread, also
// when its descriptor was closed and its number came back for another socket.
TEST(WatchedSetTest, OnlyTheSocketWatchedLastIsSeen) {
  ThreadSlot slot;
  SocketPair first, second;
  ASSERT_TRUE(slot.Watch(first.Ours(), 1));
  ASSERT_TRUE(slot.Watch(second.Ours(), 2));
  slot.Glance();
  ASSERT_EQ(::send(first.Peer(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(slot.Glance(), 0u) << "the first socket was left";
  ASSERT_EQ(::send(second.Peer(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_NE(slot.Glance() & ThreadSlot::kInput, 0u);

  const int number = second.Ours();
  second.Close(0);
  SocketPair third;  // most likely under the number just freed
  ASSERT_TRUE(slot.Watch(third.Ours(), 3));
  slot.Glance();
  ASSERT_EQ(::send(third.Peer(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_NE(slot.Glance() & ThreadSlot::kInput, 0u) << "number reused: " << (number == third.Ours());
}

// A child forked while a thread's set watched a socket watches its own sockets in a set of its
// own: the parent's set, which the child inherits, goes on watching the parent's socket.
TEST(WatchedSetTest, AForkedChildLeavesTheParentsSetAlone) {
  ThreadSlot& slot = *narvo::CurrentSlot();
  SocketPair parents;
  ASSERT_TRUE(slot.Watch(parents.Ours(), 1));
  slot.Glance();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SocketPair childs;
    const bool watched = slot.Watch(childs.Ours(), 2);
    const bool seen = ::send(childs.Peer(), "x", 1, MSG_NOSIGNAL) == 1 &&
                      (slot.Glance() & ThreadSlot::kInput) != 0;
    ::_exit(watched && seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child watched its socket";
  ASSERT_EQ(::send(parents.Peer(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_NE(slot.Glance() & ThreadSlot::kInput, 0u) << "the parent's socket is still watched";
}

// A thread's wake-up descriptor and its own epoll set go when the thread ends: threads that come
// and go, each having slept on a socket, leave the process with the descriptors it had.
TEST(WatchedSetTest, AThreadsDescriptorsGoWithIt) {
  SocketPair pair;
  const long before = testsupport::ThreadFds();
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> watched{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        ThreadSlot& slot = *narvo::CurrentSlot();
        if (slot.Watch(pair.Ours(), 1)) ++watched;
        slot.Glance();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(watched.load(), 8);
  }
  EXPECT_EQ(testsupport::ThreadFds(), before);
}

}  // namespace
