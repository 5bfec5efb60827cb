// Peers that try to hold a server: silent, trickling, stalled, never reading, announcing huge
// frames; peers that flood the server with calls while it waits on their answer; both ends
// writing large frames at once; an unregistration while hellos are pending; a server that cannot
// start a thread; either end out of descriptors or memory; a connect to a server that does not
// answer; a peer that guesses which chain a caller waits on. The servers run
// as separate processes (narvo_peer) and the hostile peers speak raw bytes on their sockets,
// except the guessing one, which is a narvo_peer too.
// Every wait is bounded; a stuck call is released by killing or closing its other end.
#include "peerprocess.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <pidscgroup.h>
#include <procstats.h>
#include <reports.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <regex>
#include <sstream>

extern char** environ;

namespace narvo = zelk::proglibs::narvo;
using namespace testkit;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

namespace {

// The sanitizers' allocators keep freed memory (quarantine, shadow, history), so resident size
// says nothing of the runtime's own under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedMemory = true;
#else
constexpr bool kSanitizedMemory = false;
#endif

// The undefined-behaviour sanitizer, built with the address sanitizer here, checks a virtual
// call's object by writing it to a pipe of its own the first time it meets the type: in a process
// with no descriptor to be had, that check fails and it reports a live object as having an
// "invalid vptr".
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

// How long the 4 MiB frames of BothEndsWriting... may take in all. A deadlock lasts forever; the
// time is ThreadSanitizer's, whose every byte copied or compared is checked: on two processors
// beside other tests the calls took 12-21 s under it, and 1 s without.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kBigFramesTime{90};
#else
constexpr std::chrono::seconds kBigFramesTime{20};
#endif

// The server's environment: its trace file, and a trace level where one is given. Under
// AddressSanitizer its allocator keeps 256 MiB of freed memory
// by default; the pipelining peers' burst of replies then grows the server by hundreds of MiB,
// and the page faults stall every thread of it for a good part of a second: the sanitizer's
// cost, not the runtime's. A smaller quarantine still catches a use after free.
std::map<std::string, std::string> ServerEnvironment(const std::string& traceFile,
                                                     int traceLevel = 0) {
  std::map<std::string, std::string> env{{"KEP_TRACE_FILE", traceFile}};
  if (traceLevel > 0) env.emplace("KEP_TRACE_LEVEL", std::to_string(traceLevel));
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  env.emplace("ASAN_OPTIONS", std::string(options != nullptr ? options : "") +
                                       ":quarantine_size_mb=32:thread_local_quarantine_size_kb=64");
#endif
  return env;
}

// The server's thread pool bound, and room for its other threads (main, acceptor, poller...).
constexpr long kPoolBound = 64;
constexpr long kThreadBound = kPoolBound + 8;
// Hostile peers per behaviour: more than the pool can hold at one thread each.
constexpr int kOffenders = kPoolBound + 16;
// narvo_peer serve-relay's method that calls the caller back with the bytes.
constexpr int kRelayEcho = 6;

long Millis(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count()); }

// --- Another process -------------------------------------------------------------------------

// Threads and resident memory of another process.
long ThreadsOf(pid_t pid) {
  return testsupport::CountEntries(("/proc/" + std::to_string(pid) + "/task").c_str());
}
// A size in KiB of another process's /proc status, named by `key` ("VmRSS:", say); -1 if none.
long StatusKibOf(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}
long RssKibOf(pid_t pid) { return StatusKibOf(pid, "VmRSS:"); }

// Trace lines "TIMESTAMP PID TRACE NARVO FILE:LINE FUNCTION: MESSAGE" of process `pid` in
// `path` that match `why` (case ignored).
std::vector<std::string> TraceLines(const std::string& path, pid_t pid, const std::string& why) {
  // The standard library fills a locale's cache lazily when a pattern is compiled, which races
  // between the cases' threads: compile one at a time.
  static std::mutex compiling;
  std::unique_lock<std::mutex> compile(compiling);
  std::regex pattern(why, std::regex::icase | std::regex::extended);
  compile.unlock();
  std::ifstream file(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string stamp, who, kind, component;
    fields >> stamp >> who >> kind >> component;
    if (who == std::to_string(pid) && kind == "TRACE" && component == "NARVO" &&
        std::regex_search(line, pattern)) {
      out.push_back(line);
    }
  }
  return out;
}

// --- Raw bytes on the wire -------------------------------------------------------------------

enum Kind : std::uint32_t { kHello = 1, kHelloAck = 2, kCall = 3 };

void PutU32(Bytes& out, std::uint32_t v) {
  unsigned char raw[4];
  std::memcpy(raw, &v, 4);
  out.insert(out.end(), raw, raw + 4);
}

// A frame header {length, kind, request id, reserved 0, chain id} in host order.
Bytes Header(std::uint32_t length, std::uint32_t kind, std::uint32_t request, std::uint64_t chain) {
  Bytes out;
  PutU32(out, length);
  PutU32(out, kind);
  PutU32(out, request);
  PutU32(out, 0);
  unsigned char raw[8];
  std::memcpy(raw, &chain, 8);
  out.insert(out.end(), raw, raw + 8);
  return out;
}

Bytes Frame(std::uint32_t kind, std::uint32_t request, std::uint64_t chain, const Bytes& payload) {
  Bytes out = Header(static_cast<std::uint32_t>(payload.size()), kind, request, chain);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The client's hello: runtime version 1, one module, "vorlu".
Bytes Hello() {
  Bytes payload;
  PutU32(payload, 1);
  PutU32(payload, 1);
  PutU32(payload, 5);
  for (char c : std::string("vorlu")) payload.push_back(static_cast<unsigned char>(c));
  return Frame(kHello, 0, 0, payload);
}

// An echo call's payload to the root stub: object 0, kEcho, `size` bytes.
Bytes EchoPayload(std::size_t size) {
  Bytes payload = Ints({0, kEcho});
  for (std::size_t i = 0; i < size; ++i) payload.push_back(static_cast<unsigned char>(i * 7));
  return payload;
}

// Chain ids of the hostile peers, apart from each other's (a real client's are random 64-bit
// values: none of these in practice).
std::uint64_t ChainOf(int peer, std::uint32_t request) {
  return 0xC0DEull << 48 | static_cast<std::uint64_t>(peer) << 24 | request;
}

// Bytes nobody could mistake for a shifted or mixed-up copy.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return out;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A connected non-blocking socket, or -1. The connect itself waits at most 3 s.
int ConnectRaw(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un a = Address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

long SendNow(int fd, const unsigned char* data, std::size_t size) {
  return static_cast<long>(::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}

enum class Drain { kOpen, kEnded };

// Reads and drops what is there; kEnded on end of file or a reset.
Drain DrainNow(int fd) {
  unsigned char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return Drain::kEnded;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Drain::kOpen : Drain::kEnded;
  }
}

// Whether the peer of `fd` ends it within `limit`, reading and dropping what comes meanwhile.
bool EndsWithin(int fd, milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (DrainNow(fd) == Drain::kEnded) return true;
    long left = Millis(end - Clock::now());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min(left, 100L)));
  }
}

// --- Hostile peers ---------------------------------------------------------------------------

enum class Behaviour {
  kSilent,      // connects and sends nothing
  kTrickle,     // hello, then a call frame one byte every 10 ms
  kHalfFrame,   // hello, then half a call frame, then nothing
  kPipeline,    // hello, then echo calls as fast as the socket takes them; never reads
  kHugeHeader,  // hello, then a call header announcing the frame limit and one byte
};

struct HostileCase {
  const char* name;
  Behaviour behaviour;
  milliseconds bound;      // the runtime's bound, counted from connect (silent) or the frame's start
  milliseconds slack;
  milliseconds notBefore;  // the peer is owed at least this long
  const char* why;         // what the server's trace line says (extended regex, case ignored)
};

