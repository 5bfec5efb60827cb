// Allocations that fail, one at a time. A server: each allocation the runtime makes while it
// accepts a client, reads its hello, admits it and answers its first call (which may call the
// client back) is made to throw std::bad_alloc in turn, one per round; every round, the client
// is either answered or sees its end within a bound, no socket stays behind, and the server
// serves the next client. A client: each allocation of its connect and first call fails in
// turn; each round returns within a bound, and the process connects and calls again once memory
// is back.
#include "failingnew.h"
#include "hello.h"
#include "peerprocess.h"
#include "procstats.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// A trace line for each failure: they go nowhere unless KEP_TRACE_FILE says where.
const bool kTraceSet = ::setenv("KEP_TRACE_FILE", "/dev/null", 0) == 0;

using namespace testkit;
using testsupport::counted;
using testsupport::failIn;
using testsupport::Spared;
using testsupport::spared;
using Bytes = std::vector<unsigned char>;

// How the client sends its call.
struct Case {
  const char* name;
  bool withHello;       // in the same write as the hello, before its answer
  std::size_t payload;  // bytes echoed
  bool callsBack;       // instead of an echo: the server calls the client back, and answers
};

const Case kCases[] = {
    {"a small call with the hello", true, 16, false},
    {"a small call after the hello's answer", false, 16, false},
    {"a call of 1 MiB after the hello's answer", false, 1 << 20, false},
    {"a call that calls the client back", false, 0, true},
};

// What gtest and ctest print of a case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr std::uint64_t kChain = 0x5eed;

Bytes FrameBytes(narvo::FrameKind kind, std::uint32_t request, const Bytes& payload,
                 std::uint64_t chain = kChain) {
  return narvo::EncodeFrame(narvo::MakeHeader(kind, 0, request, chain), payload.data(),
                            payload.size());
}

// What became of one client.
enum class Outcome { kAnswered, kEnded, kStuck };
const char* Name(Outcome o) {
  return o == Outcome::kAnswered ? "answered" : o == Outcome::kEnded ? "ended" : "stuck";
}

constexpr int kBoundMs = 8000;  // the hello bound (5 s) and room

// One client of `socket` as `c` says, with the allocation `failAt` made after its start failing
// (none when negative).
Outcome OneClient(const std::string& socket, const Case& c, long failAt) {
  failIn.store(failAt);
  const int fd = RawConnect(socket);
  Outcome out = Outcome::kEnded;
  if (fd >= 0) {
    timeval limit{kBoundMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const Bytes hello = FrameBytes(narvo::FrameKind::kHello, 0,
                                   narvo::EncodeHello(narvo::Hello{narvo::kRuntimeVersion, {"vorlu"}}));
    // The callback goes to object 7 of the client, which answers it by hand.
    Bytes payload = c.callsBack ? Ints({0, kBounce, 1, 7}) : Ints({0, kEcho});
    payload.resize(payload.size() + c.payload, 0x5a);
    const Bytes call = FrameBytes(narvo::FrameKind::kCall, 1, payload);
    const auto send = [&](const Bytes& bytes) {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::kStuck;
        if (n <= 0) return Outcome::kEnded;
        at += static_cast<std::size_t>(n);
      }
      return Outcome::kAnswered;
    };
    narvo::FrameDecoder decoder(narvo::kDefaultFrameLimit);
    const auto next = [&](narvo::FrameKind kind) {
      for (;;) {
        const RawRead got = ReadRawFrame(fd, decoder, kBoundMs);
        if (got.status == RawRead::kTimeout) return Outcome::kStuck;
        if (got.status != RawRead::kFrame) return Outcome::kEnded;
        const narvo::WireHeader& header = got.frame.header;
        if (c.callsBack && got.frame.Kind() == narvo::FrameKind::kCall) {
          const Outcome sent = send(
              FrameBytes(narvo::FrameKind::kReply, header.requestId, Ints({0}), header.chainId));
          if (sent != Outcome::kAnswered) return sent;
          continue;
        }
        // The runtime's answer to a call that failed on its side is an error frame: an end too.
        return got.frame.Kind() == kind ? Outcome::kAnswered : Outcome::kEnded;
      }
    };
    Bytes first = hello;
    if (c.withHello) first.insert(first.end(), call.begin(), call.end());
    out = send(first);
    if (out == Outcome::kAnswered) out = next(narvo::FrameKind::kHelloAck);
    if (out == Outcome::kAnswered && !c.withHello) out = send(call);
    if (out == Outcome::kAnswered) out = next(narvo::FrameKind::kReply);
    ::close(fd);
  }
  failIn.store(-1);
  return out;
}

// A server that remembers the clients it was told of, and which of them ended; it holds none of
// them, so that each goes once ended.
class RecordingServer : public TestConnector {
 public:
  // Before this class's part goes: no notification may reach it after.
  ~RecordingServer() override { DetachNotifications(); }
  void ClientConnected(std::shared_ptr<narvo::ConnectionHandler> h) override {
    Spared spare;
    std::lock_guard<std::mutex> lock(mutex);
    told_.push_back({h, false});
  }
  void Disconnected(std::shared_ptr<narvo::ConnectionHandler> h) override {
    Spared spare;
    std::lock_guard<std::mutex> lock(mutex);
    // A live handler cannot share its address with another live one.
    for (Told& t : told_) t.ended = t.ended || t.handler.lock() == h;
  }
  // How many of the clients told of after the first have not been told of their end.
  std::size_t NotEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (std::size_t i = 1; i < told_.size(); ++i) n += !told_[i].ended;
    return n;
  }

 private:
  struct Told {
    std::weak_ptr<narvo::ConnectionHandler> handler;
    bool ended;
  };
  std::vector<Told> told_;
};

class AllocationFailureTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { spared = true; }
  SocketDir dir_;
};

TEST_P(AllocationFailureTest, EachFailingAllocationEndsOnlyItsClientAndTheServerGoesOn) {
  const Case& c = GetParam();
  RecordingServer server;
  server.Serve("FAILS");
  TestConnector good;
  auto h = good.Open("FAILS");
  ASSERT_TRUE(h);
  // Answered only once the server was told of it: the first client it was told of.
  ASSERT_TRUE(Call(h, 0, kEcho, {'w'}));
  const std::string socket = dir_.Socket("FAILS");
  // A round without failure warms everything up; the next counts the allocations of a round.
  ASSERT_EQ(OneClient(socket, c, -1), Outcome::kAnswered);
  const long before = testsupport::OpenSockets();
  counted = 0;
  ASSERT_EQ(OneClient(socket, c, 1L << 30), Outcome::kAnswered);
  const long rounds = counted.load();
  ASSERT_GT(rounds, 0);

  int answered = 0, ended = 0;
  for (long n = 0; n < rounds; ++n) {
    const Outcome o = OneClient(socket, c, n);
    ++(o == Outcome::kAnswered ? answered : ended);
    ASSERT_NE(o, Outcome::kStuck) << "allocation " << n << " of " << rounds
                                  << " failed: the client was neither answered nor ended";
    ASSERT_TRUE(Call(h, 0, kEcho, {'g'}))
        << "allocation " << n << " failed (the client " << Name(o)
        << "): the client connected before got no answer";
    ASSERT_EQ(OneClient(socket, c, -1), Outcome::kAnswered)
        << "allocation " << n << " failed (the client " << Name(o)
        << "): the next client was not served";
    // Each client the server was told of, it is told of its end, but for the one connected
    // before.
    std::size_t notEnded = 0;
    ASSERT_TRUE(Eventually([&] { return (notEnded = server.NotEnded()) == 0; }))
        << "allocation " << n << " failed (the client " << Name(o) << "): the server was not "
        << "told of the end of " << notEnded << " clients";
  }
  std::cout << "[ figures  ] " << c.name << ": " << rounds << " allocations, each failed once: "
            << answered << " clients answered all the same, " << ended << " ended" << std::endl;
  EXPECT_GT(ended, 0) << "no failing allocation ended its client";
  long after = 0;
  EXPECT_TRUE(Eventually([&] {
    after = testsupport::OpenSockets();
    return after <= before;
  })) << after << " sockets open after the rounds, " << before << " before";
}

TEST(AllocationFailureClientTest, EachFailingAllocationOfAConnectAndCallEndsOnlyThem) {
  spared = true;
  SocketDir dir;
  Process server({"serve", "CALLED"}, {{"KEP_TRACE_FILE", "/dev/null"}});
  ASSERT_TRUE(server.Ready());
  TestConnector client;
  auto good = client.Open("CALLED");
  ASSERT_TRUE(good);
  ASSERT_TRUE(Call(good, 0, kEcho, {'w'}));
  // A connect and a call on every thread of this process, the test's too, with the allocation
  // `failAt` after its start failing. What came of it; the failure's text, if one was thrown.
  std::string thrown;
  const auto round = [&](long failAt) {
    Outcome out = Outcome::kEnded;
    char what[256] = "";  // copied without allocating: the exception's text goes with it
    const auto began = std::chrono::steady_clock::now();
    failIn.store(failAt);
    spared = false;
    try {
      if (auto h = client.Open("CALLED")) {
        out = Call(h, 0, kEcho, {'x'}) ? Outcome::kAnswered : Outcome::kEnded;
      }
    } catch (const std::exception& e) {
      std::snprintf(what, sizeof what, "%s", e.what());
    }
    spared = true;
    failIn.store(-1);
    thrown = what;
    if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds(kBoundMs)) {
      out = Outcome::kStuck;
    }
    return out;
  };
  const long before = testsupport::OpenSockets();
  counted = 0;
  ASSERT_EQ(round(1L << 30), Outcome::kAnswered);
  const long rounds = counted.load();
  ASSERT_GT(rounds, 0);

  int answered = 0, ended = 0, threw = 0;
  for (long n = 0; n < rounds; ++n) {
    const Outcome o = round(n);
    ASSERT_NE(o, Outcome::kStuck) << "allocation " << n << " of " << rounds
                                  << " failed: the connect and call took more than 8 s";
    // Where the call's own thread cannot allocate, it may hear so; of nothing else.
    ASSERT_TRUE(thrown.empty() || thrown == std::bad_alloc().what())
        << "allocation " << n << " failed: the connect or call threw \"" << thrown << "\"";
    ++(!thrown.empty() ? threw : o == Outcome::kAnswered ? answered : ended);
    ASSERT_TRUE(Call(good, 0, kEcho, {'g'}))
        << "allocation " << n << " failed: the connection made before got no answer";
    ASSERT_EQ(round(-1), Outcome::kAnswered)
        << "allocation " << n << " failed: the next connect and call were not answered";
  }
  std::cout << "[ figures  ] a client's connect and call: " << rounds
            << " allocations, each failed once: " << answered << " answered all the same, "
            << ended << " ended, " << threw << " threw std::bad_alloc" << std::endl;
  EXPECT_GT(ended + threw, 0) << "no failing allocation ended its call";
  EXPECT_TRUE(server.Alive());
  long after = 0;
  EXPECT_TRUE(Eventually([&] {
    after = testsupport::OpenSockets();
    return after <= before;
  })) << after << " sockets open after the rounds, " << before << " before";
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocationFailureTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name;
                           for (const char* p = param.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
