// The connector in one process: where servers listen, connecting, the notifications,
// unregistering, permissions, one server per name without taking a live or bound socket, and
// hostile raw clients.
#include "hello.h"
#include "testkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <reports.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace narvo = zelk::proglibs::narvo;
using namespace testkit;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

class ConnectorTest : public ::testing::Test {
 protected:
  bool Traced(const std::string& text) { return reports_.Contains("NARVO", text); }
  SocketDir dir_;
  testsupport::CapturedReports reports_;
  TestConnector server_, client_;
};

TEST_F(ConnectorTest, NoServerGivesAnEmptyHandlerAtOnce) {
  for (const std::string& target : {std::string(), dir_.Path() + "/elsewhere.sock"}) {
    auto start = Clock::now();
    EXPECT_EQ(client_.Open("NOBODY", target), nullptr);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
  }
}

TEST_F(ConnectorTest, AClientConnectsCallsAndIsNotified) {
  server_.Serve("SRV");
  auto h = client_.Open("SRV");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->IsServer());
  EXPECT_EQ(h->GetModuleId("vorlu"), 1);
  EXPECT_EQ(h->GetModuleId("unknown"), 0);
  auto reply = Call(h, 0, kEcho, {'h', 'i'});
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), "hi");
  auto served = server_.WaitClient(0);
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->IsServer());
  EXPECT_EQ(served->GetModuleId("vorlu"), 1);
  EXPECT_EQ(server_.logged, 1);
  // A call to an object id with no stub goes to the connector's Receive.
  EXPECT_THROW(Call(h, 42, kEcho), narvo::RemoteError);
  EXPECT_EQ(server_.unknown, 1);
  // The server calls the client's stub on the served connection.
  auto observer = std::make_shared<int>(1);
  auto stub = h->GetOrCreateStub(observer.get(), "Observer", TestStubFactory(observer));
  auto back = Call(served, stub->GetObjectId(), kEcho, {'o', 'k'});
  ASSERT_TRUE(back);
  EXPECT_EQ(Text(back), "ok");
  EXPECT_EQ(client_.logged, 1);
}

TEST_F(ConnectorTest, PermissionsOfTheDirectoryAndTheSocket) {
  server_.Serve("SRV");
  struct stat info;
  ASSERT_EQ(::stat(dir_.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dir_.Socket("SRV").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ConnectorTest, TheDirectoryIsWorkedOutAtEachCall) {
  server_.Serve("SRV");
  SocketDir second;  // NARVO_SOCKET_DIR now names another directory
  TestConnector other;
  other.Serve("SRV");
  auto h2 = client_.Open("SRV");
  ASSERT_TRUE(h2);
  EXPECT_TRUE(other.WaitClient(0));
  EXPECT_EQ(server_.connected, 0);
  auto h1 = client_.Open("", dir_.Socket("SRV"));
  ASSERT_TRUE(h1);
  EXPECT_TRUE(server_.WaitClient(0));
}

TEST_F(ConnectorTest, UnregisterStopsAcceptingRemovesTheSocketAndClosesClients) {
  server_.Serve("SRV");
  auto h = client_.Open("SRV");
  ASSERT_TRUE(h);
  ASSERT_TRUE(server_.WaitClient(0));
  server_.UnregisterServerImpl();
  struct stat info;
  EXPECT_NE(::stat(dir_.Socket("SRV").c_str(), &info), 0);
  EXPECT_TRUE(Eventually([&] { return client_.clientSideEnded == 1; }));
  EXPECT_EQ(server_.serverSideEnded, 1);
  EXPECT_EQ(Call(h, 0, kEcho), nullptr);
  EXPECT_EQ(client_.Open("SRV"), nullptr);
  // Serving again works.
  server_.Serve("SRV");
  EXPECT_TRUE(client_.Open("SRV"));
}

// Clients whose calls are stuck in the server: unregistering closes them at once (their callers
// see the end), and waits for their stubs' release only a bounded time in all.
TEST_F(ConnectorTest, UnregisteringWithStuckCallsReturnsWithinItsBound) {
  server_.Serve("SRV");
  constexpr int kClients = 4;
  std::vector<std::shared_ptr<narvo::ConnectionHandler>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client_.Open("SRV"));
    ASSERT_TRUE(clients.back());
  }
  std::atomic<int> ended{0};
  std::vector<std::thread> callers;
  for (auto& h : clients) {
    callers.emplace_back([&ended, h] {
      if (!Call(h, 0, kSlowEcho, Ints({9000}))) ++ended;
    });
  }
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = Clock::now();
  server_.UnregisterServerImpl();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ended, kClients) << "the callers see the server go";
  EXPECT_LT(took, 7000) << "a bound for all the clients together, not one each";
  EXPECT_TRUE(Eventually([&] { return Traced("were not all released"); }));
}