const HostileCase kHostileCases[] = {
    {"never sends a hello", Behaviour::kSilent, seconds(5), seconds(3), seconds(4), "hello"},
    {"trickles a frame a byte every 10 ms", Behaviour::kTrickle, seconds(10), seconds(5),
     seconds(9), "frame"},
    {"sends half a frame and stalls", Behaviour::kHalfFrame, seconds(10), seconds(5), seconds(9),
     "frame"},
    // Cut when its output has made no progress for 10 s, or earlier once more than 32 MiB is
    // queued for it (which it can only cause by sending at least about as much).
    {"pipelines calls and never reads a reply", Behaviour::kPipeline, seconds(10), seconds(5),
     seconds(9), "output|write|writing|queue|progress|frame"},
    {"announces a 16 MiB frame, sends one byte", Behaviour::kHugeHeader, seconds(10), seconds(5),
     seconds(9), "frame"},
};

constexpr std::size_t kPipelineBytes = 4096;             // echo argument per pipelined call
constexpr std::uint64_t kOutputBound = 32ull << 20;      // output queued for a peer, at most
constexpr std::uint32_t kTrickledLength = 4096;          // payload announced by the trickler

struct Offender {
  int fd = -1;
  Clock::time_point from;               // what its bound counts from
  std::optional<Clock::time_point> cut;
  Bytes out;                            // trickle: the frame; pipeline: the call being written
  std::size_t at = 0;                   // bytes of `out` written
  std::uint64_t sent = 0;               // call bytes written (pipeline)
  std::uint32_t request = 0;
};

// A server process (narvo_peer serve) with a probing good client beside it, and the server's
// peaks of threads and resident size from the start of the case until the case is over.
struct ServerFigures {
  long threadsBefore = 0, threadsMax = 0, rssBeforeKib = 0, rssMaxKib = 0;
  long probeCalls = 0, probeFailed = -1, probeSlowestUs = -1;
  bool serverAlive = false;
  std::string serverEnding;
};

