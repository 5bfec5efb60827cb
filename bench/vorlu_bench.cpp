// Round trips through the library between two processes, against a plain Unix-domain socket
// ping-pong between two processes that carries the same bytes, and the cost of an idle client
// connection on each side. A program, not a test: it prints figures and never fails on them.
//
//   vorlu_bench [SAMPLES]
//   vorlu_bench --rate THREADS SECONDS [nested]
//                  only the call rate of THREADS threads, the server calling back inside each
//                  call when "nested" (for profiling)
#include <vorlu/vorlu.h>

#include "procstats.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zelk::iface::Vorlu;
using Clock = std::chrono::steady_clock;

const std::string kGroup = "printhead";
const std::string kName = "nozzle-check";
// Every runtime frame starts with a header of this size (length, kind, request id, reserved,
// chain id); the raw baseline adds it so that both carry the same bytes.
constexpr int kFrameHeader = 24;

using testsupport::HeapInUse;

int ThreadCount() { return static_cast<int>(testsupport::ThreadCount()); }

// Voluntary context switches of every thread of process `pid` (0: this one): each is a thread
// going to sleep, so a hand-off between threads shows up as one.
long Switches(pid_t pid) {
  const std::string base =
      pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  if (DIR* dir = opendir(base.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (FILE* f = std::fopen((base + "/" + entry->d_name + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
          long n;
          if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) total += n;
        }
        std::fclose(f);
      }
    }
    closedir(dir);
  }
  return total;
}

// --- the library server (a child process) -----------------------------------------------------

class BenchDiagnostics : public IDiagnostics {
 public:
  explicit BenchDiagnostics(std::shared_ptr<IDiagnosticsObserver> observer)
      : observer_(std::move(observer)) {}
  void unregisterClient(std::shared_ptr<IDiagnosticsObserver>) override {}
  void startTest(const std::string&, const std::string&, bool, const TestValue&) override {}
  void stopTest(const std::string& g, const std::string& n) override {
    if (nested_) observer_->testStopped(g, n);
  }
  void sendTestInput(const std::string& g, const std::string& n, const std::string&) override {
    if (n == "stats") {
      observer_->testMessage(g, n, std::to_string(HeapInUse()) + " " +
                                       std::to_string(ThreadCount()));
    }
  }
  void setTestValue(const std::string&, const std::string& n, const std::string&,
                    const TestValue& v) override {
    if (n == "nested") nested_ = v.getOrDefaultIntValue(0) != 0;
  }
  void setTestMedia(const std::string&, const std::string&, const MediaId&) override {}

 private:
  std::shared_ptr<IDiagnosticsObserver> observer_;
  std::atomic<bool> nested_{false};
};

class BenchServer : public IDiagnosticsManagement {
 public:
  std::shared_ptr<IDiagnostics> registerClient(
      std::shared_ptr<IDiagnosticsObserver> observer) override {
    return std::make_shared<BenchDiagnostics>(std::move(observer));
  }
  static void Serve(int ready) {
    RegisterServer(std::make_shared<BenchServer>());
    char byte = 1;
    if (::write(ready, &byte, 1) != 1) std::_Exit(1);
    for (;;) ::pause();
  }
};

// --- the raw baseline (a child process per shape) ---------------------------------------------

bool ReadAll(int fd, unsigned char* at, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, at, n);
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
bool WriteAll(int fd, const unsigned char* at, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, at, n);
    if (put <= 0) return false;
    at += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// One exchange seen from the side that answers: it reads the first message, then writes and
// reads the rest in turn.
void RawPeer(int fd, std::vector<int> sizes) {
  std::vector<unsigned char> buffer(4096);
  for (;;) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      bool ok = i % 2 == 0 ? ReadAll(fd, buffer.data(), sizes[i])
                           : WriteAll(fd, buffer.data(), sizes[i]);
      if (!ok) std::_Exit(0);
    }
  }
}