// A socket at `path` bound by this process, listening or not (a server caught between bind and
// listen); closed with the object, its file left behind.
struct RawSocket {
  int fd = -1;
  RawSocket(const std::string& path, bool listening) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 8) != 0)) {
      throw std::runtime_error("cannot bind " + path);
    }
  }
  ~RawSocket() { ::close(fd); }
};

ino_t InodeOf(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(ConnectorTest, OneServerPerNameAndNoLiveOrBoundSocketIsTaken) {
  server_.Serve("SRV");
  EXPECT_TRUE(narvo::IsServing("SRV"));
  TestConnector second;
  second.Serve("SRV");
  EXPECT_TRUE(Traced("cannot serve SRV: another server already serves SRV in " + dir_.Path()));
  EXPECT_THAT(narvo::LastRefusal("SRV"), ::testing::HasSubstr("SRV.lock"));
  auto h = client_.Open("SRV");
  ASSERT_TRUE(h);
  EXPECT_TRUE(server_.WaitClient(0));
  EXPECT_EQ(second.connected, 0);
  // Unregistering releases the name: the second one serves now.
  server_.UnregisterServerImpl();
  EXPECT_FALSE(narvo::IsServing("SRV"));
  second.Serve("SRV");
  EXPECT_TRUE(narvo::IsServing("SRV"));
  EXPECT_EQ(narvo::LastRefusal("SRV"), "");
  EXPECT_TRUE(client_.Open("SRV"));
  EXPECT_TRUE(second.WaitClient(0));

  // A server between bind and listen holds the lock; its socket refuses connections like a stale
  // one, and is left alone all the same. Once the lock is free the file is stale and replaced.
  {
    const int lock = ::open((dir_.Path() + "/BOUND.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                            0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    RawSocket bound(dir_.Socket("BOUND"), false);
    const ino_t inode = InodeOf(dir_.Socket("BOUND"));
    server_.Serve("BOUND");
    EXPECT_FALSE(narvo::IsServing("BOUND"));
    EXPECT_EQ(InodeOf(dir_.Socket("BOUND")), inode);
    ::close(lock);
  }
  server_.Serve("BOUND");
  EXPECT_TRUE(narvo::IsServing("BOUND"));
  EXPECT_TRUE(client_.Open("BOUND"));

  // Something that listens without the lock is left alone too.
  RawSocket listening(dir_.Socket("RAW"), true);
  const ino_t inode = InodeOf(dir_.Socket("RAW"));
  TestConnector third;
  third.Serve("RAW");
  EXPECT_FALSE(narvo::IsServing("RAW"));
  EXPECT_THAT(narvo::LastRefusal("RAW"), ::testing::HasSubstr("holds no lock listens at"));
  EXPECT_EQ(InodeOf(dir_.Socket("RAW")), inode);

  // A socket file nobody listens on, and no lock: replaced.
  { RawSocket stale(dir_.Socket("OLD"), false); }
  third.Serve("OLD");
  EXPECT_TRUE(narvo::IsServing("OLD"));
  EXPECT_TRUE(client_.Open("OLD"));
  EXPECT_TRUE(third.WaitClient(0));
}

TEST_F(ConnectorTest, ASocketPathTooLongIsARegistrationThatSaysWhy) {
  const std::string deep = dir_.Path() + "/" + std::string(120, 'd');
  ::setenv("NARVO_SOCKET_DIR", deep.c_str(), 1);
  server_.Serve("SRV");
  EXPECT_FALSE(narvo::IsServing("SRV"));
  EXPECT_THAT(narvo::LastRefusal("SRV"), ::testing::HasSubstr("is too long"));
  EXPECT_TRUE(Traced("cannot serve SRV: socket path " + deep + "/SRV.sock is too long"));
}

TEST_F(ConnectorTest, AHelloOfAnotherVersionIsRefusedClearly) {
  server_.Serve("SRV");
  int fd = RawConnect(dir_.Socket("SRV"));
  ASSERT_GE(fd, 0);
  narvo::Hello hello;
  hello.version = 99;
  ASSERT_TRUE(WriteRawFrame(fd, narvo::FrameKind::kHello, narvo::EncodeHello(hello)));
  narvo::FrameDecoder decoder(65536);
  auto answer = ReadRawFrame(fd, decoder);
  ASSERT_EQ(answer.status, RawRead::kFrame);
  EXPECT_EQ(answer.frame.Kind(), narvo::FrameKind::kError);
  EXPECT_THAT(std::string(answer.frame.bytes.begin() + 24, answer.frame.bytes.end()),
              ::testing::HasSubstr("version 99"));
  EXPECT_EQ(ReadRawFrame(fd, decoder).status, RawRead::kEof);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return Traced("version 99"); }));
}

