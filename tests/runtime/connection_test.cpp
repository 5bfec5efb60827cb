// One connection over a socketpair: calls and replies, remote errors, concurrency, nested
// callbacks, the registries and the end of a connection.
#include "testkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <reports.h>

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>

namespace narvo = zelk::proglibs::narvo;
using namespace testkit;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// A pair whose server serves a TestStub as object 0.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_.server->SetRootStub(std::make_shared<TestStub>(rootObject_, 0, serverTrail_), "Test");
    pair_.Start();
  }
  std::shared_ptr<void> rootObject_ = std::make_shared<int>(0);
  std::shared_ptr<Trail> serverTrail_ = std::make_shared<Trail>();
  Pair pair_;
};

TEST_F(ConnectionTest, CallsGetTheirRepliesIntact) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    auto reply = Call(pair_.client, 0, kEcho, bytes);
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(std::vector<unsigned char>(reply->Data(), reply->Data() + reply->Size()), bytes);
    EXPECT_EQ(reply->Remaining(), static_cast<int>(size));
  }
}

TEST_F(ConnectionTest, FailedCallsThrowRemoteErrorAndTheConnectionStaysUsable) {
  struct Case {
    const char* name;
    int objectId, method;
    std::string text;  // expected in what()
  };
  const Case cases[] = {
      {"stub threw", 0, kThrow, "boom: why"},
      {"stub gave no reply", 0, kNoReply, "no reply"},
      {"no stub for the object id", 12345, kEcho, "no reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> why = {'w', 'h', 'y'};
    try {
      Call(pair_.client, c.objectId, c.method, why);
      ADD_FAILURE() << "no RemoteError";
    } catch (const narvo::RemoteError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.text));
    }
    auto reply = Call(pair_.client, 0, kEcho, why);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Text(reply), "why");
  }
}

TEST(ConnectionEventsTest, UnknownObjectsAndLoggedCallsReachTheEvents) {
  std::atomic<int> logged{0}, lastId{-1}, lastSize{-1};
  narvo::ConnectionEvents server;
  server.logCall = [&](const std::shared_ptr<narvo::ConnectionHandler>&, int id, int size) {
    lastId = id;
    lastSize = size;
    ++logged;
  };
  server.unknownObject = [](std::shared_ptr<narvo::ByteStream> m,
                            std::shared_ptr<narvo::ConnectionHandler> h) {
    EXPECT_EQ(m->Remaining(), 4);  // past the object id
    auto out = h->Allocate(2);
    out->Write("ok", 2);
    return out;
  };
  Pair pair({}, server);
  pair.Start();
  auto reply = Call(pair.client, 77, kEcho);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), "ok");
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(lastId, 77);
  EXPECT_EQ(lastSize, 8);
}

// Replies only once `width` calls are inside Receive at the same time.
class BarrierStub : public TestStub {
 public:
  explicit BarrierStub(int width) : TestStub(std::make_shared<int>(0), 0), width_(width) {}
  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream> m,
                                             std::shared_ptr<narvo::ConnectionHandler> h) override {
    bool met;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++inside_;
      all_.notify_all();
      met = all_.wait_for(lock, std::chrono::seconds(5), [&] { return inside_ >= width_; });
    }
    m->Read(4);
    auto out = h->Allocate(1);
    unsigned char flag = met ? 1 : 0;
    out->Write(&flag, 1);
    return out;
  }

 private:
  int width_;
  std::mutex mutex_;
  std::condition_variable all_;
  int inside_ = 0;
};

TEST(ConnectionConcurrencyTest, CallsFromEightThreadsRunAtOnce) {
  Pair pair;
  pair.server->SetRootStub(std::make_shared<BarrierStub>(8), "Test");
  pair.Start();
  std::vector<std::thread> threads;
  std::atomic<int> met{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto reply = Call(pair.client, 0, kEcho);
      if (reply && reply->Data()[0] == 1) ++met;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(met, 8);
}

TEST_F(ConnectionTest, ManyCallsInFlightFromEightThreadsEachGetTheirOwnReply) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string mine = std::to_string(t) + ":" + std::to_string(i);
        auto reply = Call(pair_.client, 0, i % 10 == 0 ? kSlowEcho : kEcho,
                          i % 10 == 0 ? Ints({1}) : std::vector<unsigned char>(mine.begin(), mine.end()));
        if (i % 10 == 0) continue;
        if (!reply || Text(reply) != mine) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ConnectionTest, NestedCallbacksRunOnTheThreadsBlockedInTheChain) {
  auto clientTrail = std::make_shared<Trail>();
  auto observer = std::make_shared<int>(1);
  auto stub = pair_.client->GetOrCreateStub(observer.get(), "Observer",
                                            TestStubFactory(observer, clientTrail));
  ASSERT_TRUE(stub);
  // 20 hops: ten levels of the server calling the client and the client calling back.
  auto reply = Call(pair_.client, 0, kBounce, Ints({20, stub->GetObjectId()}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadInt(*reply), 0);
  EXPECT_EQ(clientTrail->threads.size(), 10u);
  EXPECT_EQ(serverTrail_->threads.size(), 11u);
  EXPECT_EQ(clientTrail->Distinct(), std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(serverTrail_->Distinct().size(), 1u);
}

TEST_F(ConnectionTest, NestedChainsFromEightThreadsDoNotDeadlock) {
  auto observer = std::make_shared<int>(1);
  auto stub = pair_.client->GetOrCreateStub(observer.get(), "Observer", TestStubFactory(observer));
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto reply = Call(pair_.client, 0, kBounce, Ints({6, stub->GetObjectId()}));
        if (reply && ReadInt(*reply) == 0) ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 160);
}

// Frames of many sizes from many threads at once: writers that find another one writing leave
// their frames to it, and big frames go out in several pieces.
TEST_F(ConnectionTest, LargeAndSmallFramesFromManyThreadsArriveIntact) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::size_t size = t % 2 == 0 ? 200000 + static_cast<std::size_t>(t) : 5 + static_cast<std::size_t>(i);
        std::vector<unsigned char> bytes(size);
        for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<unsigned char>(t * 13 + i + b);
        auto reply = Call(pair_.client, 0, kEcho, bytes);
        if (!reply || std::vector<unsigned char>(reply->Data(), reply->Data() + reply->Size()) != bytes) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// Counts the one-way calls (kNoReply) it gets.
class CountingStub : public TestStub {
 public:
  CountingStub() : TestStub(std::make_shared<int>(0), 0) {}
  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream> m,
                                             std::shared_ptr<narvo::ConnectionHandler> h) override {
    int method;
    std::memcpy(&method, m->Data() + (m->Size() - m->Remaining()), 4);
    if (method == kNoReply) ++oneWay;
    return TestStub::Receive(std::move(m), std::move(h));
  }
  std::atomic<int> oneWay{0};
};