// --- measuring --------------------------------------------------------------------------------

struct Latency {
  double p50us = 0;
  double p99us = 0;
  double perSecond = 0;
  double clientSwitches = 0;  // per call
  double serverSwitches = 0;
};

// One kind of round trip to time, and the process that answers it.
struct Kind {
  std::function<void()> call;
  pid_t peer;
};

// Times `samples` calls of each kind, interleaved in rounds, so that a change in the machine's
// load during the run hits every kind alike and the ratios between them stay fair.
std::vector<Latency> Measure(int samples, const std::vector<Kind>& kinds) {
  constexpr int kRounds = 20;
  for (const Kind& kind : kinds) {
    for (int i = 0; i < samples / 10 + 100; ++i) kind.call();
  }
  std::vector<std::vector<double>> us(kinds.size());
  std::vector<double> seconds(kinds.size(), 0);
  std::vector<long> mine(kinds.size(), 0), theirs(kinds.size(), 0);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const long mineBefore = Switches(0), theirsBefore = Switches(kinds[k].peer);
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < samples / kRounds; ++i) {
        const Clock::time_point t0 = Clock::now();
        kinds[k].call();
        us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      seconds[k] += std::chrono::duration<double>(Clock::now() - start).count();
      mine[k] += Switches(0) - mineBefore;
      theirs[k] += Switches(kinds[k].peer) - theirsBefore;
    }
  }
  std::vector<Latency> out;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::vector<double>& v = us[k];
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    Latency l;
    l.clientSwitches = double(mine[k]) / n;
    l.serverSwitches = double(theirs[k]) / n;
    l.p50us = v[v.size() / 2];
    l.p99us = v[v.size() * 99 / 100];
    l.perSecond = n / seconds[k];
    out.push_back(l);
  }
  return out;
}

// Calls per second of `threads` threads calling for `seconds`.
double Rate(int threads, double seconds, const std::function<void()>& call) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      long mine = 0;
      while (!stop) {
        call();
        ++mine;
      }
      calls += mine;
    });
  }
  Clock::time_point start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  return static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The rates of 1 and of 8 threads, measured in alternating turns for the same reason.
std::pair<double, double> Rates(double seconds, const std::function<void()>& call) {
  constexpr int kTurns = 4;
  double one = 0, eight = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    one += Rate(1, seconds / kTurns, call);
    eight += Rate(8, seconds / kTurns, call);
  }
  return {one / kTurns, eight / kTurns};
}

class Observer : public IDiagnosticsObserver {
 public:
  void testStartResult(const std::string&, const std::string&, StartTestResult) override {}
  void testStarted(const std::string&, const std::string&) override {}
  void testMessage(const std::string&, const std::string&, const std::string& m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = m;
  }
  void testValueChanged(const std::string&, const std::string&, const std::string&,
                        const TestValue&) override {}
  void testStopped(const std::string&, const std::string&) override { ++stopped; }
  void testValueRequested(const std::string&, const std::string&, const std::string&,
                          const TestValue&) override {}
  void testEnded(const std::string&, const std::string&, TestEndedReason) override {}
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  std::atomic<long> stopped{0};

 private:
  std::mutex mutex_;
  std::string last_;
};

struct Usage {
  long heap = 0;
  int threads = 0;
};
Usage Here() { return Usage{HeapInUse(), ThreadCount()}; }
Usage There(IDiagnostics& d, Observer& o) {
  d.sendTestInput("bench", "stats", "");
  Usage u;
  std::sscanf(o.Last().c_str(), "%ld %d", &u.heap, &u.threads);
  return u;
}

