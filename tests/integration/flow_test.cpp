// The whole path between this process and a real server process: every method both ways with
// its arguments intact, callbacks inside calls, nesting, concurrent callers, several clients,
// and the release of the server's objects when the client lets go.
#include "process_fixture.h"
#include "recording_observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using namespace ittest;
using namespace itpeer;

// A connected client: the management reference, a recording observer and its diagnostics.
class Flow : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    server_ = StartServer();
    management_ = IDiagnosticsManagement::Connect();
    ASSERT_NE(management_, nullptr);
    observer_ = std::make_shared<RecordingObserver>();
    diagnostics_ = management_->registerClient(observer_);
    ASSERT_NE(diagnostics_, nullptr);
    observer_->NestInto(diagnostics_.get());
  }
  void TearDown() override {
    Bounded("dropping the client's references", 10s, [&] {
      diagnostics_.reset();
      management_.reset();
    });
    ProcessTest::TearDown();
  }

  pid_t server_ = -1;
  std::shared_ptr<IDiagnosticsManagement> management_;
  std::shared_ptr<RecordingObserver> observer_;
  std::shared_ptr<IDiagnostics> diagnostics_;
};

TEST_F(Flow, EveryDiagnosticsCallArrivesAtTheServerIntact) {
  struct Case {
    std::function<void(IDiagnostics&)> call;
    std::string arrives;
  };
  std::vector<Case> cases;
  const std::string big(70000, '\0');  // larger than one socket buffer
  bool flag = false;
  for (const TestValue& v : Values()) {
    flag = !flag;
    cases.push_back({[=](IDiagnostics& d) { d.startTest(ZeroBytes(), "", flag, v); },
                     Line("startTest", ZeroBytes(), "", flag, v)});
    cases.push_back({[=](IDiagnostics& d) { d.setTestValue("g", AllBytes(), ZeroBytes(), v); },
                     Line("setTestValue", "g", AllBytes(), ZeroBytes(), v)});
  }
  for (const MediaId& m : Medias()) {
    cases.push_back({[=](IDiagnostics& d) { d.setTestMedia(ZeroBytes(), "m", m); },
                     Line("setTestMedia", ZeroBytes(), "m", m)});
  }
  cases.push_back({[&](IDiagnostics& d) { d.stopTest(AllBytes(), big); },
                   Line("stopTest", AllBytes(), big)});
  cases.push_back({[](IDiagnostics& d) { d.stopTest("", ""); }, Line("stopTest", "", "")});
  cases.push_back({[](IDiagnostics& d) { d.sendTestInput("", ZeroBytes(), AllBytes()); },
                   Line("sendTestInput", "", ZeroBytes(), AllBytes())});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].call(*diagnostics_);
    // The call returned, so the server has run it: its line is the latest.
    std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), cases[i].arrives) << "case " << i;
  }
  EXPECT_TRUE(observer_->Entries().empty());
}

TEST_F(Flow, ServerReportsThroughTheObserverInsideStartTest) {
  Report report;
  diagnostics_->startTest(report.group, report.name, true, TestValue());
  // Every callback has arrived before startTest returned, in order, on the calling thread.
  EXPECT_EQ(observer_->Lines(), ExpectedReport());
  for (const auto& e : observer_->Entries()) EXPECT_EQ(e.thread, ThreadId()) << e.line;
}

TEST_F(Flow, UnregisterClientReachesTheServersOwnObserverProxyAndReleasesIt) {
  EXPECT_GT(observer_.use_count(), 1);  // the connection's stub holds it
  diagnostics_->unregisterClient(observer_);
  EXPECT_TRUE(LogHas("unregisterClient same=1"));
  // The server dropped its proxy, which had counted both arrivals: the stub is gone.
  EXPECT_TRUE(WaitFor([&] { return observer_.use_count() == 1; }))
      << "use_count " << observer_.use_count();
  diagnostics_->stopTest("still", "usable");
  EXPECT_TRUE(LogHas(Line("stopTest", "still", "usable")));
}

TEST_F(Flow, DroppingTheLastDiagnosticsReferenceDestroysTheServersObject) {
  std::shared_ptr<IDiagnostics> second = diagnostics_;
  ASSERT_TRUE(LogHas("created 1 observer=1"));
  diagnostics_.reset();
  second->stopTest("g", "after the first reset");  // a full round trip after the reset
  EXPECT_FALSE(LogHas("destroyed 1"));

  observer_->NestInto(nullptr);
  Bounded("the release", 10s, [&] { second.reset(); });
  EXPECT_TRUE(WaitForLog("destroyed 1"));
  // With it went the server's proxy of the observer, and so the observer's stub here.
  EXPECT_TRUE(WaitFor([&] { return observer_.use_count() == 1; }));

  // The connection stays: a new registration gets a new object.
  auto again = management_->registerClient(observer_);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(LogHas("created 2 observer=1"));
  again.reset();
  EXPECT_TRUE(WaitForLog("destroyed 2"));
}

TEST_F(Flow, CallbacksNestTenLevelsOnTheBlockedThreadsOfBothSides) {
  long caller = 0;
  Bounded("ten nested levels", 20s, [&] {
    caller = ThreadId();
    diagnostics_->sendTestInput("g", "nest", "10");
  });

  std::vector<std::string> expected;
  for (int depth = 10; depth >= 0; --depth) {
    expected.push_back(Line("testMessage", "g", "nest", std::to_string(depth)));
  }
  EXPECT_EQ(observer_->Lines(), expected);
  // Every level ran on the thread that made the outermost call...
  for (const auto& e : observer_->Entries()) EXPECT_EQ(e.thread, caller) << e.line;
  // ... and at the server on the one thread blocked in the outermost callback.
  std::vector<std::string> serverThreads;
  for (const auto& line : LogLines()) {
    if (line.rfind("nest ", 0) == 0) serverThreads.push_back(line.substr(line.find(" tid=")));
  }
  ASSERT_EQ(serverThreads.size(), 11u);
  for (const auto& t : serverThreads) EXPECT_EQ(t, serverThreads.front());
}