// Threads that find another writing hand their frames to it. Crowds of writers that start
// together and stop together, round after round: every frame of each round is sent (none is
// left with a writer that has just stopped), and the calls among them get their replies.
TEST(ConnectionWriteTest, FramesFromCrowdsOfWritersAreAllSent) {
  Pair pair;
  auto stub = std::make_shared<CountingStub>();
  pair.server->SetRootStub(stub, "Test");
  pair.Start();
  constexpr int kThreads = 8, kRounds = 100, kFrames = 20;
  std::atomic<int> failed{0};
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        for (int i = 0; i < kFrames; ++i) {
          auto frame = pair.client->Allocate(8 + (i % 7) * 100);
          const int object = 0, method = kNoReply;
          frame->Write(&object, 4);
          frame->Write(&method, 4);
          pair.client->Send(frame, false);
          if (i == t && !Call(pair.client, 0, kEcho, Ints({i}))) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    const int expected = (round + 1) * kThreads * kFrames;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (stub->oneWay < expected && Clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(stub->oneWay, expected) << "round " << round;
  }
  EXPECT_EQ(failed, 0);
}

// Blocks method 1 until the gate opens; method 2 echoes.
class GateStub : public TestStub {
 public:
  explicit GateStub(int id = 0) : TestStub(std::make_shared<int>(0), id) {}
  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream> m,
                                             std::shared_ptr<narvo::ConnectionHandler> h) override {
    if (ReadInt(*m) == 2) {
      auto out = h->Allocate(2);
      out->Write("ok", 2);
      return out;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    return h->Allocate(0);
  }
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return inside_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false, open_ = false;
};

// The thread that read a call gives the socket up while it runs it; a call of another chain
// that arrives meanwhile is read by a reader woken for it, and runs at once.
TEST(ConnectionFollowerTest, ACallOfAnotherChainRunsWhileTheFirstBlocksInTheServer) {
  Pair pair;
  auto gate = std::make_shared<GateStub>();
  pair.server->SetRootStub(gate, "Test");
  pair.Start();
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    Call(pair.client, 0, 1);
    firstDone = true;
  });
  ASSERT_TRUE(gate->WaitInside());
  for (int i = 0; i < 3; ++i) {
    auto reply = Call(pair.client, 0, 2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Text(reply), "ok");
  }
  EXPECT_FALSE(firstDone) << "the second chain's calls must not wait for the first call";
  gate->Open();
  first.join();
  EXPECT_TRUE(firstDone);
}

// A caller that got its reply leaves the socket without a reader; what the peer does then (a
// call, its end) must be seen without a further call of ours: right after one call or a burst,
// and after a pause.
TEST_F(ConnectionTest, AConnectionLeftAfterACallStillServesThePeersCalls) {
  auto observer = std::make_shared<int>(1);
  auto stub = pair_.client->GetOrCreateStub(observer.get(), "Observer", TestStubFactory(observer));
  struct Case {
    int calls, pauseMs, rounds;
  };
  const auto calls = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Call(pair_.client, 0, kEcho, {'x'}));
  };
  for (const Case& c : {Case{1, 0, 1}, Case{1, 1, 1}, Case{1, 5, 1}, Case{1, 50, 1},
                        Case{20, 0, 20}}) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(testing::Message() << c.calls << " calls, " << c.pauseMs << " ms, round "
                                      << round);
      calls(c.calls);
      std::this_thread::sleep_for(milliseconds(c.pauseMs));
      auto back = std::async(std::launch::async, [&] {
        auto reply = Call(pair_.server, stub->GetObjectId(), kEcho, {'b', 'a', 'c', 'k'});
        return reply ? Text(reply) : std::string("no reply");
      });
      if (back.wait_for(milliseconds(1000)) != std::future_status::ready) {
        pair_.server->Close("test gives up on the call", false);  // so that it returns
        FAIL() << "the peer's call waits for a call of ours";
      }
      EXPECT_EQ(back.get(), "back");
    }
  }
  calls(20);
  pair_.server->Close("test ends the server right after the client's calls", false);
  EXPECT_TRUE(Eventually([&] { return !pair_.client->IsAlive(); }, milliseconds(1000)))
      << "the end waits for a call of ours";
  EXPECT_TRUE(pair_.client->WaitEnded(milliseconds(5000)));
}

