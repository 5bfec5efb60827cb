// Two real processes: calls and nested callbacks, either side killed during calls, a restarted
// server, either side killed after it forked a child that keeps running, and a peer of another
// user id. Every child is reaped; every wait is bounded.
#include "peerprocess.h"
#include "testkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <reports.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace narvo = zelk::proglibs::narvo;
using namespace testkit;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

class CrossProcessTest : public ::testing::Test {
 protected:
  bool Traced(const std::string& text) { return reports_.Contains("NARVO", text); }
  SocketDir dir_;
  testsupport::CapturedReports reports_;
  TestConnector connector_;
};

TEST_F(CrossProcessTest, CallsErrorsAndTenLevelsOfNestedCallbacks) {
  Process server({"serve", "SRV"});
  ASSERT_TRUE(server.Ready());
  auto h = connector_.Open("SRV");
  ASSERT_TRUE(h);
  std::string big(100000, 'b');
  auto reply = Call(h, 0, kEcho, std::vector<unsigned char>(big.begin(), big.end()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), big);
  EXPECT_THROW(Call(h, 0, kThrow), narvo::RemoteError);
  EXPECT_TRUE(Call(h, 0, kEcho));

  auto trail = std::make_shared<Trail>();
  auto observer = std::make_shared<int>(1);
  auto stub = h->GetOrCreateStub(observer.get(), "Observer", TestStubFactory(observer, trail));
  reply = Call(h, 0, kBounce, Ints({20, stub->GetObjectId()}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadInt(*reply), 0);
  EXPECT_EQ(trail->threads.size(), 10u);
  EXPECT_EQ(trail->Distinct(), std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(CrossProcessTest, EightThreadsCallWhileTheServerCallsBack) {
  Process server({"serve", "SRV"});
  ASSERT_TRUE(server.Ready());
  auto h = connector_.Open("SRV");
  ASSERT_TRUE(h);
  auto observer = std::make_shared<int>(1);
  auto stub = h->GetOrCreateStub(observer.get(), "Observer", TestStubFactory(observer));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto reply = Call(h, 0, kBounce, Ints({3, stub->GetObjectId()}));
        if (reply && ReadInt(*reply) == 0) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 800);
}

// One connection in each process: readers block in recv alone, and a reader that runs a call
// leaves the socket to the poll thread. A second chain's call is still served while the first
// call runs in the server.
TEST_F(CrossProcessTest, ACallOfAnotherChainIsServedWhileALongCallRuns) {
  Process server({"serve", "SRV"});
  ASSERT_TRUE(server.Ready());
  auto h = connector_.Open("SRV");
  ASSERT_TRUE(h);
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    EXPECT_TRUE(Call(h, 0, kSlowEcho, Ints({3000})));
    slowDone = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    auto reply = Call(h, 0, kEcho, {'q'});
    ASSERT_TRUE(reply);
    EXPECT_EQ(Text(reply), "q");
  }
  EXPECT_FALSE(slowDone) << "the quick calls must not wait for the slow one";
  slow.join();
}

TEST_F(CrossProcessTest, ServerKilledDuringCallsThenRestartedAndReconnected) {
  auto server = std::make_unique<Process>(std::vector<std::string>{"serve", "SRV"});
  ASSERT_TRUE(server->Ready());
  auto h = connector_.Open("SRV");
  ASSERT_TRUE(h);
  std::vector<std::thread> callers;
  std::atomic<int> empty{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      if (!Call(h, 0, kSlowEcho, Ints({10000}))) ++empty;
    });
  }
  std::this_thread::sleep_for(milliseconds(200));
  auto killed = Clock::now();
  server->Kill();
  for (auto& t : callers) t.join();
  EXPECT_LT(Clock::now() - killed, milliseconds(5000));
  EXPECT_EQ(empty, 8);
  EXPECT_TRUE(Eventually([&] { return connector_.clientSideEnded == 1; }));
  EXPECT_EQ(Call(h, 0, kEcho), nullptr);
  server.reset();

  // The dead server's socket file is stale; a new server replaces it.
  server = std::make_unique<Process>(std::vector<std::string>{"serve", "SRV"});
  ASSERT_TRUE(server->Ready());
  auto again = connector_.Open("SRV");
  ASSERT_TRUE(again);
  auto reply = Call(again, 0, kEcho, {'x'});
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), "x");
  server->Stop();
  EXPECT_TRUE(server->Reap(milliseconds(5000)));
  EXPECT_TRUE(Eventually([&] { return connector_.clientSideEnded == 2; }));
}