// Raw clients that break the protocol in different ways, while a good client goes on calling.
TEST_F(ConnectorTest, HostileRawClientsAreDisconnectedWhileAGoodClientKeepsWorking) {
  server_.Serve("SRV");
  auto good = client_.Open("SRV");
  ASSERT_TRUE(good);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, calls{0};
  std::thread worker([&] {
    while (!stop) {
      auto reply = Call(good, 0, kEcho, {'g'});
      if (!reply || Text(reply) != "g") ++failures;
      ++calls;
    }
  });
  // The good client is at work before the first hostile peer comes.
  if (!Eventually([&] { return calls > 0; })) {
    stop = true;
    worker.join();
    FAIL() << "the good client made no call";
  }

  auto helloFrame = [] {
    auto bytes = narvo::EncodeHello(narvo::Hello{narvo::kRuntimeVersion, {"vorlu"}});
    std::vector<unsigned char> frame(24 + bytes.size());
    narvo::WireHeader h{static_cast<std::uint32_t>(bytes.size()),
                        static_cast<std::uint32_t>(narvo::FrameKind::kHello), 0, 0, 0};
    std::memcpy(frame.data(), &h, 24);
    std::memcpy(frame.data() + 24, bytes.data(), bytes.size());
    return frame;
  };
  auto header = [](std::uint32_t length, std::uint32_t kind) {
    narvo::WireHeader h{length, kind, 1, 0, 0};
    std::vector<unsigned char> out(24);
    std::memcpy(out.data(), &h, 24);
    return out;
  };
  auto join = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::uint32_t call = static_cast<std::uint32_t>(narvo::FrameKind::kCall);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool closeAfter;
    const char* trace;
  };
  const std::vector<Case> cases = {
      {"garbage instead of a hello", std::vector<unsigned char>(64, 0xEE), false, "malformed"},
      {"call before the hello", join(header(8, call), Ints({0, 1})), false, "not a hello"},
      {"oversized hello", header(1u << 30, 1), false, "oversized"},
      {"truncated hello", {1, 0, 0}, true, "truncated"},
      {"garbage after the hello", join(helloFrame(), std::vector<unsigned char>(64, 0xEE)), false,
       "malformed"},
      {"oversized call", join(helloFrame(), header(0x7FFFFFFFu, call)), false, "oversized"},
      {"truncated call", join(helloFrame(), join(header(100, call), {1, 2, 3})), true,
       "truncated"},
      {"short call", join(helloFrame(), join(header(2, call), {1, 2})), false, "no object id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.Clear();
    int fd = RawConnect(dir_.Socket("SRV"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    if (c.closeAfter) ::shutdown(fd, SHUT_WR);
    // The server closes: whatever it answered (a hello answer at most), then end of stream.
    narvo::FrameDecoder decoder(1 << 20);
    for (;;) {
      auto read = ReadRawFrame(fd, decoder);
      if (read.status == RawRead::kFrame) {
        EXPECT_EQ(read.frame.Kind(), narvo::FrameKind::kHelloAck);
        continue;
      }
      EXPECT_TRUE(read.status == RawRead::kEof || read.status == RawRead::kError) << read.status;
      break;
    }
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return Traced(c.trace); })) << c.trace;
  }
  // ... and still after the last.
  const int before = calls;
  EXPECT_TRUE(Eventually([&] { return calls > before; })) << "the good client's calls stopped";
  stop = true;
  worker.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