class ServedCase {
 public:
  ServedCase(const std::string& name, const std::string& traceFile, int traceLevel = 0)
      : server_({"serve", name}, ServerEnvironment(traceFile, traceLevel)) {
    if (!server_.Ready()) {
      fault = "the server did not start";
      return;
    }
    probe_.emplace(std::vector<std::string>{"probe", name},
                   std::map<std::string, std::string>{{"KEP_TRACE_FILE", traceFile + ".probe"}});
    if (!probe_->Ready()) {
      fault = "the good client could not connect";
      return;
    }
    std::this_thread::sleep_for(milliseconds(300));
    figures_.threadsBefore = figures_.threadsMax = ThreadsOf(server_.pid());
    figures_.rssBeforeKib = figures_.rssMaxKib = RssKibOf(server_.pid());
    sampler_ = std::thread([this] {
      while (sampling_) {
        figures_.threadsMax = std::max(figures_.threadsMax, ThreadsOf(server_.pid()));
        figures_.rssMaxKib = std::max(figures_.rssMaxKib, RssKibOf(server_.pid()));
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  ~ServedCase() { StopSampling(); }
  ServedCase(const ServedCase&) = delete;
  ServedCase& operator=(const ServedCase&) = delete;

  pid_t ServerPid() const { return server_.pid(); }
  // The case is over: the peaks are taken, and whether the server lives.
  void Over() {
    StopSampling();
    figures_.serverAlive = server_.Alive();
    figures_.serverEnding = server_.Ending();
  }
  // Stops the good client, then the server; `faults` gets what went wrong.
  ServerFigures Finish(std::vector<std::string>& faults) {
    StopSampling();
    probe_->Stop();
    const std::string result = probe_->Line(milliseconds(3000));
    if (std::sscanf(result.c_str(), "calls %ld failed %ld slowest_us %ld", &figures_.probeCalls,
                    &figures_.probeFailed, &figures_.probeSlowestUs) != 3) {
      faults.push_back("the good client gave no result (a call of it hung?): '" + result + "'");
    }
    server_.Stop();
    if (!server_.Reap(milliseconds(5000))) {
      server_.Kill();
      server_.Reap(milliseconds(5000));
    }
    return figures_;
  }

  std::string fault;  // what went wrong in setting the case up

 private:
  void StopSampling() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  Process server_;
  std::optional<Process> probe_;
  ServerFigures figures_;
  std::atomic<bool> sampling_{true};
  std::thread sampler_;
};

struct Figures : ServerFigures {
  std::vector<std::string> faults;      // what went wrong in setting the case up
  int connected = 0, cut = 0, early = 0, late = 0;
  long firstCutMs = -1, lastCutMs = -1;
  std::vector<std::string> traced;
};

// One behaviour: a server process, a probing good client process, kOffenders hostile sockets.
Figures RunHostileCase(const HostileCase& c, const std::string& name, const std::string& socket,
                       const std::string& traceFile) {
  Figures f;
  ServedCase served(name, traceFile);
  if (!served.fault.empty()) {
    f.faults.push_back(served.fault);
    return f;
  }

  const Bytes hello = Hello();
  const Bytes echo = EchoPayload(kPipelineBytes);
  std::vector<Offender> peers(kOffenders);
  for (int i = 0; i < kOffenders; ++i) {
    Offender& o = peers[static_cast<std::size_t>(i)];
    o.fd = ConnectRaw(socket);
    if (o.fd < 0) continue;
    ++f.connected;
    if (c.behaviour != Behaviour::kSilent) SendNow(o.fd, hello.data(), hello.size());
    o.from = Clock::now();
    switch (c.behaviour) {
      case Behaviour::kSilent:
      case Behaviour::kPipeline:
        break;
      case Behaviour::kTrickle:
        o.out = Frame(kCall, 1, ChainOf(i, 1), EchoPayload(kTrickledLength - 8));
        o.at = SendNow(o.fd, o.out.data(), 1) == 1 ? 1 : 0;
        break;
      case Behaviour::kHalfFrame: {
        Bytes frame = Frame(kCall, 1, ChainOf(i, 1), EchoPayload(4096));
        SendNow(o.fd, frame.data(), frame.size() / 2);
        break;
      }
      case Behaviour::kHugeHeader: {
        Bytes start = Header(narvo::kDefaultFrameLimit, kCall, 1, ChainOf(i, 1));
        start.push_back(0);
        SendNow(o.fd, start.data(), start.size());
        break;
      }
    }
  }
  if (f.connected < kOffenders) {
    f.faults.push_back(std::to_string(kOffenders - f.connected) + " hostile peers could not connect");
  }

  const bool pipeline = c.behaviour == Behaviour::kPipeline;
  const auto last = c.bound + c.slack;
  const auto drainAt = Clock::now() + last;  // the latest `from` is before now
  const auto deadline = drainAt + milliseconds(500);
  auto Cut = [&](Offender& o) {
    o.cut = Clock::now();
    ::close(o.fd);
    o.fd = -1;
  };
  auto nextTick = Clock::now() + milliseconds(10);
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<Offender*> owners;
    for (auto& o : peers) {
      if (o.fd < 0) continue;
      // The pipeliner reads nothing before its bound, so only a hang-up wakes it for reading.
      polled.push_back({o.fd, static_cast<short>(pipeline ? POLLOUT : POLLIN), 0});
      owners.push_back(&o);
    }
    auto now = Clock::now();
    if (polled.empty() || now > deadline) break;
    if (pipeline && now >= drainAt) {
      // Past the bound: read what piled up; the end must follow it.
      const auto end = now + milliseconds(1000);
      for (bool open = true; open && Clock::now() < end;) {
        open = false;
        for (auto& o : peers) {
          if (o.fd >= 0 && DrainNow(o.fd) == Drain::kEnded) Cut(o);
          open = open || o.fd >= 0;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
      break;
    }
    ::poll(polled.data(), polled.size(), 10);
    for (std::size_t k = 0; k < polled.size(); ++k) {
      Offender& o = *owners[k];
      const short ev = polled[k].revents;
      if (ev == 0) continue;
      if (!pipeline) {
        if (DrainNow(o.fd) == Drain::kEnded) Cut(o);
        continue;
      }
      if ((ev & (POLLHUP | POLLERR)) != 0) {
        // Hung up: the replies that piled up come first, then the end.
        if (EndsWithin(o.fd, milliseconds(200))) Cut(o);
        continue;
      }
      // Write whole calls while the socket takes them, a few per turn to be fair.
      for (int n = 0; n < 64; ++n) {
        if (o.at == o.out.size()) {
          ++o.request;
          o.out = Header(static_cast<std::uint32_t>(echo.size()), kCall, o.request,
                         ChainOf(static_cast<int>(&o - peers.data()), o.request));
          o.out.insert(o.out.end(), echo.begin(), echo.end());
          o.at = 0;
        }
        long w = SendNow(o.fd, o.out.data() + o.at, o.out.size() - o.at);
        if (w > 0) {
          o.at += static_cast<std::size_t>(w);
          o.sent += static_cast<std::uint64_t>(w);
          continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        Cut(o);
        break;
      }
    }
    if (c.behaviour == Behaviour::kTrickle && Clock::now() >= nextTick) {
      for (auto& o : peers) {
        if (o.fd >= 0 && o.at < o.out.size() && SendNow(o.fd, o.out.data() + o.at, 1) == 1) ++o.at;
      }
      nextTick += milliseconds(10);
    }
  }

  served.Over();
  // The lines of the cuts, before closing the peers left over adds lines of their own.
  std::this_thread::sleep_for(milliseconds(200));
  f.traced = TraceLines(traceFile, served.ServerPid(), c.why);
  for (auto& o : peers) {
    if (!o.cut) {
      if (o.fd >= 0) {
        ::close(o.fd);
        o.fd = -1;
      }
      continue;
    }
    ++f.cut;
    const auto after = *o.cut - o.from;
    const long ms = Millis(after);
    f.firstCutMs = f.firstCutMs < 0 ? ms : std::min(f.firstCutMs, ms);
    f.lastCutMs = std::max(f.lastCutMs, ms);
    if (after > last) ++f.late;
    const bool outputBoundPassed = pipeline && o.sent + (1u << 20) >= kOutputBound;
    if (after < c.notBefore && !outputBoundPassed) ++f.early;
  }
  static_cast<ServerFigures&>(f) = served.Finish(f.faults);
  return f;
}

class HostileTest : public ::testing::Test {
 protected:
  // Beside the socket directory, for trace files.
  std::string Base() const { return dir_.Path().substr(0, dir_.Path().rfind('/')); }
  SocketDir dir_;
};

// Every behaviour at once, each against a server process of its own, so that the figures of
// one server are its offenders' alone.
TEST_F(HostileTest, EachKindOfHostilePeerIsCutOffAloneWhileAGoodClientIsServed) {
  std::vector<std::future<Figures>> running;
  const std::size_t cases = sizeof kHostileCases / sizeof kHostileCases[0];
  for (std::size_t i = 0; i < cases; ++i) {
    std::string name = "HOSTILE" + std::to_string(i);
    running.push_back(std::async(std::launch::async, RunHostileCase, kHostileCases[i], name,
                                 dir_.Socket(name), Base() + "/" + name + ".trace"));
  }
  for (std::size_t i = 0; i < cases; ++i) {
    const HostileCase& c = kHostileCases[i];
    Figures f = running[i].get();
    SCOPED_TRACE(std::string("a hostile peer that ") + c.name);
    std::cout << "[ figures  ] " << c.name << ": cut " << f.cut << "/" << kOffenders << " after "
              << f.firstCutMs << ".." << f.lastCutMs << " ms; server threads " << f.threadsBefore
              << " -> max " << f.threadsMax << "; VmRSS " << f.rssBeforeKib << " -> max "
              << f.rssMaxKib << " KiB; good client " << f.probeCalls << " calls, " << f.probeFailed
              << " failed, slowest " << f.probeSlowestUs / 1000 << " ms; " << f.traced.size()
              << " trace lines" << std::endl;
    if (!f.traced.empty()) {
      const std::string& line = f.traced.front();
      std::cout << "[ figures  ]   e.g." << line.substr(line.find(": ")) << std::endl;
    }
    for (const auto& fault : f.faults) ADD_FAILURE() << fault;
    EXPECT_TRUE(f.serverAlive) << "the server process ended: " << f.serverEnding;
    EXPECT_EQ(f.cut, kOffenders) << "peers still connected after " << Millis(c.bound + c.slack)
                                 << " ms: " << kOffenders - f.cut;
    EXPECT_EQ(f.late, 0) << "peers cut later than " << Millis(c.bound + c.slack)
                         << " ms (last after " << f.lastCutMs << " ms)";
    EXPECT_EQ(f.early, 0) << "peers cut before " << Millis(c.notBefore) << " ms (first after "
                          << f.firstCutMs << " ms)";
    EXPECT_EQ(f.probeFailed, 0) << "calls of the good client failed";
    EXPECT_GT(f.probeCalls, 0);
    EXPECT_LT(f.probeSlowestUs, 1000000) << "the good client waited for the hostile peers";
    EXPECT_LE(f.threadsMax, kThreadBound) << "the server's threads are not bounded";
    if (!kSanitizedMemory) {
      EXPECT_LT(f.rssMaxKib - f.rssBeforeKib, 2048L * kOffenders)
          << "the server's memory grew with what its peers announced";
    }
    EXPECT_GE(static_cast<int>(f.traced.size()), kOffenders)
        << "a trace line per cut peer saying why (/" << c.why << "/)"
        << (f.traced.empty() ? "" : "; one seen: " + f.traced.front());
  }
}

// --- Floods while the server waits on the peer -------------------------------------------------

// Peers that have the server call them back and then, instead of answering, flood it with
// calls that take 1 ms each: on the callback's chain, where they run one by one on the server's
// thread that waits for the answer, or on chains of their own, where they wait for the pool.
// The thread waiting on the peer reads whatever comes, so nothing but the runtime's bounds keeps
// these calls from piling up in the server.
enum class Flood { kCallbackChain, kOwnChains };

struct FloodCase {
  const char* name;
  Flood flood;
  // Its calls are paced: never cut, and its call answered after its flood. Else it is cut at
  // its bound, unless the pool keeps up with its flood (as under the sanitizers, which slow the
  // server's reading more than its sleeping calls): then its call is answered too.
  bool paced;
  bool vanishes;      // ends its connection mid-call after its flood instead of answering
  int callMs;         // how long each of its calls takes
  long maxGrowthKib;  // of the server, per flooder
  const char* why;    // the cut's trace line (extended regex, case ignored)
};

const FloodCase kFloodCases[] = {
    {"floods the chain of the callback it was sent", Flood::kCallbackChain, true, false, 1, 4096,
     nullptr},
    // Its calls waiting to run take seconds: its end must not wait for them.
    {"floods the chain of the callback it was sent, then vanishes mid-call",
     Flood::kCallbackChain, true, true, 100, 4096, "truncated|peer closed|peer reset"},
    {"floods chains of its own", Flood::kOwnChains, false, false, 1, 40 * 1024,
     "calls wait for a thread"},
};

// Under the sanitizers or an emulator, where every byte moved costs many times more, fewer
// flooders, and the cases one after another: at 8 each and all at once on two processors, they
// slowed a server of another test beside them past its bounds.
bool SlowBuild() {
  static const bool slow = kSanitizedMemory || !testsupport::Emulated({}).empty();
  return slow;
}
int Flooders() { return SlowBuild() ? 4 : 8; }
constexpr std::size_t kFloodCallBytes = 4096;
// A paced flooder floods this long; one to be cut may take longer to pass its bound.
constexpr seconds kPacedFlood{3};
constexpr seconds kMostFlood{10};
// Twice the bound of what may wait for the pool: a flooder not cut by then was kept up with.
constexpr std::uint64_t kMostFloodBytes = 64ull << 20;

struct FloodOutcome {
  bool called = false;    // the server's callback came
  bool cut = false;       // the server ended the connection
  bool answered = false;  // its own call was answered after the flood
  bool vanished = false;  // it ended the connection after the flood, halfway through a call
  Clock::time_point vanishedAt;
  long cutMs = -1, answerMs = -1;
  std::uint64_t sent = 0;
};

// Writes all of `data` to a non-blocking socket, waiting for room up to `limit` in all.
bool WriteWithin(int fd, const unsigned char* data, std::size_t size, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (size > 0) {
    const long w = SendNow(fd, data, size);
    if (w > 0) {
      data += w;
      size -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const long left = Millis(end - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(std::min(left, 100L))) < 0) return false;
  }
  return true;
}

FloodOutcome RunFlooder(const std::string& socket, int index, Flood flood, bool vanish,
                        int callMs) {
  FloodOutcome out;
  const int fd = ConnectRaw(socket);
  if (fd < 0) return out;
  narvo::FrameDecoder decoder(narvo::kDefaultFrameLimit);
  const std::uint64_t chain = ChainOf(index, 1);
  Bytes start = Hello();
  const Bytes bounce = Frame(kCall, 1, chain, Ints({0, kBounce, 1, 7}));
  start.insert(start.end(), bounce.begin(), bounce.end());
  SendNow(fd, start.data(), start.size());
  std::optional<narvo::Frame> callback;
  for (RawRead got; !callback;) {
    got = ReadRawFrame(fd, decoder, 5000);
    if (got.status != RawRead::kFrame) break;
    if (got.frame.Kind() == narvo::FrameKind::kCall) callback = std::move(got.frame);
  }
  if (!callback) {
    ::close(fd);
    return out;
  }
  out.called = true;

  const auto began = Clock::now();
  const auto until = began + (flood == Flood::kCallbackChain ? kPacedFlood : kMostFlood);
  Bytes args = Ints({0, kSlowEcho, callMs});
  args.resize(kFloodCallBytes, 'f');
  Bytes call;
  std::size_t at = 0;
  for (std::uint32_t n = 1; Clock::now() < until && out.sent < kMostFloodBytes;) {
    if (at == call.size()) {
      const std::uint64_t on =
          flood == Flood::kCallbackChain ? chain : ChainOf(Flooders() + index, n++);
      call = Frame(kCall, 0, on, args);
      at = 0;
    }
    const long w = SendNow(fd, call.data() + at, call.size() - at);
    if (w > 0) {
      at += static_cast<std::size_t>(w);
      out.sent += static_cast<std::uint64_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT | POLLIN, 0};
      ::poll(&p, 1, 10);
      // Nothing comes during the flood but the end of a cut.
      if ((p.revents & POLLIN) == 0 || DrainNow(fd) == Drain::kOpen) continue;
    }
    out.cut = true;
    out.cutMs = Millis(Clock::now() - began);
    break;
  }
  if (!out.cut && vanish) {
    // Halfway through a call, with the server's thread waiting on this peer.
    const std::size_t half = call.size() / 2;
    if (at < half) WriteWithin(fd, call.data() + at, half - at, seconds(5));
    ::close(fd);
    out.vanished = true;
    out.vanishedAt = Clock::now();
    return out;
  } else if (!out.cut) {
    // The rest of the call written, then the answer to the callback: the server's thread then
    // answers this peer's own call, once the calls before it have run.
    Bytes rest(call.begin() + static_cast<std::ptrdiff_t>(at), call.end());
    const Bytes answer = Frame(static_cast<std::uint32_t>(narvo::FrameKind::kReply),
                               callback->header.requestId, chain, Ints({0}));
    rest.insert(rest.end(), answer.begin(), answer.end());
    WriteWithin(fd, rest.data(), rest.size(), seconds(20));
    const auto asked = Clock::now();
    for (RawRead got; !out.answered;) {
      got = ReadRawFrame(fd, decoder, 20000);
      if (got.status != RawRead::kFrame) {
        out.cut = got.status != RawRead::kTimeout;
        break;
      }
      out.answered =
          got.frame.header.requestId == 1 && got.frame.Kind() == narvo::FrameKind::kReply;
    }
    out.answerMs = Millis(Clock::now() - asked);
  }
  ::close(fd);
  return out;
}

struct FloodFigures : ServerFigures {
  std::vector<std::string> faults;  // what went wrong in setting the case up
  std::vector<FloodOutcome> flooders;
  std::vector<std::string> traced;
  long endsSeenMs = -1;  // from the last vanishing flooder to the server's end of them all
};

FloodFigures RunFloodCase(const FloodCase& c, const std::string& name, const std::string& socket,
                          const std::string& traceFile) {
  FloodFigures f;
  // The end of a connection its peer closed is traced at level 2.
  ServedCase served(name, traceFile, c.vanishes ? 2 : 0);
  if (!served.fault.empty()) {
    f.faults.push_back(served.fault);
    return f;
  }
  std::vector<std::future<FloodOutcome>> flooders;
  for (int i = 0; i < Flooders(); ++i) {
    flooders.push_back(std::async(std::launch::async, RunFlooder, socket, i, c.flood, c.vanishes,
                                  c.callMs));
  }
  Clock::time_point lastVanished{};
  for (auto& flooder : flooders) {
    f.flooders.push_back(flooder.get());
    lastVanished = std::max(lastVanished, f.flooders.back().vanishedAt);
  }
  if (c.vanishes) {
    // How soon the server ended them all after the last went.
    const auto all = static_cast<std::size_t>(Flooders());
    Eventually([&] { return TraceLines(traceFile, served.ServerPid(), c.why).size() >= all; },
               seconds(10));
    f.endsSeenMs = Millis(Clock::now() - lastVanished);
  }
  served.Over();
  if (c.why != nullptr) f.traced = TraceLines(traceFile, served.ServerPid(), c.why);
  static_cast<ServerFigures&>(f) = served.Finish(f.faults);
  return f;
}

// A peer whose calls run one by one on the thread that waits for it is paced: reading its
// socket waits while its calls wait, and the thread answers its call once it answers the
// callback. One whose calls wait for the pool while the thread reads on is cut at the bound.
TEST_F(HostileTest, PeersThatFloodTheServerWhileItWaitsOnThemArePacedOrCutAtTheirBound) {
  std::vector<std::future<FloodFigures>> running;
  for (std::size_t i = 0; i < sizeof kFloodCases / sizeof kFloodCases[0]; ++i) {
    const std::string name = "FLOOD" + std::to_string(i);
    running.push_back(std::async(SlowBuild() ? std::launch::deferred : std::launch::async,
                                 RunFloodCase, kFloodCases[i], name, dir_.Socket(name),
                                 Base() + "/" + name + ".trace"));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    const FloodCase& c = kFloodCases[i];
    const FloodFigures f = running[i].get();
    SCOPED_TRACE(std::string("a peer that ") + c.name);
    int called = 0, cut = 0, answered = 0, vanished = 0;
    long slowestCutMs = 0, slowestAnswerMs = 0;
    std::uint64_t sent = 0;
    for (const FloodOutcome& o : f.flooders) {
      called += o.called;
      cut += o.cut;
      answered += o.answered;
      vanished += o.vanished;
      slowestCutMs = std::max(slowestCutMs, o.cutMs);
      slowestAnswerMs = std::max(slowestAnswerMs, o.answerMs);
      sent += o.sent;
    }
    std::cout << "[ figures  ] " << c.name << ": " << (sent >> 20) << " MiB sent by " << Flooders()
              << "; cut " << cut << " (last after " << slowestCutMs << " ms), answered "
              << answered << " (slowest " << slowestAnswerMs << " ms after the flood); server "
              << "threads max " << f.threadsMax << ", VmRSS " << f.rssBeforeKib << " -> max "
              << f.rssMaxKib << " KiB; good client " << f.probeCalls << " calls, "
              << f.probeFailed << " failed, slowest " << f.probeSlowestUs / 1000 << " ms"
              << (c.vanishes ? "; ends seen " + std::to_string(f.endsSeenMs) + " ms after" : "")
              << std::endl;
    for (const auto& fault : f.faults) ADD_FAILURE() << fault;
    ASSERT_EQ(f.flooders.size(), static_cast<std::size_t>(Flooders()));
    EXPECT_TRUE(f.serverAlive) << "the server process ended: " << f.serverEnding;
    EXPECT_EQ(called, Flooders()) << "the server did not call every flooder back";
    if (c.paced) {
      EXPECT_EQ(cut, 0) << "paced flooders were cut";
    } else {
      EXPECT_GE(static_cast<int>(f.traced.size()), cut)
          << "a trace line per cut flooder saying why (/" << c.why << "/)";
    }
    if (c.vanishes) {
      EXPECT_EQ(vanished, Flooders());
      EXPECT_GE(static_cast<int>(f.traced.size()), Flooders())
          << "a trace line per vanished flooder (/" << c.why << "/)";
      EXPECT_LT(f.endsSeenMs, 1000) << "the server ended the vanished flooders late";
    } else {
      EXPECT_EQ(answered + cut, Flooders())
          << "flooders neither cut nor answered after their flood";
    }
    EXPECT_EQ(f.probeFailed, 0) << "calls of the good client failed";
    EXPECT_GT(f.probeCalls, 0);
    EXPECT_LT(f.probeSlowestUs, 1000000) << "the good client waited for the flooders";
    EXPECT_LE(f.threadsMax, kThreadBound) << "the server's threads are not bounded";
    if (!kSanitizedMemory) {
      EXPECT_LT(f.rssMaxKib - f.rssBeforeKib, c.maxGrowthKib * Flooders())
          << "the server's memory grew with the flood";
    }
  }
}

// --- Deadlocks -------------------------------------------------------------------------------

// Four client threads send 4 MiB echo calls while four others have the server call the client
// back with 4 MiB inside their call: both ends write frames far larger than a socket buffer at
// the same moment, and each must go on reading while its writes wait.
TEST_F(HostileTest, BothEndsWritingFourMiBFramesAtOnceFromSeveralThreadsAllComplete) {
  Process server({"serve-relay", "BIG"}, {{"KEP_TRACE_FILE", Base() + "/BIG.trace"}});
  ASSERT_TRUE(server.Ready());
  TestConnector connector;
  auto h = connector.Open("BIG");
  ASSERT_TRUE(h);
  auto object = std::make_shared<int>(1);
  const int observer =
      h->GetOrCreateStub(object.get(), "Observer", TestStubFactory(object))->GetObjectId();

  constexpr std::size_t kBig = 4u << 20;
  constexpr int kEchoThreads = 4, kRelayThreads = 4, kRounds = 4;
  std::atomic<int> intact{0}, damaged{0}, finished{0}, waiting{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kEchoThreads + kRelayThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool relay = t >= kEchoThreads;
      ++waiting;
      while (waiting < kEchoThreads + kRelayThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        Bytes bytes = Pattern(kBig, static_cast<std::uint32_t>(t * 100 + round));
        Bytes args = bytes;
        if (relay) {
          Bytes id = Ints({observer});
          args.insert(args.begin(), id.begin(), id.end());
        }
        try {
          auto reply = Call(h, 0, relay ? kRelayEcho : kEcho, args);
          bool same = reply && reply->Size() == static_cast<int>(kBig) &&
                      std::memcmp(reply->Data(), bytes.data(), kBig) == 0;
          ++(same ? intact : damaged);
        } catch (const std::exception&) {
          ++damaged;
        }
      }
      ++finished;
    });
  }
  const int all = kEchoThreads + kRelayThreads;
  const bool done = Eventually([&] { return finished == all; }, kBigFramesTime);
  const int stuck = all - finished;
  const int intactBefore = intact;
  if (!done) server.Kill();  // releases the stuck calls
  for (auto& t : threads) t.join();
  EXPECT_TRUE(done) << "deadlocked: " << stuck << " of " << all
                    << " threads had not finished after " << kBigFramesTime.count() << " s, "
                    << intactBefore << " of " << all * kRounds << " calls done";
  EXPECT_EQ(intact, all * kRounds);
  EXPECT_EQ(damaged, 0);
  EXPECT_TRUE(server.Alive()) << server.Ending();
}

// Clients that connected and said nothing (or half a hello) when the server is unregistered:
// the unregistration does not wait for their hellos, they see the end, and no thread stays
// behind with them, so a new registration serves at once.
TEST_F(HostileTest, UnregisteringWhileHellosArePendingReturnsAtOnceAndKeepsNoThread) {
  testsupport::CapturedReports reports;  // the server's lines about its pending clients
  TestConnector server;
  server.Serve("SRV");
  const Bytes hello = Hello();
  std::vector<int> pending;
  for (int i = 0; i < kPoolBound + 8; ++i) {
    int fd = ConnectRaw(dir_.Socket("SRV"));
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) SendNow(fd, hello.data(), 10);  // half a header
    pending.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));  // accepted, waiting for their hellos

  auto unregistered = std::async(std::launch::async, [&] { server.UnregisterServerImpl(); });
  const bool prompt = unregistered.wait_for(seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "UnregisterServerImpl had not returned after 2 s";
  if (!prompt) {
    for (int& fd : pending) {
      ::close(fd);  // releases the unregistration stuck on them
      fd = -1;
    }
  }
  unregistered.wait();
  if (prompt) {
    int ended = 0;
    const auto endBy = Clock::now() + milliseconds(2000);
    for (int fd : pending) {
      ended += EndsWithin(fd, std::chrono::duration_cast<milliseconds>(endBy - Clock::now())) ? 1 : 0;
    }
    EXPECT_EQ(ended, static_cast<int>(pending.size()))
        << "pending clients still connected 2 s after the unregistration";
  }

  // The pending clients stay as they are: whatever they still hold is lost to the new server.
  const auto begin = Clock::now();
  server.Serve("SRV");
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::async(std::launch::async, [] {
      TestConnector client;
      auto h = client.Open("SRV");
      if (!h) return false;
      auto reply = Call(h, 0, kEcho, {'o', 'k'});
      return reply && Text(reply) == "ok";
    }));
  }
  int served = 0;
  for (auto& c : clients) served += c.get() ? 1 : 0;
  EXPECT_EQ(served, 16);
  EXPECT_LT(Millis(Clock::now() - begin), 2000) << "the new registration waited for lost threads";
  for (int fd : pending) {
    if (fd >= 0) ::close(fd);
  }
}

