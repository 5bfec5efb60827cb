// Call routing on its own: the call-chain table and the threads' mailboxes.
#include "routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

}  // namespace