// A caller that runs a call of its chain lets the socket go; a call of another chain that
// comes meanwhile must not wait for that call to return.
TEST(ConnectionFollowerTest, APeersCallRunsWhileACallerRunsACallbackOfItsChain) {
  Pair pair;
  pair.server->SetRootStub(std::make_shared<TestStub>(std::make_shared<int>(0), 0), "Test");
  pair.Start();
  auto object = std::make_shared<int>(1);
  std::shared_ptr<GateStub> gate;
  auto stub = pair.client->GetOrCreateStub(
      object.get(), "Observer", [&](void*, int id, std::shared_ptr<narvo::ConnectionHandler>) {
        gate = std::make_shared<GateStub>(id);
        return gate;
      });
  ASSERT_TRUE(stub);
  std::thread caller([&] {
    for (int i = 0; i < 20; ++i) Call(pair.client, 0, kEcho, {'x'});  // back to back first
    // The server calls the gate back inside this call; the gate holds this thread. Its empty
    // answer makes the server's stub fail: only the wait matters here.
    try {
      Call(pair.client, 0, kBounce, Ints({1, stub->GetObjectId()}));
    } catch (const narvo::RemoteError&) {
    }
  });
  ASSERT_TRUE(gate->WaitInside());
  auto other = std::async(std::launch::async,
                          [&] { return Text(Call(pair.server, stub->GetObjectId(), 2)); });
  const bool inTime = other.wait_for(milliseconds(1000)) == std::future_status::ready;
  gate->Open();
  caller.join();
  EXPECT_TRUE(inTime) << "the peer's call waited for the callback";
  EXPECT_EQ(other.get(), "ok");
}

// --- registries ------------------------------------------------------------------------------

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { pair_.Start(); }
  narvo::StubFactory Counting(std::shared_ptr<void> object) {
    return [this, object](void*, int id, std::shared_ptr<narvo::ConnectionHandler> h) {
      ++made_;
      // What a factory may call under the registry lock.
      EXPECT_EQ(h->GetModuleId("vorlu"), 1);
      EXPECT_FALSE(h->IsServer());
      return std::make_shared<TestStub>(object, id);
    };
  }
  std::shared_ptr<TestStub> Stub(std::shared_ptr<void> object, const std::string& name) {
    return std::static_pointer_cast<TestStub>(
        pair_.client->GetOrCreateStub(object.get(), name, Counting(object)));
  }
  Pair pair_;
  int made_ = 0;
};

TEST_F(RegistryTest, StubsAreReusedByAddressAndInterfaceName) {
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  auto first = Stub(a, "I");
  EXPECT_EQ(first->GetObjectId(), 1);
  EXPECT_EQ(Stub(a, "I"), first);
  EXPECT_EQ(first->Count(), 2);
  auto other = Stub(a, "J");
  auto third = Stub(b, "I");
  EXPECT_EQ(other->GetObjectId(), 2);
  EXPECT_EQ(third->GetObjectId(), 3);
  EXPECT_EQ(made_, 3);
  EXPECT_EQ(pair_.client->GetStub(2), other);
  EXPECT_EQ(pair_.client->GetStub(4), nullptr);
  EXPECT_EQ(pair_.client->GetStub(-1), nullptr);
}

TEST_F(RegistryTest, AStubLeavesAtZeroReleasesItsObjectAndItsIdIsNotReused) {
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> watch = object;
  auto stub = Stub(object, "I");
  Stub(object, "I");
  object.reset();
  pair_.client->DecreaseStubReferenceCount(stub, 1, "I");
  EXPECT_EQ(pair_.client->GetStub(1), stub);
  pair_.client->DecreaseStubReferenceCount(stub, 1, "I");
  EXPECT_EQ(pair_.client->GetStub(1), nullptr);
  stub.reset();
  EXPECT_TRUE(watch.expired());
  auto again = std::make_shared<int>(2);
  EXPECT_EQ(Stub(again, "I")->GetObjectId(), 2);
}

TEST_F(RegistryTest, TheRootStubStaysAtZero) {
  auto rootObject = std::make_shared<int>(0);
  auto root = std::make_shared<TestStub>(rootObject, 0);
  pair_.client->SetRootStub(root, "Root");
  EXPECT_EQ(pair_.client->GetOrCreateStub(rootObject.get(), "Root", Counting(rootObject)), root);
  pair_.client->DecreaseStubReferenceCount(root, 2, "Root");
  EXPECT_EQ(root->Count(), 0);
  EXPECT_EQ(pair_.client->GetStub(0), root);
  EXPECT_EQ(made_, 0);
}

// A release may give back only the references handed out on this connection: a peer that
// sends more, or a negative count, leaves the stub and its count as they were.
TEST_F(RegistryTest, AReleaseOfMoreThanWasHandedOutIsRefused) {
  auto object = std::make_shared<int>(1);
  auto stub = Stub(object, "I");
  Stub(object, "I");  // two references handed out
  for (int count : {3, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(count);
    pair_.client->DecreaseStubReferenceCount(stub, count, "I");
    EXPECT_EQ(stub->Count(), 2);
    EXPECT_EQ(pair_.client->GetStub(1), stub);
  }
  auto other = std::make_shared<TestStub>(object, 1);  // not registered here
  pair_.client->DecreaseStubReferenceCount(other, 1, "I");
  EXPECT_EQ(other->Count(), 1);
  pair_.client->DecreaseStubReferenceCount(stub, 2, "I");
  EXPECT_EQ(pair_.client->GetStub(1), nullptr);
}

TEST_F(RegistryTest, CountingFromManyThreadsIsSerialised) {
  auto object = std::make_shared<int>(1);
  auto stub = Stub(object, "I");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) Stub(object, "I");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stub->Count(), 16001);
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) pair_.client->DecreaseStubReferenceCount(stub, 1, "I");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stub->Count(), 1);
  EXPECT_EQ(pair_.client->GetStub(1), stub);
}

class TestProxy : public narvo::IProxy {
 public:
  explicit TestProxy(int id) : id_(id) {}
  int GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override { ++count; }
  std::atomic<int> count{1};

 private:
  int id_;
};