// --- Calls on guessed chains ------------------------------------------------------------------

// What ran of the calls to objects this process does not have, and on which threads.
class GuessedAt : public TestConnector {
 public:
  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream>,
                                             std::shared_ptr<narvo::ConnectionHandler>) override {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
    return nullptr;
  }
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

// A call of this thread's chain runs on it while it waits: that is how a callback reaches the
// thread it belongs to. A peer that saw one chain of this thread, and sends calls on the chains
// that may follow, must not have them run on this thread while it waits for another peer: they
// would run in the middle of that call, on a thread that may hold what they need.
TEST_F(HostileTest, APeerThatGuessesChainsCannotRunItsCallsOnAThreadWaitingOnAnother) {
  Process guesser({"serve-guess", "GUESS"}), other({"serve", "OTHER"});
  ASSERT_TRUE(guesser.Ready());
  ASSERT_TRUE(other.Ready());
  GuessedAt client;
  auto toGuesser = client.Open("GUESS");
  auto toOther = client.Open("OTHER");
  ASSERT_TRUE(toGuesser);
  ASSERT_TRUE(toOther);
  // The guesser sees this call's chain, and 300 ms later sends its guesses: meanwhile this
  // thread waits on the other peer.
  ASSERT_TRUE(Call(toGuesser, 0, kEcho, {'s', 'e', 'e'}));
  Bytes slow = Ints({1500});
  slow.push_back('!');
  auto reply = Call(toOther, 0, kSlowEcho, slow);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply), "!");
  // Each guess runs, elsewhere.
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(client.mutex);
        return client.threads.size() == static_cast<std::size_t>(kGuesses);
      },
      seconds(5)));
  std::lock_guard<std::mutex> lock(client.mutex);
  EXPECT_EQ(std::count(client.threads.begin(), client.threads.end(), std::this_thread::get_id()), 0)
      << "calls of the guesser ran inside this thread's call to another peer";
}