TEST_F(CrossProcessTest, ClientKilledWhileTheServerCallsIt) {
  auto object = std::make_shared<int>(0);
  std::weak_ptr<int> watch = object;
  connector_.Serve("SRV", object);
  object.reset();
  Process client({"call", "SRV", "4"});
  ASSERT_TRUE(client.Ready());
  auto served = connector_.WaitClient(0);
  ASSERT_TRUE(served);
  std::vector<std::thread> callers;
  std::atomic<int> empty{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      // Object 1 is the client's published stub.
      for (;;) {
        if (!Call(served, 1, kSlowEcho, Ints({50}))) {
          ++empty;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(200));
  client.Kill();
  for (auto& t : callers) t.join();
  EXPECT_EQ(empty, 4);
  EXPECT_TRUE(Eventually([&] { return connector_.serverSideEnded == 1; }));
  EXPECT_EQ(std::static_pointer_cast<narvo::Connection>(served)->StubCount(), 0u);
  served.reset();
  connector_.clients.clear();
  connector_.UnregisterServerImpl();
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }))
      << "the root stubs released the implementation, " << watch.use_count() << " left";
}

// A process forked by a peer without exec, which inherits the peer's sockets and lock; killed
// when the test ends.
class ForkedChild {
 public:
  // From the peer's "forked PID" line.
  explicit ForkedChild(const std::string& line) {
    if (line.rfind("forked ", 0) == 0) pid_ = static_cast<pid_t>(std::atoi(line.c_str() + 7));
  }
  ~ForkedChild() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(CrossProcessTest, AServerThatForkedWithoutExecEndsForItsClientsAndItsSuccessor) {
  auto server = std::make_unique<Process>(std::vector<std::string>{"serve-fork", "SRV"});
  ASSERT_TRUE(server->Ready());
  auto h = connector_.Open("SRV");
  ASSERT_TRUE(h);
  ASSERT_TRUE(Call(h, 0, kEcho, {'a'}));
  ASSERT_TRUE(server->Write("f"));
  ForkedChild child(server->Line(milliseconds(5000)));
  ASSERT_TRUE(child.Alive());
  // The server still serves after its fork.
  auto reply = Call(h, 0, kEcho, {'b'});
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), "b");

  server->Kill();
  ASSERT_TRUE(server->Reap(milliseconds(5000)));
  EXPECT_TRUE(Eventually([&] { return connector_.clientSideEnded == 1; }, milliseconds(2000)))
      << "the client never saw the killed server's end";
  EXPECT_EQ(Call(h, 0, kEcho), nullptr);
  // A successor takes the name at once: the dead server's lock went with it.
  Process successor({"serve", "SRV"});
  ASSERT_TRUE(successor.Ready());
  auto again = connector_.Open("SRV");
  ASSERT_TRUE(again) << narvo::LastRefusal("SRV");
  reply = Call(again, 0, kEcho, {'c'});
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), "c");
  EXPECT_TRUE(child.Alive());
}