TEST_F(RegistryTest, ProxiesAreHeldWeaklyAndRemoveProxySparesANewerOne) {
  int made = 0;
  narvo::ProxyFactory factory = [&](int id, std::shared_ptr<narvo::ConnectionHandler>) {
    ++made;
    return std::make_shared<TestProxy>(id);
  };
  auto first = pair_.client->GetOrCreateProxy(5, factory);
  EXPECT_EQ(pair_.client->GetOrCreateProxy(5, factory), first);
  EXPECT_EQ(std::static_pointer_cast<TestProxy>(first)->count, 2);
  std::weak_ptr<narvo::IProxy> watch = first;
  first.reset();
  EXPECT_TRUE(watch.expired()) << "the table must not own proxies";

  // The old proxy is gone but has not removed its entry yet: a new one replaces it...
  auto second = pair_.client->GetOrCreateProxy(5, factory);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(std::static_pointer_cast<TestProxy>(second)->count, 1);
  // ...and the old one's late RemoveProxy leaves the new entry alone.
  pair_.client->RemoveProxy(5);
  EXPECT_EQ(pair_.client->GetOrCreateProxy(5, factory), second);
  EXPECT_EQ(made, 2);
  second.reset();
  pair_.client->RemoveProxy(5);
  EXPECT_EQ(pair_.client->ProxyEntryCount(), 0u);
}

// --- the end of a connection ------------------------------------------------------------------

TEST_F(ConnectionTest, PeerGoneEndsWaitingAndLaterSendsAndDropsTheStubs) {
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> watch = object;
  pair_.client->GetOrCreateStub(object.get(), "Observer", TestStubFactory(object));
  object.reset();

  std::vector<std::thread> callers;
  std::atomic<int> empty{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      auto reply = Call(pair_.client, 0, kSlowEcho, Ints({3000}));
      if (!reply) ++empty;
    });
  }
  std::this_thread::sleep_for(milliseconds(100));
  auto closed = Clock::now();
  pair_.server->Close("test kills the server end", false);
  for (auto& t : callers) t.join();
  auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - closed).count();
  EXPECT_EQ(empty, 4);
  EXPECT_LT(waited, 2000) << "waiting calls must end with the peer, not with the slow stub";

  auto start = Clock::now();
  EXPECT_EQ(Call(pair_.client, 0, kEcho), nullptr);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(Eventually([&] { return !pair_.client->IsAlive(); }));
  // The stubs go on a runtime thread once the calls on the connection have returned.
  EXPECT_TRUE(pair_.client->WaitEnded(milliseconds(5000)));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(pair_.client->StubCount(), 0u);
  EXPECT_EQ(pair_.clientEnded, 1);
  EXPECT_TRUE(Eventually([&] { return pair_.serverEnded == 1; }));
  // The registries of a dead connection hand out nothing that keeps it alive.
  auto late = std::make_shared<int>(2);
  EXPECT_TRUE(pair_.client->GetOrCreateStub(late.get(), "X", TestStubFactory(late)));
  EXPECT_EQ(pair_.client->StubCount(), 0u);
}

TEST(ConnectionTeardownTest, StubsAreDestroyedOutsideTheLocks) {
  Pair pair;
  pair.Start();
  std::weak_ptr<narvo::Connection> weak = pair.client;
  // The implementation's destructor calls the runtime, as an application's may.
  std::shared_ptr<int> object(new int(1), [weak](int* p) {
    if (auto c = weak.lock()) {
      EXPECT_EQ(Call(c, 0, kEcho), nullptr);
      auto other = std::make_shared<int>(2);
      c->GetOrCreateStub(other.get(), "Other", TestStubFactory(other));
      c->RemoveProxy(3);
    }
    delete p;
  });
  pair.client->GetOrCreateStub(object.get(), "I", TestStubFactory(object));
  object.reset();
  pair.client->Close("test", false);
  EXPECT_TRUE(pair.client->WaitEnded(milliseconds(5000)));
  EXPECT_EQ(pair.client->StubCount(), 0u);
}

// A connection that ends while one of its calls runs, and while a thread of this process waits
// in a call on it: the waiting call returns at once, and the stubs go on a runtime thread, never
// on the waiting thread, and only once the running call has returned.
TEST(ConnectionTeardownTest, ADeadConnectionsStubsGoOnARuntimeThreadAfterItsCallsReturn) {
  Pair pair;
  pair.server->SetRootStub(std::make_shared<TestStub>(std::make_shared<int>(0), 0), "Test");
  pair.Start();
  std::mutex mutex;
  std::thread::id releasedOn;
  Clock::time_point releasedAt{};
  std::shared_ptr<int> object(new int(1), [&](int* p) {
    std::lock_guard<std::mutex> lock(mutex);
    releasedOn = std::this_thread::get_id();
    releasedAt = Clock::now();
    delete p;
  });
  pair.server->GetOrCreateStub(object.get(), "Held", TestStubFactory(object));
  object.reset();
  auto clientObject = std::make_shared<int>(2);
  const int clientStub =
      pair.client->GetOrCreateStub(clientObject.get(), "Slow", TestStubFactory(clientObject))
          ->GetObjectId();

  // A call running at the server, and a server-side thread waiting on the client.
  Clock::time_point slowEnded{};
  std::thread running([&] {
    Call(pair.client, 0, kSlowEcho, Ints({300}));
    slowEnded = Clock::now();
  });
  std::this_thread::sleep_for(milliseconds(50));
  bool waitingGotNothing = false;
  std::thread::id waitingThread;
  long long waitedMs = 0;
  std::thread waiting([&] {
    waitingThread = std::this_thread::get_id();
    const auto began = Clock::now();
    waitingGotNothing = Call(pair.server, clientStub, kSlowEcho, Ints({1500})) == nullptr;
    waitedMs = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
  });
  std::this_thread::sleep_for(milliseconds(50));
  pair.client->Close("test: the client goes", false);
  waiting.join();
  EXPECT_TRUE(waitingGotNothing);
  EXPECT_LT(waitedMs, 1000) << "the waiting call ends with the connection";
  running.join();
  ASSERT_TRUE(pair.server->WaitEnded(milliseconds(5000)));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(releasedOn, std::thread::id());
  EXPECT_NE(releasedOn, waitingThread) << "stubs released on the thread that was waiting";
  EXPECT_NE(releasedOn, std::this_thread::get_id());
  EXPECT_GE(releasedAt, slowEnded - milliseconds(5)) << "stubs released under a running call";
}