// --- Threads that cannot be had --------------------------------------------------------------

// Clients that connect and make a slow and a quick call each, at once; what they saw.
struct Outcome {
  int served = 0, turnedAway = 0;
  long slowestConnectMs = 0, slowestCallMs = 0;
};
Outcome ClientsCallAtOnce(const std::string& name, int count) {
  std::mutex mutex;
  Outcome out;
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      TestConnector client;
      auto begin = Clock::now();
      auto h = client.Open(name);
      long connectMs = Millis(Clock::now() - begin);
      bool good = false;
      long callMs = 0;
      if (h) {
        begin = Clock::now();
        try {
          auto slow = Call(h, 0, kSlowEcho, Ints({200, 7}));
          auto quick = Call(h, 0, kEcho, {'q'});
          good = slow && quick && Text(quick) == "q";
        } catch (const std::exception&) {
        }
        callMs = Millis(Clock::now() - begin);
      }
      std::lock_guard<std::mutex> lock(mutex);
      ++(good ? out.served : out.turnedAway);
      out.slowestConnectMs = std::max(out.slowestConnectMs, connectMs);
      out.slowestCallMs = std::max(out.slowestCallMs, callMs);
    });
  }
  for (auto& t : clients) t.join();
  return out;
}

// The server may not start another thread while 32 clients come at once: it goes on, turning
// away (with a trace line) whom it cannot serve, and serves everyone once threads can be had.
TEST_F(HostileTest, AServerThatCannotStartAThreadTurnsClientsAwayAndRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a pids cgroup";
  testsupport::PidsCgroup group("narvo-hostile");
  if (group.Path().empty()) GTEST_SKIP() << "no writable pids cgroup on this machine";
  const std::string trace = Base() + "/LIMITED.trace";
  auto server = std::make_unique<Process>(std::vector<std::string>{"serve", "LIMITED"},
                                          std::map<std::string, std::string>{{"KEP_TRACE_FILE", trace}},
                                          group.Procs());
  ASSERT_TRUE(server->Ready());
  {
    TestConnector warm;
    auto h = warm.Open("LIMITED");
    ASSERT_TRUE(h);
    ASSERT_TRUE(Call(h, 0, kEcho, {'w'}));
  }
  std::this_thread::sleep_for(milliseconds(300));
  const long tasks = group.Read("pids.current");
  ASSERT_GT(tasks, 0);
  ASSERT_TRUE(group.SetMax(std::to_string(tasks)));
  const long refusedForks = group.Read("pids.events", "max");
  const std::size_t linesBefore = TraceLines(trace, server->pid(), ".").size();

  Outcome limited = ClientsCallAtOnce("LIMITED", 32);
  const long forksFailed = group.Read("pids.events", "max") - refusedForks;
  std::cout << "[ figures  ] limited to " << tasks << " tasks: " << limited.served << " served, "
            << limited.turnedAway << " turned away, " << forksFailed
            << " thread starts refused; slowest connect " << limited.slowestConnectMs
            << " ms, slowest calls " << limited.slowestCallMs << " ms" << std::endl;
  ASSERT_TRUE(server->Alive()) << "the server process ended: " << server->Ending();
  EXPECT_LE(limited.slowestConnectMs, 7000);
  EXPECT_LE(limited.slowestCallMs, 10000);
  if (limited.turnedAway > 0) {
    auto lines = TraceLines(trace, server->pid(), "thread");
    EXPECT_GT(lines.size(), 0u) << "clients were turned away without a trace line naming a thread; "
                                << TraceLines(trace, server->pid(), ".").size() - linesBefore
                                << " other lines";
  }

  ASSERT_TRUE(group.SetMax("max"));
  // Connections being turned away may still be ending; then everyone is served.
  EXPECT_TRUE(Eventually(
      [&] {
        TestConnector probe;
        auto h = probe.Open("LIMITED");
        return h && Call(h, 0, kEcho, {'r'});
      },
      milliseconds(5000)))
      << "not served again once threads could be had";
  Outcome after = ClientsCallAtOnce("LIMITED", 32);
  EXPECT_EQ(after.served, 32) << after.turnedAway << " turned away with threads to be had";
  EXPECT_TRUE(server->Alive()) << "the server process ended: " << server->Ending();
  server->Stop();
  if (!server->Reap(milliseconds(5000))) {
    ADD_FAILURE() << "the server did not stop within 5 s of being asked";
    server->Kill();
    server->Reap(milliseconds(5000));
  }
  EXPECT_TRUE(WIFEXITED(server->status()) && WEXITSTATUS(server->status()) == 0)
      << server->Ending();
}

