// Two real processes: calls and nested callbacks, either side killed during calls, a restarted
// server, and a peer of another user id. Every child is reaped; every wait is bounded.
#include "testkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <emulator.h>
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

// A running narvo_peer. Killed and reaped when the object goes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), NARVO_PEER);
    args = testsupport::Emulated(std::move(args));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdout_ = out[0];
    stdin_ = in[1];
  }
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0 && !Reap(milliseconds(2000))) {
      ::kill(pid_, SIGKILL);
      Reap(milliseconds(5000));
    }
  }
  // Waits for the child's "ready" line.
  bool Ready(milliseconds limit = milliseconds(5000)) {
    std::string seen;
    auto end = Clock::now() + limit;
    while (seen.find("ready\n") == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[64];
      ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  // Closes the child's stdin, which asks a server to stop.
  void Stop() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // True when the child ended within `limit`; its exit status is then in status().
  bool Reap(milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return true;
      }
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1, stdin_ = -1, status_ = 0;
};

class CrossProcessTest : public ::testing::Test {
 protected:
  bool Traced(const std::string& text) { return reports_.Contains("NARVO", text); }
  SocketDir dir_;
  testsupport::CapturedReports reports_;
  TestConnector connector_;
};

TEST_F(CrossProcessTest, CallsErrorsAndTenLevelsOfNestedCallbacks) {
  Peer server({"serve", "SRV"});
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
  Peer server({"serve", "SRV"});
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
  Peer server({"serve", "SRV"});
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
  auto server = std::make_unique<Peer>(std::vector<std::string>{"serve", "SRV"});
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
  server = std::make_unique<Peer>(std::vector<std::string>{"serve", "SRV"});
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
  Peer client({"call", "SRV", "4"});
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

TEST_F(CrossProcessTest, APeerOfAnotherUserIsRefused) {
  connector_.Serve("SRV");
  // Let the other user reach the socket, so that only the credential check stands in the way.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Socket("SRV").c_str(), 0666), 0);
  std::string base = dir_.Path().substr(0, dir_.Path().rfind('/'));
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  Peer other({"connect-as", "65534", dir_.Socket("SRV")});
  EXPECT_TRUE(other.Ready());
  ASSERT_TRUE(other.Reap(milliseconds(5000)));
  ASSERT_TRUE(WIFEXITED(other.status()));
  EXPECT_EQ(WEXITSTATUS(other.status()), 0) << "the other user's connect must come back empty";
  EXPECT_TRUE(Eventually([&] { return Traced("user id 65534"); }));
  EXPECT_EQ(connector_.connected, 0);
  // Our own user still gets in.
  EXPECT_TRUE(connector_.Open("SRV"));
}

}  // namespace