// A server's connection to "raw peer", not started; the other end of its socket pair goes to
// `peer`.
std::shared_ptr<narvo::Connection> RawPeerConnection(int& peer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  narvo::ConnectionOptions options;
  options.isServer = true;
  options.peerName = "raw peer";
  peer = fds[0];
  return narvo::Connection::Create(fds[1], options, {});
}

TEST(ConnectionFaultTest, ABadFrameClosesTheConnectionWithATraceLine) {
  struct Case {
    const char* name;
    narvo::WireHeader header;
    std::size_t payload;
    const char* reason;
  };
  const std::uint32_t call = static_cast<std::uint32_t>(narvo::FrameKind::kCall);
  const std::uint32_t reply = static_cast<std::uint32_t>(narvo::FrameKind::kReply);
  const std::uint32_t hello = static_cast<std::uint32_t>(narvo::FrameKind::kHello);
  const Case cases[] = {
      {"reply to no call", {0, reply, 999, 0, 0}, 0, "unknown request id 999"},
      {"call without object id", {3, call, 1, 0, 0}, 3, "has no object id"},
      {"hello on an open connection", {0, hello, 0, 0, 0}, 0, "unexpected hello"},
      {"oversized", {1u << 30, call, 1, 0, 0}, 0, "oversized"},
      {"unknown kind", {0, 77, 1, 0, 0}, 0, "malformed"},
      {"truncated", {100, call, 1, 0, 0}, 10, "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedReports reports;
    int peer;
    auto connection = RawPeerConnection(peer);
    ASSERT_TRUE(connection);
    connection->Start();
    ASSERT_EQ(::write(peer, &c.header, sizeof c.header), 24);
    std::vector<unsigned char> payload(c.payload, 0);
    if (!payload.empty()) {
      ASSERT_EQ(::write(peer, payload.data(), payload.size()),
                static_cast<ssize_t>(payload.size()));
    }
    if (c.payload < c.header.length && c.header.length < 1000) ::shutdown(peer, SHUT_WR);
    EXPECT_TRUE(Eventually([&] { return !connection->IsAlive(); }));
    char byte;
    EXPECT_EQ(::read(peer, &byte, 1), 0) << "the peer sees the connection close";
    ::close(peer);
    bool traced = false;
    for (const auto& r : reports.All()) {
      traced = traced || (r.component == "NARVO" &&
                          r.message.find("raw peer") != std::string::npos &&
                          r.message.find(c.reason) != std::string::npos);
    }
    EXPECT_TRUE(traced) << "trace line naming the peer and '" << c.reason << "'";
  }
}

// A peer that dies is gone, however its end comes: a reset (it closed with our reply unread) or
// a failed write (it closed before we wrote) ends the connection as quietly as an end of file.
// Only faults of the connection are trace lines.
TEST(ConnectionFaultTest, APeerThatDiesWithBytesUnreadOrBeforeAWriteEndsItQuietly) {
  enum class Way { kResetWhileReading, kGoneBeforeWriting };
  for (Way way : {Way::kResetWhileReading, Way::kGoneBeforeWriting}) {
    SCOPED_TRACE(way == Way::kResetWhileReading ? "reset" : "write");
    testsupport::CapturedReports reports;
    int peer;
    auto connection = RawPeerConnection(peer);
    ASSERT_TRUE(connection);
    if (way == Way::kResetWhileReading) {
      connection->Start();
      // A call to an object without a stub: its "no reply" answer is left unread.
      const narvo::WireHeader header{4, static_cast<std::uint32_t>(narvo::FrameKind::kCall), 1, 0,
                                     0};
      unsigned char frame[sizeof header + 4] = {};
      std::memcpy(frame, &header, sizeof header);
      frame[sizeof header] = 9;
      ASSERT_EQ(::write(peer, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
      pollfd answer{peer, POLLIN, 0};
      ASSERT_EQ(::poll(&answer, 1, 5000), 1) << "the answer came";
      ::close(peer);
    } else {
      ::close(peer);
      EXPECT_FALSE(connection->SendFrame(narvo::FrameKind::kHello, {1, 2, 3}));
    }
    EXPECT_TRUE(Eventually([&] { return !connection->IsAlive(); }));
    for (const auto& r : reports.All()) {
      EXPECT_EQ(r.message.find("raw peer"), std::string::npos) << r.message;
    }
  }
}

// The end of a socket signalled while another loop thread is still reading the bytes before it:
// that reader must read to the end, as no later event announces it. Rounds of many connections
// at once, each sent most of a frame's header, then after a short gap the rest of the header and
// a part of the payload with the end right behind; each must end at once (truncated), not when
// its frame's clock runs out (10 s).
TEST(ConnectionFaultTest, AnEndRightBehindBytesIsSeenWhileAnotherThreadReads) {
  constexpr int kRounds = 5;
  constexpr int kConnections = 400;  // 800 descriptors: under the usual limit of 1024
  testsupport::CapturedReports reports;  // a trace line each
  const narvo::WireHeader header{100, static_cast<std::uint32_t>(narvo::FrameKind::kCall), 1, 0, 0};
  unsigned char frame[sizeof header + 10] = {};
  std::memcpy(frame, &header, sizeof header);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<narvo::Connection>> connections;
    std::vector<int> peers;
    for (int i = 0; i < kConnections; ++i) {
      int peer;
      connections.push_back(RawPeerConnection(peer));
      ASSERT_TRUE(connections.back());
      connections.back()->Start();
      peers.push_back(peer);
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int i = s; i < kConnections; i += 4) {
          ASSERT_EQ(::write(peers[i], frame, 20), 20);
          // Gaps of 0 to 100 us, so that some ends come while the first bytes are being read.
          const auto gap = Clock::now() + std::chrono::microseconds(i % 101);
          while (Clock::now() < gap) {
          }
          ASSERT_EQ(::write(peers[i], frame + 20, sizeof frame - 20), 14);
          ::shutdown(peers[i], SHUT_WR);
        }
      });
    }
    for (auto& t : senders) t.join();
    auto alive = [&] {
      return std::count_if(connections.begin(), connections.end(),
                           [](const auto& c) { return c->IsAlive(); });
    };
    Eventually([&] { return alive() == 0; }, milliseconds(5000));
    EXPECT_EQ(alive(), 0) << "connections in round " << round << " missed the end behind their bytes";
    for (int fd : peers) ::close(fd);
  }
}