// --- Descriptors that cannot be had ----------------------------------------------------------

// The lowest descriptor number not open in this process: with the soft limit there, no new
// descriptor can be had.
int LowestFreeDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

// The same for process `pid`, from its descriptor table.
int LowestFreeDescriptorOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  int fd = 0;
  while (::access((dir + std::to_string(fd)).c_str(), F_OK) == 0) ++fd;
  return fd;
}

using Resource = decltype(RLIMIT_NOFILE);

// Sets process `pid`'s (0: this process's) soft limit of `resource` to `limit`, at most its hard
// limit; the soft limit it had goes to `was` when given. False when it cannot.
bool SetSoftLimit(pid_t pid, Resource resource, rlim_t limit, rlim_t* was = nullptr) {
  rlimit now{};
  if (::prlimit(pid, resource, nullptr, &now) != 0) return false;
  if (was != nullptr) *was = now.rlim_cur;
  now.rlim_cur = std::min(limit, now.rlim_max);
  return ::prlimit(pid, resource, &now, nullptr) == 0;
}

// Sets process `pid`'s soft descriptor limit (0: this process) to `limit`; false when it cannot.
bool SetDescriptorLimit(pid_t pid, rlim_t limit) { return SetSoftLimit(pid, RLIMIT_NOFILE, limit); }

// Sets process `pid`'s soft limit of `resource` to `extra` bytes above its size now (`key` of
// its /proc status: "VmSize:" for the address space, "VmData:" for data); the soft limit it had
// goes to `was`. False when it cannot.
bool LimitAboveItsSize(pid_t pid, Resource resource, const char* key, long long extra,
                       rlim_t* was) {
  const long long size = StatusKibOf(pid, key) * 1024ll;
  return size > 0 && SetSoftLimit(pid, resource, static_cast<rlim_t>(size + extra), was);
}

// A client out of descriptors: a connect, and a call from a thread that started meanwhile, fail
// at once with a trace line; calls on the connection it has go on; once descriptors are back, that
// same thread calls again.
TEST_F(HostileTest, AClientOutOfDescriptorsFailsCleanlyAndCallsAgainOnceItCan) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  Process server({"serve", "NOFDCLIENT"});
  ASSERT_TRUE(server.Ready());
  TestConnector client;
  auto h = client.Open("NOFDCLIENT");
  ASSERT_TRUE(h);
  ASSERT_TRUE(Call(h, 0, kEcho, {'w'}));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);

  // A thread that makes one call each time it is asked, and says how it went.
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0, done = 0;
  std::vector<std::string> answers;
  std::thread late([&] {
    for (int turn = 1; turn <= 2; ++turn) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return asked >= turn; });
      lock.unlock();
      std::shared_ptr<narvo::ByteStream> reply;
      try {
        reply = Call(h, 0, kEcho, {'l'});
      } catch (const std::exception&) {
      }
      lock.lock();
      answers.push_back(reply ? Text(reply) : "");
      ++done;
      changed.notify_all();
    }
  });
  auto ask = [&](int turn) {
    std::unique_lock<std::mutex> lock(mutex);
    asked = turn;
    changed.notify_all();
    return changed.wait_for(lock, seconds(5), [&] { return done >= turn; });
  };

  testsupport::CapturedReports reports;
  ASSERT_TRUE(SetDescriptorLimit(0, static_cast<rlim_t>(LowestFreeDescriptor())));
  const bool lateBack = ask(1);
  const bool oldCalls = Call(h, 0, kEcho, {'o'}) != nullptr;
  const auto begin = Clock::now();
  const bool connected = client.Open("NOFDCLIENT") != nullptr;
  const long connectMs = Millis(Clock::now() - begin);
  ::setrlimit(RLIMIT_NOFILE, &before);

  ASSERT_TRUE(lateBack) << "a call from a thread with no descriptor to wait on did not return";
  EXPECT_EQ(answers[0], "") << "a call that could not wait succeeded";
  EXPECT_TRUE(oldCalls) << "a thread that had called before failed on its connection";
  EXPECT_FALSE(connected);
  EXPECT_LT(connectMs, 2000) << "a connect with no descriptor to be had took its time";
  EXPECT_TRUE(reports.Contains("NARVO", "wake-up descriptor")) << "no trace line for the call";
  EXPECT_TRUE(reports.Contains("NARVO", "NOFDCLIENT")) << "no trace line for the connect";

  ASSERT_TRUE(ask(2));
  late.join();
  EXPECT_EQ(answers[1], "l") << "the thread failed again once descriptors could be had";
  auto again = client.Open("NOFDCLIENT");
  ASSERT_TRUE(again);
  EXPECT_TRUE(Call(again, 0, kEcho, {'a'}));
}