// A server's child that exits at once, as a program returning from main does, forked while a
// call runs in the server's stub, or while one is inside the server connector's notification.
class ServerChildExitTest : public CrossProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerChildExitTest, LeavesItsParentServing) {
  const bool insideNotification = GetParam();
  Process server({"serve-fork", "SRV"});
  ASSERT_TRUE(server.Ready());
  auto h = connector_.Open("SRV");
  ASSERT_TRUE(h);
  if (insideNotification) {
    ASSERT_TRUE(server.Write("s"));
  }
  std::thread slow([&] {
    auto reply = insideNotification ? Call(h, 0, kEcho, {'s'}) : Call(h, 0, kSlowEcho, Ints({300}));
    EXPECT_TRUE(reply);
  });
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(server.Write("e"));
  const std::string exited = server.Line(milliseconds(10000));
  slow.join();
  ASSERT_EQ(exited.rfind("child exited after ", 0), 0u) << "the child did not exit: " << exited;
  if (insideNotification) {
    ASSERT_TRUE(server.Write("s"));
  }
  // Its exit let go of what it inherited and took nothing of the parent's with it: no waiting
  // for the parent's clients or calls, no removing the parent's socket.
  EXPECT_LT(std::atoi(exited.c_str() + 19), 2000) << exited;
  struct stat info;
  EXPECT_EQ(::stat(dir_.Socket("SRV").c_str(), &info), 0) << "the child removed the socket";
  auto reply = Call(h, 0, kEcho, {'a'});
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), "a");
  auto another = connector_.Open("SRV");
  ASSERT_TRUE(another) << narvo::LastRefusal("SRV");
  EXPECT_TRUE(Call(another, 0, kEcho, {'b'}));
  EXPECT_EQ(connector_.clientSideEnded, 0);
}

INSTANTIATE_TEST_SUITE_P(ForkedWhile, ServerChildExitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "ACallIsInTheNotification" : "ACallRuns";
                         });

TEST_F(CrossProcessTest, AClientThatForkedWithoutExecEndsForItsServerWhenKilled) {
  auto object = std::make_shared<int>(0);
  connector_.Serve("SRV", object);
  Process client({"call-fork", "SRV"});
  // The client's lines and its child's, in whatever order they come.
  std::string forked, childCall;
  bool ready = false;
  for (int i = 0; i < 3; ++i) {
    const std::string line = client.Line(milliseconds(5000));
    if (line.rfind("forked ", 0) == 0) forked = line;
    if (line.rfind("child call: ", 0) == 0) childCall = line;
    ready = ready || line == "ready";
  }
  ForkedChild child(forked);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(child.Alive());
  // The child's call through its parent's connection fails at once and sends nothing: the
  // parent's stream is the parent's alone.
  EXPECT_EQ(childCall, "child call: failed");
  auto served = connector_.WaitClient(0);
  ASSERT_TRUE(served);
  // Object 1 is the client's published stub.
  auto reply = Call(served, 1, kEcho, {'a'});
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), "a");
  EXPECT_EQ(connector_.logged, 0) << "a call reached the server from the client's child";

  client.Kill();
  ASSERT_TRUE(client.Reap(milliseconds(5000)));
  EXPECT_TRUE(Eventually([&] { return connector_.serverSideEnded == 1; }, milliseconds(2000)))
      << "the server never saw the killed client's end";
  EXPECT_EQ(Call(served, 1, kEcho), nullptr);
  EXPECT_EQ(std::static_pointer_cast<narvo::Connection>(served)->StubCount(), 0u);
  EXPECT_TRUE(child.Alive());
}

TEST_F(CrossProcessTest, APeerOfAnotherUserIsRefused) {
  connector_.Serve("SRV");
  // Let the other user reach the socket, so that only the credential check stands in the way.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Socket("SRV").c_str(), 0666), 0);
  std::string base = dir_.Path().substr(0, dir_.Path().rfind('/'));
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  Process other({"connect-as", "65534", dir_.Socket("SRV")});
  EXPECT_TRUE(other.Ready());
  ASSERT_TRUE(other.Reap(milliseconds(5000)));
  ASSERT_TRUE(WIFEXITED(other.status()));
  EXPECT_EQ(WEXITSTATUS(other.status()), 0) << "the other user's connect must come back empty";
  EXPECT_TRUE(Eventually([&] { return Traced("user id 65534"); }));
  EXPECT_EQ(connector_.connected, 0);
  // Our own user still gets in, once the directory is ours alone again.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0700), 0);
  EXPECT_TRUE(connector_.Open("SRV"));
}

}  // namespace