// Right after a burst of back-to-back calls a server thread may be reading the socket itself for
// the next call, and runs that call while it still holds the socket; whatever the peer does then
// must be served as from the loop, also while such a call runs long. Many raw peers at once,
// each a burst and then one of these, so that some find that thread reading and others find it
// busy with another peer.
TEST(ConnectionLookoutTest, WhatAPeerDoesRightAfterABurstIsServed) {
  enum class Then { kCallAtOnce, kCallAfterAPause, kCallInTwoPieces, kTwoCallsInOneWrite,
                    kClose, kCloseInsideAFrame, kCallWhileALongOneRuns, kCloseWhileACallRuns,
                    kPairsOfCalls, kTwoSlowCalls, kTwoCallsTheFirstCallsBack };
  struct Case {
    const char* name;
    Then then;
    int firstMs = -1, secondMs = -1;  // kTwoSlowCalls: how long each runs (-1: an echo)
  };
  const Case cases[] = {
      {"the next call at once", Then::kCallAtOnce},
      {"the next call after 5 ms", Then::kCallAfterAPause},
      {"a call in two pieces 2 ms apart", Then::kCallInTwoPieces},
      {"two calls in one write", Then::kTwoCallsInOneWrite},
      {"two calls in one write, 50 times", Then::kPairsOfCalls},
      {"the peer closes", Then::kClose},
      {"the peer closes inside a frame", Then::kCloseInsideAFrame},
      {"a call while a call of 2 s runs", Then::kCallWhileALongOneRuns},
      {"the peer closes while a call of 2 s runs", Then::kCloseWhileACallRuns},
      {"two calls in one write, the first of 2 s", Then::kTwoSlowCalls, 2000, -1},
      {"two calls in one write, the second of 2 s", Then::kTwoSlowCalls, -1, 2000},
      {"two calls in one write, of 15 ms and 2 s", Then::kTwoSlowCalls, 15, 2000},
      {"two calls in one write, the first calling back", Then::kTwoCallsTheFirstCallsBack},
  };
  constexpr int kPeers = 16;
  constexpr int kBurst = 50;
  const auto frame = [](std::uint32_t requestId, const std::string& text, int sleepMs = -1) {
    std::vector<unsigned char> payload =
        sleepMs < 0 ? Ints({0, kEcho}) : Ints({0, kSlowEcho, sleepMs});
    payload.insert(payload.end(), text.begin(), text.end());
    return narvo::EncodeFrame(narvo::MakeHeader(narvo::FrameKind::kCall, 0, requestId),
                              payload.data(), payload.size());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedReports reports;  // the truncated frames' trace lines
    std::vector<std::shared_ptr<narvo::Connection>> servers(kPeers);
    std::vector<int> peers(kPeers);
    for (int i = 0; i < kPeers; ++i) {
      servers[i] = RawPeerConnection(peers[i]);
      ASSERT_TRUE(servers[i]);
      servers[i]->SetRootStub(std::make_shared<TestStub>(std::make_shared<int>(0), 0), "Test");
      ASSERT_TRUE(servers[i]->Start());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPeers; ++i) {
      threads.emplace_back([&, i] {
        const int fd = peers[i];
        narvo::FrameDecoder decoder(narvo::kDefaultFrameLimit);
        std::uint32_t id = 1;
        // Sends `bytes`, then expects the replies to the calls `first`... within `withinMs`, in
        // any order (calls that come together run at once).
        const auto answered = [&](const std::vector<unsigned char>& bytes, std::uint32_t first,
                                  int calls, int withinMs = 1000) {
          if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                                    static_cast<ssize_t>(bytes.size())) {
            return false;
          }
          std::set<std::uint32_t> due;
          for (int k = 0; k < calls; ++k) due.insert(first + k);
          while (!due.empty()) {
            RawRead got = ReadRawFrame(fd, decoder, withinMs);
            const std::uint32_t of = got.frame.header.requestId;
            if (got.status != RawRead::kFrame || got.frame.Kind() != narvo::FrameKind::kReply ||
                due.erase(of) != 1 ||
                std::string(got.frame.bytes.begin() + narvo::kHeaderSize, got.frame.bytes.end()) !=
                    "call " + std::to_string(of)) {
              return false;
            }
          }
          return true;
        };
        const auto call = [&] {
          const std::uint32_t mine = id++;
          return frame(mine, "call " + std::to_string(mine));
        };
        for (int k = 0; k < kBurst; ++k) {
          const std::uint32_t mine = id;
          if (!answered(call(), mine, 1)) {
            ++wrong;
            return;
          }
        }
        bool ok = true;
        const std::uint32_t next = id;
        std::vector<unsigned char> bytes = call();
        switch (c.then) {
          case Then::kCallAtOnce:
            ok = answered(bytes, next, 1);
            break;
          case Then::kCallAfterAPause:
            std::this_thread::sleep_for(milliseconds(5));
            ok = answered(bytes, next, 1);
            break;
          case Then::kCallInTwoPieces:
            ok = ::send(fd, bytes.data(), 10, MSG_NOSIGNAL) == 10;
            std::this_thread::sleep_for(milliseconds(2));
            ok = ok && answered(std::vector<unsigned char>(bytes.begin() + 10, bytes.end()), next, 1);
            break;
          case Then::kTwoCallsInOneWrite:
          case Then::kPairsOfCalls:
            // One call for the thread reading, one for the pool, each thread then free to read.
            for (int round = 0; ok && round < (c.then == Then::kPairsOfCalls ? 50 : 1); ++round) {
              const std::uint32_t first = round == 0 ? next : id;
              if (round > 0) bytes = call();
              const std::vector<unsigned char> second = call();
              bytes.insert(bytes.end(), second.begin(), second.end());
              ok = answered(bytes, first, 2);
            }
            break;
          case Then::kClose:
            ::shutdown(fd, SHUT_WR);
            break;
          case Then::kCloseInsideAFrame:
            ok = ::send(fd, bytes.data(), 30, MSG_NOSIGNAL) == 30;
            ::shutdown(fd, SHUT_WR);
            break;
          case Then::kCallWhileALongOneRuns:
          case Then::kCloseWhileACallRuns: {
            // The long call goes in place of the next one; the peer acts once it runs.
            const std::vector<unsigned char> slow = frame(next, "call " + std::to_string(next), 2000);
            ok = ::send(fd, slow.data(), slow.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(slow.size());
            std::this_thread::sleep_for(milliseconds(20));
            if (c.then == Then::kCloseWhileACallRuns) {
              ::shutdown(fd, SHUT_WR);
              break;
            }
            ok = ok && answered(call(), next + 1, 1) && answered({}, next, 1, 3000);
            break;
          }
          case Then::kTwoSlowCalls: {
            // The thread that reads both may run both, one after the other; the shorter one's
            // answer must not wait for the longer one.
            bytes = frame(next, "call " + std::to_string(next), c.firstMs);
            const std::vector<unsigned char> second =
                frame(next + 1, "call " + std::to_string(next + 1), c.secondMs);
            ++id;
            bytes.insert(bytes.end(), second.begin(), second.end());
            const std::uint32_t shorter = c.firstMs < c.secondMs ? next : next + 1;
            ok = answered(bytes, shorter, 1) && answered({}, next + next + 1 - shorter, 1, 3000);
            break;
          }
          case Then::kTwoCallsTheFirstCallsBack: {
            // The first calls the peer back, which calls in that chain meanwhile: the answer to
            // that nested call must come while the first waits, whatever waits behind it.
            std::vector<unsigned char> payload = Ints({0, kBounce, 1, 77});
            bytes = narvo::EncodeFrame(narvo::MakeHeader(narvo::FrameKind::kCall, 0, next),
                                       payload.data(), payload.size());
            const std::vector<unsigned char> second = call();
            bytes.insert(bytes.end(), second.begin(), second.end());
            ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(bytes.size());
            std::set<std::uint32_t> due{next, next + 1};
            std::optional<narvo::Frame> back;  // the server's call to the peer's object 77
            const auto read = [&] {
              RawRead got = ReadRawFrame(fd, decoder, 1000);
              if (got.status != RawRead::kFrame) return false;
              if (got.frame.Kind() == narvo::FrameKind::kCall) {
                back = std::move(got.frame);
              } else if (due.erase(got.frame.header.requestId) != 1) {
                return false;
              }
              return true;
            };
            while (ok && !back) ok = read();
            if (!ok) break;
            const std::uint32_t nested = id++;
            std::vector<unsigned char> inner = Ints({0, kEcho});
            std::vector<unsigned char> inChain =
                narvo::EncodeFrame(narvo::MakeHeader(narvo::FrameKind::kCall, 0, nested,
                                                     back->header.chainId),
                                   inner.data(), inner.size());
            due.insert(nested);
            ok = ::send(fd, inChain.data(), inChain.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(inChain.size());
            while (ok && due.count(nested) == 1) ok = read();
            std::vector<unsigned char> zero = Ints({0});
            std::vector<unsigned char> answer = narvo::EncodeFrame(
                narvo::MakeHeader(narvo::FrameKind::kReply, 0, back->header.requestId),
                zero.data(), zero.size());
            ok = ok && ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(answer.size());
            while (ok && !due.empty()) ok = read();
            break;
          }
        }
        if (!ok) ++wrong;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0) << "peers whose calls went unanswered within 1 s or came back wrong";
    const bool ends = c.then == Then::kClose || c.then == Then::kCloseInsideAFrame ||
                      c.then == Then::kCloseWhileACallRuns;
    for (int i = 0; i < kPeers; ++i) {
      if (ends) {
        EXPECT_TRUE(Eventually([&] { return !servers[i]->IsAlive(); }, milliseconds(1000)))
            << "peer " << i << ": its end was not seen";
      } else {
        EXPECT_TRUE(servers[i]->IsAlive()) << "peer " << i;
      }
      servers[i]->Close("test over", false);
      EXPECT_TRUE(servers[i]->WaitEnded(milliseconds(5000)));
      ::close(peers[i]);
    }
  }
}

// Busy connections side by side, their servers calling back meanwhile: their lookouts, the loop,
// the pool and the servers' callers all read and run calls, handing sockets between them
// thousands of times; every call gets its own reply.
TEST(ConnectionLookoutTest, EveryCallOfEightBusyConnectionsGetsItsReply) {
  constexpr int kConnections = 8;
  constexpr int kCalls = 10000;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<int> observers;  // each client's object, for the server's calls
  auto object = std::make_shared<int>(0);
  for (int i = 0; i < kConnections; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    Pair& pair = *pairs.back();
    pair.server->SetRootStub(std::make_shared<TestStub>(object, 0), "Test");
    pair.Start();
    observers.push_back(
        pair.client->GetOrCreateStub(object.get(), "Observer", TestStubFactory(object))
            ->GetObjectId());
  }
  std::atomic<int> wrong{0}, busy{kConnections};
  const auto echoes = [&](const std::shared_ptr<narvo::Connection>& from, int objectId,
                          const std::string& text) {
    auto reply = Call(from, objectId, kEcho, std::vector<unsigned char>(text.begin(), text.end()));
    return reply && Text(reply) == text;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kCalls; ++k) {
        if (!echoes(pairs[i]->client, 0, std::to_string(i) + "/" + std::to_string(k))) {
          ++wrong;
          break;
        }
      }
      --busy;
    });
    threads.emplace_back([&, i] {
      for (int k = 0; busy > 0; ++k) {
        if (!echoes(pairs[i]->server, observers[i], "back " + std::to_string(k))) {
          ++wrong;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0) << "calls that got no reply or another's";
  for (auto& pair : pairs) {
    EXPECT_TRUE(pair->client->IsAlive());
    EXPECT_TRUE(pair->server->IsAlive());
  }
}

// A caller whose replies came slowly lately writes its call before it takes the socket out of the
// loop, so a reply that comes at once may beat it there, and the loop reads that reply. Raw
// servers answer every other call as soon as its header is in, while the caller still writes the
// rest of it (calls of 128 KiB), and the others 2 ms after the whole call: every call gets its
// own reply, and each socket is back in the loop afterwards, where a call of the peer's is read
// and answered.
TEST(ConnectionCallerTest, RepliesThatBeatTheCallerToTheSocketReachIt) {
  constexpr int kPeers = 8;
  constexpr int kCalls = 100;
  const std::vector<unsigned char> big(128 * 1024, 'x');
  std::vector<std::shared_ptr<narvo::Connection>> clients(kPeers);
  std::vector<int> peers(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    narvo::ConnectionOptions options;
    options.peerName = "raw server";
    clients[i] = narvo::Connection::Create(fds[0], options, {});
    clients[i]->SetRootStub(std::make_shared<TestStub>(std::make_shared<int>(0), 0), "Test");
    ASSERT_TRUE(clients[i]->Start());
    peers[i] = fds[1];
  }
  std::atomic<int> wrong{0}, servedBack{0}, callersDone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPeers; ++i) {
    // The raw server: reads exactly `n` bytes (null: dropped), polling the socket.
    threads.emplace_back([&, i] {
      const int fd = peers[i];
      std::vector<unsigned char> sink(64 * 1024);
      const auto take = [&](void* into, std::size_t n) {
        while (n > 0) {
          const ssize_t got = ::recv(fd, into != nullptr ? into : sink.data(),
                                     into != nullptr ? n : std::min(n, sink.size()), MSG_DONTWAIT);
          if (got > 0) {
            n -= static_cast<std::size_t>(got);
            if (into != nullptr) into = static_cast<unsigned char*>(into) + got;
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
          } else {
            sched_yield();
          }
        }
        return true;
      };
      for (int k = 0; k < kCalls; ++k) {
        narvo::WireHeader header;
        if (!take(&header, sizeof header)) return;
        const std::string text = std::to_string(k);
        const std::vector<unsigned char> answer(text.begin(), text.end());
        const bool atOnce = k % 2 == 0;
        if (atOnce && !WriteRawFrame(fd, narvo::FrameKind::kReply, answer, header.requestId)) {
          return;
        }
        if (!take(nullptr, header.length)) return;
        if (!atOnce) {
          std::this_thread::sleep_for(milliseconds(2));
          if (!WriteRawFrame(fd, narvo::FrameKind::kReply, answer, header.requestId)) return;
        }
      }
      std::vector<unsigned char> back = Ints({0, kEcho});
      back.insert(back.end(), {'b', 'a', 'c', 'k'});
      if (!WriteRawFrame(fd, narvo::FrameKind::kCall, back, 1)) return;
      const RawRead got = ReadRawFrame(fd, 5000);
      if (got.status == RawRead::kFrame && got.frame.Kind() == narvo::FrameKind::kReply &&
          std::string(got.frame.bytes.begin() + narvo::kHeaderSize, got.frame.bytes.end()) ==
              "back") {
        ++servedBack;
      }
    });
    // The caller.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kCalls; ++k) {
        auto reply = Call(clients[i], 0, kEcho, big);
        if (!reply || Text(reply) != std::to_string(k)) {
          ++wrong;
          break;
        }
      }
      ++callersDone;
    });
  }
  // Should a caller hang, or stop early, the connections are closed: that returns the calls and
  // ends the raw servers.
  const bool finished = Eventually([&] { return callersDone == kPeers; }, std::chrono::seconds(30));
  EXPECT_TRUE(finished) << "calls still waiting after 30 s";
  if (!finished || wrong > 0) {
    for (auto& client : clients) client->Close("test over", false);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0) << "calls that got no reply or another's";
  EXPECT_EQ(servedBack, kPeers) << "peers whose call after the others got no answer";
  for (int i = 0; i < kPeers; ++i) {
    clients[i]->Close("test over", false);
    clients[i]->WaitEnded(std::chrono::seconds(10));
    ::close(peers[i]);
  }
}

}  // namespace
