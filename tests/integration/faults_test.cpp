// What each side sees when the other goes: a server killed during calls, a client killed during
// calls, a server restarted, no server at all, and a server that unregisters.
#include "process_fixture.h"
#include "recording_observer.h"

#include <reports.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

namespace {

using namespace ittest;
using namespace itpeer;

struct Client {
  std::shared_ptr<IDiagnosticsManagement> management;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<IDiagnostics> diagnostics;

  bool Connect() {
    management = IDiagnosticsManagement::Connect();
    if (!management) return false;
    diagnostics = management->registerClient(observer);
    return diagnostics != nullptr;
  }
  // One call with its callback: true when the server answered through the observer.
  bool Works(const std::string& name) {
    diagnostics->stopTest("echo", name);
    auto lines = observer->Lines();
    return !lines.empty() && lines.back() == Line("testStopped", "echo", name);
  }
  void Drop() {
    Bounded("dropping the client's references", 10s, [&] {
      diagnostics.reset();
      management.reset();
    });
  }
};

using PeerDeath = ProcessTest;

TEST_F(PeerDeath, ServerKilledDuringCallsEndsEveryCallAndLaterOnesAtOnce) {
  pid_t server = StartServer();
  Client client;
  ASSERT_TRUE(client.Connect());

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; !stop; ++k) {
        client.diagnostics->stopTest("echo", std::to_string(t) + "-" + std::to_string(k));
        ++calls;
      }
    });
  }
  std::thread hung([&] { client.diagnostics->stopTest("g", "hang"); });
  ASSERT_TRUE(WaitForLog("hanging"));
  ASSERT_TRUE(WaitFor([&] { return calls > 100; }));

  Children::Instance().Kill(server, SIGKILL);
  Bounded("calls waiting on the killed server", 10s, [&] {
    hung.join();
    stop = true;
    for (auto& th : threads) th.join();
  });
  testsupport::CapturedReports reports;
  Bounded("calls after the server died", 2s, [&] {
    client.diagnostics->sendTestInput("g", "n", "after");
    EXPECT_EQ(client.management->registerClient(client.observer), nullptr);
  });
  // Only the call with a result notices, with the library's connection-lost report.
  auto fatal = reports.Fatal();
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].line, 87);
  // The connection's end dropped the observer's stub here.
  EXPECT_TRUE(WaitFor([&] { return client.observer.use_count() == 1; }));
  client.Drop();
}

// A client process killed while the server is busy with it, in two ways.
struct KilledClientCase {
  const char* name;
  std::vector<std::string> args;  // after the program and the log
  const char* killWhen;           // server or client log line
  const char* serverGoesOn;       // the server's line once its side of the call is over
};
void PrintTo(const KilledClientCase& c, std::ostream* os) { *os << c.name; }

class ClientKilled : public ProcessTest, public ::testing::WithParamInterface<KilledClientCase> {};

TEST_P(ClientKilled, ServerFinishesItsCallReleasesTheClientsObjectAndServesOthers) {
  const KilledClientCase& c = GetParam();
  pid_t server = StartServer();
  std::vector<std::string> argv{TEST_CLIENT_PROGRAM, c.args[0], log_};
  argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
  pid_t client = Children::Instance().Spawn(argv);
  ASSERT_TRUE(WaitForLog(c.killWhen));

  Children::Instance().Kill(client, SIGKILL);
  EXPECT_TRUE(WaitForLog(c.serverGoesOn));
  EXPECT_TRUE(WaitForLog("destroyed 1")) << "the dead client's object was not released";
  EXPECT_TRUE(Children::Instance().Running(server));

  Client other;
  ASSERT_TRUE(other.Connect());
  EXPECT_TRUE(other.Works("after the kill"));
  other.Drop();
  EXPECT_TRUE(Children::Instance().Running(server));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ClientKilled,
    ::testing::Values(
        // The server is inside a callback into the client, which never answers.
        KilledClientCase{"InsideTheServersCallback", {"stall"}, "client in callback",
                         "callback returned"},
        // The server is running the client's call; its reply finds the client gone.
        KilledClientCase{"WhileItsCallRuns", {"slow", "300"}, "slow start", "slow done"}),
    [](const ::testing::TestParamInfo<KilledClientCase>& p) { return p.param.name; });

TEST_F(PeerDeath, ServerRestartedIsReachedByANewConnect) {
  pid_t server = StartServer();
  Client before;
  ASSERT_TRUE(before.Connect());
  ASSERT_TRUE(before.Works("first server"));

  Children::Instance().Kill(server, SIGKILL);
  Bounded("a call on the dead connection", 2s,
          [&] { before.diagnostics->stopTest("echo", "lost"); });
  // Its socket file is left behind, with nobody listening.
  Bounded("Connect to the stale socket", 2s,
          [&] { EXPECT_EQ(IDiagnosticsManagement::Connect(), nullptr); });

  StartServer();
  Client after;
  ASSERT_TRUE(after.Connect());
  EXPECT_TRUE(after.Works("second server"));
  before.Drop();
  EXPECT_TRUE(after.Works("still second server"));
  after.Drop();
}

// No server: an empty directory, and a socket file that nobody listens on.
class NoServer : public ProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoServer, ConnectReturnsAnEmptyReferenceAtOnce) {
  if (GetParam()) {
    ASSERT_EQ(::mkdir(sockets_.c_str(), 0700), 0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", SocketFile().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  Bounded("Connect without a server", 2s, [] {
    EXPECT_EQ(IDiagnosticsManagement::Connect(), nullptr);
    EXPECT_EQ(IDiagnosticsManagement::ConnectUsingBrokers(MakeInterfaceBrokers()), nullptr);
  });
}

INSTANTIATE_TEST_SUITE_P(Directories, NoServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "StaleSocketFile" : "EmptyDirectory";
                         });

// The server unregisters from another thread, or inside the client's call.
class Unregistered : public ProcessTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Unregistered, ConnectFindsNoServerAndTheOldConnectionEnds) {
  pid_t server = StartServer();
  Client client;
  ASSERT_TRUE(client.Connect());
  Bounded("the unregistering call", 5s,
          [&] { client.diagnostics->sendTestInput("ctl", "unregister", GetParam()); });
  ASSERT_TRUE(WaitForLog("unregistered"));

  EXPECT_FALSE(std::filesystem::exists(SocketFile()));
  Bounded("Connect after UnregisterServer", 2s,
          [] { EXPECT_EQ(IDiagnosticsManagement::Connect(), nullptr); });
  Bounded("a call on the closed connection", 2s,
          [&] { client.diagnostics->stopTest("echo", "closed"); });
  EXPECT_TRUE(client.observer->Entries().empty());
  EXPECT_TRUE(WaitForLog("destroyed 1"));
  EXPECT_TRUE(Children::Instance().Running(server));
  client.Drop();
}

INSTANTIATE_TEST_SUITE_P(From, Unregistered, ::testing::Values("thread", "inline"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param) == "thread" ? "AnotherThread"
                                                                       : "InsideTheCall";
                         });

}  // namespace