pid_t Fork(const std::function<void()>& child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    child();
    std::_Exit(0);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool rateOnly = argc > 3 && std::strcmp(argv[1], "--rate") == 0;
  const int samples = argc > 1 && !rateOnly ? std::atoi(argv[1]) : 20000;
  char pattern[] = "/tmp/vorlu-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  ::setenv("NARVO_SOCKET_DIR", (dir + "/sockets").c_str(), 1);

  const int request = kFrameHeader + 9 + zelk::proglibs::narvo::StringMarshaller::SizeOf(kGroup) +
                      zelk::proglibs::narvo::StringMarshaller::SizeOf(kName);
  const int reply = kFrameHeader;  // an empty reply

  // Every child is forked before this process starts a thread.
  int plain[2], nested[2], ready[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, plain) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, nested) != 0 || ::pipe(ready) != 0) {
    return 1;
  }
  // Each child keeps only its own end, so that closing ours ends it.
  pid_t rawPlain = Fork([&] {
    for (int fd : {plain[0], nested[0], nested[1], ready[0], ready[1]}) ::close(fd);
    RawPeer(plain[1], {request, reply});
  });
  pid_t rawNested = Fork([&] {
    for (int fd : {plain[0], plain[1], nested[0], ready[0], ready[1]}) ::close(fd);
    RawPeer(nested[1], {request, request, reply, reply});
  });
  ::close(plain[1]);
  ::close(nested[1]);
  pid_t server = Fork([&] {
    for (int fd : {plain[0], nested[0], ready[0]}) ::close(fd);
    BenchServer::Serve(ready[1]);
  });
  ::close(ready[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) return 1;

  std::printf("vorlu_bench: %u cores, %d samples per latency figure\n",
              std::thread::hardware_concurrency(), samples);
  std::printf("wire: request %d bytes, reply %d bytes (frame header included)\n\n", request,
              reply);

  if (rateOnly) {
    auto management = IDiagnosticsManagement::Connect();
    auto observer = std::make_shared<Observer>();
    auto diagnostics = management ? management->registerClient(observer) : nullptr;
    if (!diagnostics) return 1;
    if (argc > 4 && std::strcmp(argv[4], "nested") == 0) {
      diagnostics->setTestValue("bench", "nested", "", TestValue(TESTVALUETYPE_INT_TYPE, {}, 1));
    }
    std::printf("server pid %d\n", static_cast<int>(server));
    const int threads = std::atoi(argv[2]);
    const double rate =
        Rate(threads, std::atof(argv[3]), [&] { diagnostics->stopTest(kGroup, kName); });
    std::printf("library stopTest, %d threads: %.0f calls/s\n", threads, rate);
    ::kill(server, SIGKILL);
    std::_Exit(0);
  }

  // Idle connection cost: the first connection, then ten more held idle.
  Usage c0 = Here();
  auto management = IDiagnosticsManagement::Connect();
  if (!management) {
    std::fprintf(stderr, "no server\n");
    return 1;
  }
  auto observer = std::make_shared<Observer>();
  auto diagnostics = management->registerClient(observer);
  Usage c1 = Here();
  Usage s1 = There(*diagnostics, *observer);
  constexpr int kIdle = 10;
  struct Idle {
    std::shared_ptr<IDiagnosticsManagement> m;
    std::shared_ptr<Observer> o;
    std::shared_ptr<IDiagnostics> d;
  };
  std::vector<Idle> idle;
  for (int i = 0; i < kIdle; ++i) {
    Idle c;
    c.m = IDiagnosticsManagement::Connect();
    c.o = std::make_shared<Observer>();
    c.d = c.m->registerClient(c.o);
    idle.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Usage c2 = Here();
  Usage s2 = There(*diagnostics, *observer);
  std::this_thread::sleep_for(std::chrono::seconds(11));  // idle pool threads end after 10 s
  Usage c3 = Here();
  Usage s3 = There(*diagnostics, *observer);
  std::printf("idle client connection (connected, observer registered), per connection:\n");
  std::printf("  client: first %ld heap bytes %+d threads; each further %ld heap bytes, "
              "%+.1f threads after 0.5 s, %+.1f after 11 s\n",
              c1.heap - c0.heap, c1.threads - c0.threads, (c2.heap - c1.heap) / kIdle,
              (c2.threads - c1.threads) / double(kIdle), (c3.threads - c1.threads) / double(kIdle));
  std::printf("  server: each further %ld heap bytes, %+.1f threads after 0.5 s, %+.1f after "
              "11 s (server total %d threads at rest)\n\n",
              (s2.heap - s1.heap) / kIdle, (s2.threads - s1.threads) / double(kIdle),
              (s3.threads - s1.threads) / double(kIdle), s3.threads);
  idle.clear();

  std::vector<unsigned char> buffer(4096);
  auto nestedObserver = std::make_shared<Observer>();
  auto nestedDiagnostics = management->registerClient(nestedObserver);
  nestedDiagnostics->setTestValue("bench", "nested", "", TestValue(TESTVALUETYPE_INT_TYPE, {}, 1));
  const std::vector<Latency> measured = Measure(
      samples, {{[&] {
                   WriteAll(plain[0], buffer.data(), request);
                   ReadAll(plain[0], buffer.data(), reply);
                 },
                 rawPlain},
                {[&] { diagnostics->stopTest(kGroup, kName); }, server},
                {[&] {
                   WriteAll(nested[0], buffer.data(), request);
                   ReadAll(nested[0], buffer.data(), request);
                   WriteAll(nested[0], buffer.data(), reply);
                   ReadAll(nested[0], buffer.data(), reply);
                 },
                 rawNested},
                {[&] { nestedDiagnostics->stopTest(kGroup, kName); }, server}});
  const Latency &raw = measured[0], &lib = measured[1], &rawNest = measured[2],
                &libNest = measured[3];
  long callbacks = nestedObserver->stopped;
  const auto rates = Rates(4.0, [&] { diagnostics->stopTest(kGroup, kName); });
  const double rate1 = rates.first, rate8 = rates.second;
  // Not a target: how the nested shape scales, the server calling back into 8 waiting threads.
  const auto nestedRates = Rates(2.0, [&] { nestedDiagnostics->stopTest(kGroup, kName); });

  std::printf("%-40s %8s %8s %9s %15s\n", "round trip", "p50 us", "p99 us", "calls/s",
              "sleeps/call c s");
  auto row = [](const char* what, const Latency& l) {
    std::printf("%-40s %8.1f %8.1f %9.0f %7.2f %7.2f\n", what, l.p50us, l.p99us, l.perSecond,
                l.clientSwitches, l.serverSwitches);
  };
  row("raw socket ping-pong (2 messages)", raw);
  row("library stopTest", lib);
  row("raw socket, nested shape (4 messages)", rawNest);
  row("library stopTest + testStopped inside", libNest);
  std::printf("%-58s %9.0f\n", "library stopTest, 1 thread (4 s in 4 turns)", rate1);
  std::printf("%-58s %9.0f\n", "library stopTest, 8 threads on one proxy (4 s in 4 turns)",
              rate8);
  std::printf("%-58s %9.0f\n", "library nested call, 1 thread (2 s in 4 turns)",
              nestedRates.first);
  std::printf("%-58s %9.0f\n\n", "library nested call, 8 threads (2 s in 4 turns)",
              nestedRates.second);
  std::printf("ratios: library/raw p50 %.2f (target <= 1.5), nested %.2f (target <= 1.5), "
              "8 threads/1 thread %.2f (target >= 4)\n",
              lib.p50us / raw.p50us, libNest.p50us / rawNest.p50us, rate8 / rate1);
  std::printf("nested callbacks received: %ld\n", callbacks);

  nestedDiagnostics.reset();
  diagnostics.reset();
  management.reset();
  ::close(plain[0]);
  ::close(nested[0]);
  ::kill(server, SIGKILL);
  for (pid_t pid : {rawPlain, rawNested, server}) ::waitpid(pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);
}