TEST_F(Flow, EightThreadsCallOneProxyWhileTheServerCallsBack) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 250;
  std::vector<long> threadIds(kThreads);
  Bounded("eight calling threads", 60s, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        threadIds[t] = ThreadId();
        for (int k = 0; k < kCalls; ++k) {
          diagnostics_->stopTest("echo", "t" + std::to_string(t) + "-" + std::to_string(k));
        }
      });
    }
    for (auto& th : threads) th.join();
  });

  // Each call brought back exactly its own callback, in its thread's order, on that thread.
  std::map<std::string, long> ranOn;
  std::vector<std::vector<std::string>> order(kThreads);
  for (const auto& e : observer_->Entries()) {
    EXPECT_TRUE(ranOn.emplace(e.name, e.thread).second) << "twice: " << e.name;
    int t = std::stoi(e.name.substr(1, e.name.find('-') - 1));
    order[t].push_back(e.name);
  }
  EXPECT_EQ(ranOn.size(), static_cast<std::size_t>(kThreads * kCalls));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(order[t].size(), static_cast<std::size_t>(kCalls)) << "thread " << t;
    for (int k = 0; k < kCalls; ++k) {
      const std::string name = "t" + std::to_string(t) + "-" + std::to_string(k);
      EXPECT_EQ(order[t][k], name);
      EXPECT_EQ(ranOn[name], threadIds[t]) << name;
    }
  }
}

TEST_F(Flow, TwoClientProcessesAndThisOneAtOnce) {
  pid_t a = Children::Instance().Spawn({TEST_CLIENT_PROGRAM, "calls", log_, "300", "A"});
  pid_t b = Children::Instance().Spawn({TEST_CLIENT_PROGRAM, "calls", log_, "300", "B"});
  for (int k = 0; k < 300; ++k) diagnostics_->stopTest("echo", "here-" + std::to_string(k));

  for (pid_t pid : {a, b}) {
    int status = Children::Instance().Reap(pid, 60s);
    ASSERT_NE(status, -1) << "a client did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_TRUE(LogHas("client A ok"));
  EXPECT_TRUE(LogHas("client B ok"));
  std::vector<std::string> mine;
  for (const auto& e : observer_->Entries()) mine.push_back(e.name);
  ASSERT_EQ(mine.size(), 300u);
  for (int k = 0; k < 300; ++k) EXPECT_EQ(mine[k], "here-" + std::to_string(k));
  // Each client had its own object, released when its process ended.
  EXPECT_EQ(LogCount("created "), 3);
  EXPECT_TRUE(WaitFor([&] { return LogCount("destroyed ") == 2; }));
}

// An application broker that keeps what it made, and makes it with the default broker's code.
class RecordingBroker : public InterfaceBroker {
 public:
  std::shared_ptr<IProxy> makeDiagnosticsManagementProxy(
      int id, std::shared_ptr<ConnectionHandler> h,
      std::shared_ptr<InterfaceBrokers> b) override {
    return Keep(InterfaceBroker::makeDiagnosticsManagementProxy(id, std::move(h), std::move(b)));
  }
  std::shared_ptr<IProxy> makeDiagnosticsProxy(int id, std::shared_ptr<ConnectionHandler> h,
                                               std::shared_ptr<InterfaceBrokers> b) override {
    return Keep(InterfaceBroker::makeDiagnosticsProxy(id, std::move(h), std::move(b)));
  }
  std::shared_ptr<IStub> makeDiagnosticsObserverStub(
      void* object, int id, std::shared_ptr<ConnectionHandler> h,
      std::shared_ptr<InterfaceBrokers> b,
      std::shared_ptr<IDiagnosticsObserver> instance) override {
    ++observerStubs;
    return InterfaceBroker::makeDiagnosticsObserverStub(object, id, std::move(h), std::move(b),
                                                        std::move(instance));
  }

  std::vector<IProxy*> proxies;  // made here; compared by address only
  std::atomic<int> observerStubs{0};

 private:
  std::shared_ptr<IProxy> Keep(std::shared_ptr<IProxy> p) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxies.push_back(p.get());
    return p;
  }
  std::mutex mutex_;
};

TEST_F(Flow, ConnectUsingBrokersMakesTheConnectionsProxiesAndStubsWithTheCallersBroker) {
  auto brokers = std::make_shared<InterfaceBrokers>();
  auto owned = std::make_unique<RecordingBroker>();
  RecordingBroker* broker = owned.get();
  brokers->broker = std::move(owned);

  auto management = IDiagnosticsManagement::ConnectUsingBrokers(brokers);
  ASSERT_NE(management, nullptr);
  ASSERT_EQ(broker->proxies.size(), 1u);
  EXPECT_EQ(broker->proxies[0], dynamic_cast<IProxy*>(management.get()));

  auto observer = std::make_shared<RecordingObserver>();
  auto diagnostics = management->registerClient(observer);
  ASSERT_NE(diagnostics, nullptr);
  ASSERT_EQ(broker->proxies.size(), 2u);
  EXPECT_EQ(broker->proxies[1], dynamic_cast<IProxy*>(diagnostics.get()));
  EXPECT_EQ(broker->observerStubs, 1);

  diagnostics->stopTest("echo", "brokered");
  EXPECT_EQ(observer->Lines(), std::vector<std::string>{Line("testStopped", "echo", "brokered")});
  Bounded("dropping the brokered references", 10s, [&] {
    diagnostics.reset();
    management.reset();
  });
}

}  // namespace