// A server out of descriptors while 32 clients come at once: the clients it has are served
// throughout, those it cannot take wait in its backlog or are turned away, with a trace line, and
// everyone is served once descriptors are back.
TEST_F(HostileTest, AServerOutOfDescriptorsKeepsItsClientsAndServesTheRestOnceItCan) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  const std::string trace = Base() + "/NOFDSERVER.trace";
  // Connections that end are traced, so the server has its trace file open before it runs out.
  Process server({"serve", "NOFDSERVER"}, {{"KEP_TRACE_FILE", trace}, {"KEP_TRACE_LEVEL", "2"}});
  ASSERT_TRUE(server.Ready());
  TestConnector good;
  auto h = good.Open("NOFDSERVER");
  ASSERT_TRUE(h);
  ASSERT_TRUE(Call(h, 0, kEcho, {'w'}));
  {
    TestConnector brief;
    ASSERT_TRUE(brief.Open("NOFDSERVER"));
  }
  ASSERT_TRUE(Eventually([&] { return !TraceLines(trace, server.pid(), "ended").empty(); }))
      << "the server traced no connection's end";
  const std::string descriptors = "/proc/" + std::to_string(server.pid()) + "/fd";
  const long openBefore = testsupport::CountEntries(descriptors.c_str());
  rlimit before{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // Room for four connections at a time.
  ASSERT_TRUE(SetDescriptorLimit(server.pid(), LowestFreeDescriptorOf(server.pid()) + 4));

  std::atomic<bool> flooding{true};
  int goodCalls = 0, goodFailed = 0;
  long goodSlowestMs = 0;
  std::thread goodClient([&] {
    while (flooding) {
      const auto begin = Clock::now();
      const bool ok = Call(h, 0, kEcho, {'g'}) != nullptr;
      goodSlowestMs = std::max(goodSlowestMs, Millis(Clock::now() - begin));
      ++(ok ? goodCalls : goodFailed);
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  Outcome limited = ClientsCallAtOnce("NOFDSERVER", 32);
  flooding = false;
  goodClient.join();
  std::cout << "[ figures  ] 4 descriptors to spare: " << limited.served << " served, "
            << limited.turnedAway << " turned away; slowest connect " << limited.slowestConnectMs
            << " ms, slowest calls " << limited.slowestCallMs << " ms; the client connected "
            << "before: " << goodCalls << " calls, " << goodFailed << " failed, slowest "
            << goodSlowestMs << " ms" << std::endl;
  ASSERT_TRUE(server.Alive()) << "the server process ended: " << server.Ending();
  EXPECT_GT(limited.served, 0);
  EXPECT_LE(limited.slowestConnectMs, 7000);
  EXPECT_LE(limited.slowestCallMs, 10000);
  EXPECT_EQ(goodFailed, 0);
  EXPECT_LT(goodSlowestMs, 1000);
  EXPECT_GT(TraceLines(trace, server.pid(), "open files").size(), 0u)
      << "no trace line says the server ran out of descriptors";
  long openAfter = 0;
  EXPECT_TRUE(Eventually([&] {
    openAfter = testsupport::CountEntries(descriptors.c_str());
    return openAfter <= openBefore;
  })) << openAfter << " descriptors open after the clients left, " << openBefore << " before";

  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  Outcome after = ClientsCallAtOnce("NOFDSERVER", 32);
  EXPECT_EQ(after.served, 32) << after.turnedAway << " turned away with descriptors to be had";
  server.Stop();
  ASSERT_TRUE(server.Reap(milliseconds(5000))) << "the server did not stop within 5 s";
  EXPECT_TRUE(WIFEXITED(server.status()) && WEXITSTATUS(server.status()) == 0)
      << server.Ending();
}

// --- Memory that cannot be had -------------------------------------------------------------


// A peer that sends one echo call of `size` bytes in one go and reads to its answer or its end;
// how long that took, and whether the answer came, or the server neither took its bytes for 20 s
// nor answered or ended it within 20 s (stuck).
struct BigCallOutcome {
  bool answered = false, stuck = false;
  long tookMs = 0;
};
BigCallOutcome SendBigCall(const std::string& socket, std::size_t size, int peer) {
  BigCallOutcome out;
  const auto begin = Clock::now();
  const int fd = ConnectRaw(socket);
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  Bytes bytes = Hello();
  const Bytes call = Frame(kCall, 1, ChainOf(peer, 1), EchoPayload(size - 8));
  bytes.insert(bytes.end(), call.begin(), call.end());
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      out.stuck = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  // The hello's answer, then the call's.
  narvo::FrameDecoder decoder(narvo::kDefaultFrameLimit);
  int frames = 0;
  while (frames < 2) {
    const RawRead got = ReadRawFrame(fd, decoder, 20000);
    if (got.status != RawRead::kFrame) {
      out.stuck = out.stuck || got.status == RawRead::kTimeout;
      break;
    }
    ++frames;
  }
  out.answered = frames == 2;
  ::close(fd);
  out.tookMs = Millis(Clock::now() - begin);
  return out;
}

// A server whose memory runs out while 30 peers each send a 15 MB call at once, three times: it
// ends the connections it cannot buffer or answer, with a trace line, and goes on; once memory
// is back it serves everyone.
TEST_F(HostileTest, AServerOutOfMemoryCutsTheConnectionsItCannotBufferAndGoesOn) {
  if (kSanitizedMemory) GTEST_SKIP() << "the sanitizers' shadow memory takes any address space limit";
  if (!testsupport::Emulated({}).empty()) GTEST_SKIP() << "the emulator maps the address space itself";
  const std::string trace = Base() + "/NOMEM.trace";
  Process server({"serve", "NOMEM"}, ServerEnvironment(trace));
  ASSERT_TRUE(server.Ready());
  TestConnector good;
  auto h = good.Open("NOMEM");
  ASSERT_TRUE(h);
  ASSERT_TRUE(Call(h, 0, kEcho, {'w'}));
  rlim_t before = 0;
  // Six such calls at most.
  ASSERT_TRUE(LimitAboveItsSize(server.pid(), RLIMIT_AS, "VmSize:", 100ll << 20, &before));

  constexpr int kPeers = 30, kRounds = 3;
  constexpr std::size_t kCallBytes = 15000000;
  int answered = 0, cut = 0, stuck = 0;
  long slowestMs = 0;
  for (int round = 0; round < kRounds && server.Alive(); ++round) {
    std::vector<std::future<BigCallOutcome>> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::async(std::launch::async, SendBigCall, dir_.Socket("NOMEM"),
                                 kCallBytes, round * kPeers + i));
    }
    for (auto& p : peers) {
      const BigCallOutcome o = p.get();
      ++(o.answered ? answered : o.stuck ? stuck : cut);
      slowestMs = std::max(slowestMs, o.tookMs);
    }
  }
  const bool goodServed = Call(h, 0, kEcho, {'g'}) != nullptr;
  const std::size_t traced = TraceLines(trace, server.pid(), "bad_alloc|memory|buffer").size();
  std::cout << "[ figures  ] 100 MB to spare: " << answered << " answered, " << cut << " cut, "
            << stuck << " stuck, "
            << "the slowest after " << slowestMs << " ms; " << traced
            << " trace lines; the client connected before "
            << (goodServed ? "served" : "cut") << std::endl;
  ASSERT_TRUE(server.Alive()) << "the server process ended: " << server.Ending();
  EXPECT_EQ(stuck, 0) << "connections neither served nor ended";
  EXPECT_GT(cut, 0) << "30 calls of 15 MB all fit in 100 MB";
  // Some lines are lost where even they cannot be had.
  EXPECT_GT(traced, 0u) << "connections were cut without a trace line";

  ASSERT_TRUE(SetSoftLimit(server.pid(), RLIMIT_AS, before));
  Outcome after = ClientsCallAtOnce("NOMEM", 16);
  EXPECT_EQ(after.served, 16) << after.turnedAway << " turned away with memory to be had";
  const BigCallOutcome big = SendBigCall(dir_.Socket("NOMEM"), kCallBytes, kPeers);
  EXPECT_TRUE(big.answered) << "a 15 MB call was not answered with memory to be had";
  server.Stop();
  ASSERT_TRUE(server.Reap(milliseconds(5000))) << "the server did not stop within 5 s";
  EXPECT_TRUE(WIFEXITED(server.status()) && WEXITSTATUS(server.status()) == 0)
      << server.Ending();
}

// What a round of narvo_peer fetch printed: "replied R failed F slowest_ms M".
struct FetchRound {
  int replied = -1, failed = -1;
  long slowestMs = -1;
};
FetchRound ParseFetchRound(const std::string& line) {
  FetchRound round;
  std::sscanf(line.c_str(), "replied %d failed %d slowest_ms %ld", &round.replied, &round.failed,
              &round.slowestMs);
  return round;
}

// A client whose memory runs out while its 30 connections each take a 15 MB reply at once,
// three times: it ends the connections it cannot buffer, with a trace line, every call returns,
// and the process goes on; once memory is back, every call is answered.
TEST_F(HostileTest, AClientOutOfMemoryCutsTheConnectionsItCannotBufferAndGoesOn) {
  if (kSanitizedMemory) GTEST_SKIP() << "the sanitizers' shadow memory takes any data limit";
  if (!testsupport::Emulated({}).empty()) GTEST_SKIP() << "the emulator maps the address space itself";
  TestConnector server;
  server.Serve("FILLS");
  constexpr int kConnections = 30;
  constexpr int kReplyBytes = 15000000;
  const std::string trace = Base() + "/FILLS.trace";
  Process client({"fetch", "FILLS", std::to_string(kConnections)}, {{"KEP_TRACE_FILE", trace}});
  ASSERT_TRUE(client.Ready(milliseconds(10000)));
  // A round prints its line once every call of it returned: one stuck call holds it back.
  const auto round = [&](int bytes) {
    if (!client.Write(std::to_string(bytes) + "\n")) return FetchRound{};
    return ParseFetchRound(client.Line(milliseconds(60000)));
  };
  ASSERT_EQ(round(1000).replied, kConnections);

  // A limit on data, not on address space: each of the client's threads has a malloc arena of
  // its own, whose address space is taken already, so the replies grew there beyond the reach
  // of an address space limit (all 90 fitted). Six such replies at most.
  rlim_t before = 0;
  ASSERT_TRUE(LimitAboveItsSize(client.pid(), RLIMIT_DATA, "VmData:", 100ll << 20, &before));
  int replied = 0, failed = 0;
  long slowestMs = 0;
  for (int i = 0; i < 3; ++i) {
    const FetchRound r = round(kReplyBytes);
    ASSERT_GE(r.replied, 0) << "round " << i << ": calls neither answered nor ended within 60 s; "
                            << (client.Alive() ? "the client runs" : client.Ending());
    replied += r.replied;
    failed += r.failed;
    slowestMs = std::max(slowestMs, r.slowestMs);
  }
  const std::vector<std::string> lines =
      TraceLines(trace, client.pid(), "bad_alloc|memory|buffer");
  std::cout << "[ figures  ] a client with 100 MB to spare: " << replied
            << " replies of 15 MB taken, " << failed << " calls failed, the slowest after "
            << slowestMs << " ms; " << lines.size() << " trace lines" << std::endl;
  if (!lines.empty()) {
    std::cout << "[ figures  ]   e.g." << lines.front().substr(lines.front().find(": "))
              << std::endl;
  }
  ASSERT_TRUE(client.Alive()) << "the client process ended: " << client.Ending();
  EXPECT_GT(failed, 0) << "90 replies of 15 MB all fit in 100 MB";
  // Some lines are lost where even they cannot be had.
  EXPECT_GT(lines.size(), 0u) << "connections were cut without a trace line";

  ASSERT_TRUE(SetSoftLimit(client.pid(), RLIMIT_DATA, before));
  EXPECT_EQ(round(1000).replied, kConnections) << "calls failed with memory to be had";
  EXPECT_EQ(round(kReplyBytes).replied, kConnections)
      << "replies of 15 MB failed with memory to be had";
  client.Stop();
  ASSERT_TRUE(client.Reap(milliseconds(5000))) << "the client did not stop within 5 s";
  EXPECT_TRUE(WIFEXITED(client.status()) && WEXITSTATUS(client.status()) == 0)
      << client.Ending();
  server.UnregisterServerImpl();
}

// --- Servers that do not answer --------------------------------------------------------------

enum class Silence {
  kBacklogFull,     // listens with a full backlog and never accepts
  kNeverAccepts,    // listens with room in its backlog and never accepts
  kTrickledAnswer,  // accepts, then answers the hello one byte every 100 ms
};

struct SilentCase {
  const char* name;
  Silence silence;
};

// A raw listener at DIR/NAME.sock that behaves as `silence` until it goes.
class SilentServer {
 public:
  SilentServer(const std::string& path, Silence silence) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(path);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, silence == Silence::kBacklogFull ? 1 : 16) != 0) {
      throw std::runtime_error("cannot listen at " + path);
    }
    if (silence == Silence::kBacklogFull) {
      for (int i = 0; i < 64 && !full_; ++i) {
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          fillers_.push_back(c);
          continue;
        }
        full_ = errno == EAGAIN;
        ::close(c);
      }
    }
    if (silence == Silence::kTrickledAnswer) {
      answering_ = std::thread([this] { Answer(); });
    }
  }
  ~SilentServer() { Close(); }
  bool BacklogFull() const { return full_; }
  // Stops listening, which also releases a client stuck in connect.
  void Close() {
    stop_ = true;
    if (answering_.joinable()) answering_.join();
    for (int c : fillers_) ::close(c);
    fillers_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // A hello answer announcing 64 bytes, sent a byte every 100 ms: whole after 8.8 s.
  void Answer() {
    int c = -1;
    while (!stop_ && c < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    Bytes answer = Header(64, kHelloAck, 0, 0);
    answer.resize(answer.size() + 64);
    for (std::size_t at = 0; !stop_ && at < answer.size(); ++at) {
      DrainNow(c);
      if (SendNow(c, &answer[at], 1) != 1) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (c >= 0) ::close(c);
  }

  int fd_ = -1;
  bool full_ = false;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::thread answering_;
};

// ConnectImpl comes back within 5 s, empty and with a trace line, whatever the server does not do.
TEST_F(HostileTest, AConnectToAServerThatDoesNotAnswerReturnsEmptyWithinFiveSeconds) {
  const SilentCase cases[] = {
      {"BACKLOGFULL", Silence::kBacklogFull},
      {"NEVERACCEPTS", Silence::kNeverAccepts},
      {"TRICKLEDANSWER", Silence::kTrickledAnswer},
  };
  ASSERT_EQ(::mkdir(dir_.Path().c_str(), 0700), 0);
  testsupport::CapturedReports reports;
  std::vector<std::unique_ptr<SilentServer>> servers;
  struct Result {
    bool connected;
    long tookMs;
  };
  std::vector<std::future<Result>> connects;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<SilentServer>(dir_.Socket(c.name), c.silence));
    if (c.silence == Silence::kBacklogFull) {
      ASSERT_TRUE(servers.back()->BacklogFull());
    }
  }
  const auto begin = Clock::now();
  for (const auto& c : cases) {
    std::string name = c.name;
    connects.push_back(std::async(std::launch::async, [name] {
      TestConnector connector;
      auto start = Clock::now();
      bool connected = connector.Open(name) != nullptr;
      return Result{connected, Millis(Clock::now() - start)};
    }));
  }
  for (std::size_t i = 0; i < connects.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool back = connects[i].wait_until(begin + seconds(7)) == std::future_status::ready;
    if (!back) servers[i]->Close();  // releases the stuck connect
    const Result r = connects[i].get();
    EXPECT_TRUE(back) << "ConnectImpl had not returned after 7 s (it did after " << r.tookMs
                      << " ms, once the listener closed)";
    EXPECT_FALSE(r.connected);
    EXPECT_TRUE(reports.Contains("NARVO", cases[i].name))
        << "no trace line names the server that did not answer";
  }
}

}  // namespace

