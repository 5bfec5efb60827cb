// Round trips through the library between two processes, against a plain Unix-domain socket
// ping-pong between two processes that carries the same bytes: back to back, sporadic (a call,
// then quiet), from 8 threads, with the context switches and processor time each call costs
// both processes; and what an idle client connection costs and how often it wakes. A program,
// not a test: it prints figures and a table of targets met or missed, and never fails on them.
//
//   vorlu_bench [SAMPLES]
//   vorlu_bench --rate THREADS SECONDS [nested|own|two]
//                  only the call rate of THREADS threads, the server calling back inside each
//                  call when "nested", each thread on a connection of its own when "own", the
//                  threads taking turns over two connections when "two" (for profiling)
//   vorlu_bench --sporadic GAP_MS CALLS
//                  only the sporadic figures at one gap, library and raw in turns (for
//                  profiling)
//   vorlu_bench --ssh HOST [SSH-OPTION...]
//                  a call's p50 through an ssh forward (as vorlu-diag --host makes it) next to
//                  the same call here; HOST must reach this machine's sockets (it forwards to
//                  the benchmark's own server)
#include <vorlu/vorlu.h>

#include "procstats.h"
#include "remote.h"

#include <narvo/location.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace zelk::iface::Vorlu;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kGroup = "printhead";
const std::string kName = "nozzle-check";
// Every runtime frame starts with a header of this size (length, kind, request id, reserved,
// chain id); the raw baseline adds it so that both carry the same bytes.
constexpr int kFrameHeader = 24;

using testsupport::HeapInUse;

int ThreadCount() { return static_cast<int>(testsupport::ThreadCount()); }

// --- what a process costs ---------------------------------------------------------------------

// Context switches and processor time, as totals since some moment; subtract two.
struct Reading {
  long sleeps = 0;     // voluntary switches: a thread went to sleep
  long preempted = 0;  // involuntary switches
  long ended = 0;      // threads seen to end, each counted as one sleep (it woke to end)
  double cpuSeconds = 0;
  long Switches() const { return sleeps + preempted; }
};
Reading operator-(Reading a, const Reading& b) {
  a.sleeps -= b.sleeps;
  a.preempted -= b.preempted;
  a.ended -= b.ended;
  a.cpuSeconds -= b.cpuSeconds;
  return a;
}
Reading& operator+=(Reading& a, const Reading& b) {
  a.sleeps += b.sleeps;
  a.preempted += b.preempted;
  a.ended += b.ended;
  a.cpuSeconds += b.cpuSeconds;
  return a;
}

// Watches another process (every thread, from /proc/PID/task), this whole process (getrusage,
// which keeps the counts of threads that ended), or the calling thread alone. The raw baseline's
// client is watched as its calling thread: it stands for a program of one thread, so the
// library's threads idling in this process are not charged to it.
//
// Another process's threads that end take their switch counts with them; a Probe notices each
// between two readings and counts it as one sleep, so a figure with ended threads is a lower
// bound. Processor time comes from the process's CPU clock and includes ended threads.
class Probe {
 public:
  static Probe Process(pid_t pid) {
    Probe p(Scope::kOther, CLOCK_PROCESS_CPUTIME_ID);
    p.pid_ = pid;
    if (::clock_getcpuclockid(pid, &p.clock_) != 0) p.clock_ = -1;
    return p;
  }
  static Probe ThisProcess() { return Probe(Scope::kThisProcess, CLOCK_PROCESS_CPUTIME_ID); }
  // Read it only on the thread that made it.
  static Probe ThisThread() { return Probe(Scope::kThisThread, CLOCK_THREAD_CPUTIME_ID); }

  Reading Read() {
    if (scope_ == Scope::kOther) {
      ReadTasks();
    } else {
      rusage usage{};
      ::getrusage(scope_ == Scope::kThisProcess ? RUSAGE_SELF : RUSAGE_THREAD, &usage);
      total_.sleeps = usage.ru_nvcsw;
      total_.preempted = usage.ru_nivcsw;
    }
    timespec ts{};
    if (clock_ != -1 && ::clock_gettime(clock_, &ts) == 0) {
      total_.cpuSeconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total_;
  }

  // Threads of the watched process at the last reading (another process only).
  std::size_t Threads() const { return seen_.size(); }

 private:
  enum class Scope { kOther, kThisProcess, kThisThread };
  using Counts = std::pair<long, long>;  // voluntary, involuntary

  Probe(Scope scope, clockid_t clock) : scope_(scope), clock_(clock) {}

  void ReadTasks() {
    const std::string base = "/proc/" + std::to_string(pid_) + "/task";
    std::map<long, Counts> now;
    if (DIR* dir = ::opendir(base.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        FILE* f = std::fopen((base + "/" + entry->d_name + "/status").c_str(), "r");
        if (f == nullptr) continue;  // it ended meanwhile
        Counts counts{0, 0};
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
          std::sscanf(line, "voluntary_ctxt_switches: %ld", &counts.first);
          std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &counts.second);
        }
        std::fclose(f);
        now[std::atol(entry->d_name)] = counts;
      }
      ::closedir(dir);
    }
    for (const auto& [tid, counts] : now) {
      auto was = seen_.find(tid);
      const Counts before = was == seen_.end() ? Counts{0, 0} : was->second;
      total_.sleeps += counts.first - before.first;
      total_.preempted += counts.second - before.second;
    }
    for (const auto& entry : seen_) {
      if (now.count(entry.first) == 0) {
        ++total_.sleeps;
        ++total_.ended;
      }
    }
    seen_ = std::move(now);
  }

  Scope scope_;
  clockid_t clock_;
  pid_t pid_ = 0;
  std::map<long, Counts> seen_;
  Reading total_;
};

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

// --- the raw baseline (child processes) -------------------------------------------------------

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

// One exchange of messages of these sizes, the caller's first.
using Shape = std::vector<int>;

// The exchange seen from the side that answers: it reads the first message, then writes and
// reads the rest in turn, until the caller closes its end.
void RawPeer(int fd, Shape sizes) {
  std::vector<unsigned char> buffer(4096);
  for (;;) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      bool ok = i % 2 == 0 ? ReadAll(fd, buffer.data(), sizes[i])
                           : WriteAll(fd, buffer.data(), sizes[i]);
      if (!ok) std::_Exit(0);
    }
  }
}

// The exchange seen from the side that calls.
void RawCall(int fd, const Shape& sizes) {
  thread_local std::vector<unsigned char> buffer(4096);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i % 2 == 0) {
      WriteAll(fd, buffer.data(), sizes[i]);
    } else {
      ReadAll(fd, buffer.data(), sizes[i]);
    }
  }
}

// --- measuring --------------------------------------------------------------------------------

// What a kind of call cost one side, per call.
struct Side {
  double sleeps = 0;
  double switches = 0;  // voluntary and involuntary
  double cpuUs = 0;
  bool lowerBound = false;  // a thread ended meanwhile (see Probe)
};

struct Figures {
  double p50us = 0;
  double p90us = 0;
  double p99us = 0;
  double perSecond = 0;  // back to back only
  Side client, server;
  double CpuUs() const { return client.cpuUs + server.cpuUs; }
};

// One kind of round trip to time, and what watches its two sides.
struct Kind {
  std::function<void()> call;
  Probe client;
  Probe server;
};

// Times `calls` calls of each kind, each followed by `gap` of quiet (none: back to back),
// interleaved in `rounds` rounds so that a change in the machine's load during the run hits
// every kind alike and the ratios between them stay fair. A round is read after its last gap,
// so whatever a call sets going after its answer (a thread polling on, a timer) is charged to
// that kind and not to the round after it.
std::vector<Figures> Measure(std::vector<Kind>& kinds, int calls, int rounds,
                             Clock::duration gap) {
  const bool backToBack = gap == Clock::duration::zero();
  for (Kind& kind : kinds) {
    for (int i = 0; i < (backToBack ? calls / 10 + 100 : 2); ++i) {
      kind.call();
      if (!backToBack) std::this_thread::sleep_for(gap);
    }
  }
  std::vector<std::vector<double>> us(kinds.size());
  std::vector<double> seconds(kinds.size(), 0);
  std::vector<Reading> client(kinds.size()), server(kinds.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      Kind& kind = kinds[k];
      const Reading s0 = kind.server.Read();
      const Reading c0 = kind.client.Read();
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < calls / rounds; ++i) {
        const Clock::time_point t0 = Clock::now();
        kind.call();
        us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!backToBack) std::this_thread::sleep_for(gap);
      }
      seconds[k] += std::chrono::duration<double>(Clock::now() - start).count();
      client[k] += kind.client.Read() - c0;
      server[k] += kind.server.Read() - s0;
    }
  }
  std::vector<Figures> out;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::vector<double>& v = us[k];
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    auto side = [n](const Reading& r) {
      Side s;
      s.sleeps = static_cast<double>(r.sleeps) / n;
      s.switches = static_cast<double>(r.Switches()) / n;
      s.cpuUs = r.cpuSeconds * 1e6 / n;
      s.lowerBound = r.ended > 0;
      return s;
    };
    Figures f;
    f.p50us = v[v.size() / 2];
    f.p90us = v[v.size() * 9 / 10];
    f.p99us = v[v.size() * 99 / 100];
    f.perSecond = n / seconds[k];
    f.client = side(client[k]);
    f.server = side(server[k]);
    out.push_back(f);
  }
  return out;
}

// Calls per second of `threads` threads calling for `seconds`, thread t calling call(t).
double Rate(int threads, double seconds, const std::function<void(int)>& call) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      long mine = 0;
      while (!stop) {
        call(t);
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

struct Load {
  int threads;
  std::function<void(int)> call;
};

// The rates of several loads, `seconds` each, measured in alternating turns for the same reason.
std::vector<double> Rates(double seconds, const std::vector<Load>& loads) {
  constexpr int kTurns = 4;
  std::vector<double> sum(loads.size(), 0);
  for (int turn = 0; turn < kTurns; ++turn) {
    for (std::size_t i = 0; i < loads.size(); ++i) {
      sum[i] += Rate(loads[i].threads, seconds / kTurns, loads[i].call);
    }
  }
  for (double& s : sum) s /= kTurns;
  return sum;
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

// A client connection: connected, its observer registered.
struct Client {
  std::shared_ptr<IDiagnosticsManagement> management;
  std::shared_ptr<Observer> observer;
  std::shared_ptr<IDiagnostics> diagnostics;
  void Close() {
    diagnostics.reset();
    observer.reset();
    management.reset();
  }
};
// Registers a fresh observer through `management`.
Client Register(std::shared_ptr<IDiagnosticsManagement> management) {
  Client c;
  c.management = std::move(management);
  c.observer = std::make_shared<Observer>();
  if (c.management) c.diagnostics = c.management->registerClient(c.observer);
  return c;
}
Client Connect() { return Register(IDiagnosticsManagement::Connect()); }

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

// Forks a child that keeps only the descriptors in `keep` of those in `all`.
pid_t Fork(const std::vector<int>& all, const std::vector<int>& keep,
           const std::function<void()>& child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : all) {
      if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
    }
    child();
    std::_Exit(0);
  }
  return pid;
}

// --- the summary ------------------------------------------------------------------------------

void SummaryHeader() {
  std::printf("%-50s %10s %10s %7s %9s\n", "target", "library", "raw", "ratio", "limit");
}

// One target: the library's figure against raw's, at most or at least `limit` times it.
void Target(const std::string& what, double lib, double raw, double limit, bool atLeast,
            bool lowerBound = false) {
  const double ratio = raw > 0 ? lib / raw : (lib > 0 ? std::numeric_limits<double>::infinity() : 1);
  const bool met = atLeast ? ratio >= limit : ratio <= limit;
  auto digits = [](double v) { return v >= 1000 ? 0 : 2; };
  std::printf("%-50s %10.*f %10.*f %6.2f%s %s %5.2f  %s\n", what.c_str(), digits(lib), lib,
              digits(raw), raw, ratio, lowerBound ? "*" : " ", atLeast ? ">=" : "<=", limit,
              met ? "met" : "missed");
}

// One target of none at all.
void TargetNone(const std::string& what, long count, bool lowerBound) {
  std::printf("%-50s %10ld %10s %6s%s %8s  %s\n", what.c_str(), count, "", "",
              lowerBound ? "*" : " ", "0", count == 0 ? "met" : "missed");
}

std::string Gap(milliseconds gap) { return std::to_string(gap.count()) + " ms gap"; }

// A call's p50 through an ssh forward to `server` next to the same call made here, back to back
// and with a gap, measured in interleaved rounds. No target: the forward's cost is ssh's.
int ThroughSsh(pid_t server, const std::string& host, std::vector<std::string> sshOptions) {
  Client here = Connect();
  remote::Options options;
  options.host = host;
  options.sshOptions = std::move(sshOptions);
  options.remoteSocket = zelk::proglibs::narvo::ServerSocketPath("VORLU");
  remote::Forward forward;
  std::string why;
  if (!here.diagnostics || forward.Open(options, true, &why) != 0) {
    std::fprintf(stderr, "vorlu_bench: %s\n", here.diagnostics ? why.c_str() : "no server");
    return 1;
  }
  Client there = Connect();  // through the forward: NARVO_SOCKET_DIR names its directory now
  if (!there.diagnostics) {
    std::fprintf(stderr, "vorlu_bench: no connection through the forward\n");
    return 1;
  }
  std::vector<Kind> kinds{
      {[&] { here.diagnostics->stopTest(kGroup, kName); }, Probe::ThisProcess(),
       Probe::Process(server)},
      {[&] { there.diagnostics->stopTest(kGroup, kName); }, Probe::ThisProcess(),
       Probe::Process(server)}};
  std::printf("%-40s %9s %9s %9s\n", "round trip, one thread", "p50 us", "p90 us", "p99 us");
  for (milliseconds gap : {milliseconds(0), milliseconds(20)}) {
    const bool backToBack = gap.count() == 0;
    const std::vector<Figures> f = Measure(kinds, backToBack ? 4000 : 150, 10, gap);
    const std::string shape = backToBack ? "back to back" : Gap(gap);
    for (std::size_t k = 0; k < f.size(); ++k) {
      std::printf("%-40s %9.1f %9.1f %9.1f\n",
                  ((k == 0 ? "here, " : "through ssh, ") + shape).c_str(), f[k].p50us,
                  f[k].p90us, f[k].p99us);
    }
    std::printf("%-40s %9.2f\n", ("through ssh / here, p50, " + shape).c_str(),
                f[1].p50us / f[0].p50us);
  }
  there.Close();
  here.Close();
  forward.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool rateOnly = argc > 3 && std::strcmp(argv[1], "--rate") == 0;
  const bool sporadicOnly = argc > 3 && std::strcmp(argv[1], "--sporadic") == 0;
  const bool sshOnly = argc > 2 && std::strcmp(argv[1], "--ssh") == 0;
  const int samples =
      argc > 1 && !rateOnly && !sporadicOnly && !sshOnly ? std::atoi(argv[1]) : 20000;
  if (samples <= 0 || ((rateOnly || sporadicOnly) &&
                       (std::atoi(argv[2]) <= 0 || std::atof(argv[3]) <= 0))) {
    std::fprintf(stderr,
                 "usage: vorlu_bench [SAMPLES] | --rate THREADS SECONDS [nested|own|two] | "
                 "--sporadic GAP_MS CALLS | --ssh HOST [SSH-OPTION...]\n");
    return 64;
  }
  char pattern[] = "/tmp/vorlu-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  ::setenv("NARVO_SOCKET_DIR", (dir + "/sockets").c_str(), 1);

  const int request = kFrameHeader + 9 + zelk::proglibs::narvo::StringMarshaller::SizeOf(kGroup) +
                      zelk::proglibs::narvo::StringMarshaller::SizeOf(kName);
  const int reply = kFrameHeader;  // an empty reply
  const Shape plainShape{request, reply};
  const Shape nestedShape{request, request, reply, reply};

  // Every child is forked before this process starts a thread. Each keeps only its own ends,
  // so that closing ours ends it.
  constexpr int kThreads = 8;
  int plain[2], nested[2], ready[2], eight[kThreads][2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, plain) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, nested) != 0 || ::pipe(ready) != 0) {
    return 1;
  }
  std::vector<int> all{plain[0], plain[1], nested[0], nested[1], ready[0], ready[1]};
  std::vector<int> eightPeer;
  for (auto& pair : eight) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
    all.insert(all.end(), {pair[0], pair[1]});
    eightPeer.push_back(pair[1]);
  }
  pid_t rawPlain = Fork(all, {plain[1]}, [&] { RawPeer(plain[1], plainShape); });
  pid_t rawNested = Fork(all, {nested[1]}, [&] { RawPeer(nested[1], nestedShape); });
  // Eight ping-pong pairs in parallel: one socket and one answering thread each.
  pid_t rawEight = Fork(all, eightPeer, [&] {
    std::vector<std::thread> peers;
    for (int fd : eightPeer) peers.emplace_back(RawPeer, fd, plainShape);
    for (auto& t : peers) t.join();
  });
  pid_t server = Fork(all, {ready[1]}, [&] { BenchServer::Serve(ready[1]); });
  for (int fd : {plain[1], nested[1], ready[1]}) ::close(fd);
  for (int fd : eightPeer) ::close(fd);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) return 1;
  // The single-figure modes end here: the server goes, the raw peers end as this process does.
  auto finish = [&](int code) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::_Exit(code);
  };

  std::printf("vorlu_bench: %u cores, %d samples per back-to-back latency figure\n",
              std::thread::hardware_concurrency(), sshOnly ? 4000 : samples);
  std::printf("wire: request %d bytes, reply %d bytes (frame header included)\n\n", request,
              reply);

  if (sshOnly) {
    const int code = ThroughSsh(server, argv[2], std::vector<std::string>(argv + 3, argv + argc));
    finish(code);
  }
  if (rateOnly) {
    const int threads = std::atoi(argv[2]);
    const bool own = argc > 4 && std::strcmp(argv[4], "own") == 0;
    const bool two = argc > 4 && std::strcmp(argv[4], "two") == 0;
    const int connections = own ? threads : two ? 2 : 1;
    std::vector<Client> clients;
    for (int t = 0; t < connections; ++t) {
      clients.push_back(Connect());
      if (!clients.back().diagnostics) return 1;
    }
    if (argc > 4 && std::strcmp(argv[4], "nested") == 0) {
      clients[0].diagnostics->setTestValue("bench", "nested", "",
                                           TestValue(TESTVALUETYPE_INT_TYPE, {}, 1));
    }
    std::printf("server pid %d\n", static_cast<int>(server));
    const double rate = Rate(threads, std::atof(argv[3]), [&](int t) {
      clients[t % connections].diagnostics->stopTest(kGroup, kName);
    });
    std::printf("library stopTest, %d threads: %.0f calls/s\n", threads, rate);
    if (threads <= kThreads) {
      const double raw = Rate(threads, std::atof(argv[3]),
                              [&](int t) { RawCall(eight[t][0], plainShape); });
      std::printf("raw ping-pong, %d threads, a socket each: %.0f calls/s (library / raw %.2f)\n",
                  threads, raw, rate / raw);
    }
    finish(0);
  }
  if (sporadicOnly) {
    Client client = Connect();
    if (!client.diagnostics) return 1;
    const milliseconds gap(std::atoi(argv[2]));
    const int calls = std::atoi(argv[3]);
    std::printf("server pid %d\n", static_cast<int>(server));
    std::vector<Kind> kinds{
        {[&] { RawCall(plain[0], plainShape); }, Probe::ThisThread(), Probe::Process(rawPlain)},
        {[&] { client.diagnostics->stopTest(kGroup, kName); }, Probe::ThisProcess(),
         Probe::Process(server)}};
    const std::vector<Figures> f = Measure(kinds, calls, std::max(1, calls / 20), gap);
    for (std::size_t k = 0; k < f.size(); ++k) {
      std::printf("%-8s %4d ms: p50 %7.1f us, p90 %7.1f us, switches c %.2f s %.2f, "
                  "cpu us c %.1f s %.1f\n",
                  k == 0 ? "raw" : "library", static_cast<int>(gap.count()), f[k].p50us,
                  f[k].p90us, f[k].client.switches, f[k].server.switches, f[k].client.cpuUs,
                  f[k].server.cpuUs);
    }
    std::printf("library / raw p50 %.2f\n", f[1].p50us / f[0].p50us);
    finish(0);
  }

  // Idle connection cost: the first connection, then ten more held idle.
  Usage c0 = Here();
  Client first = Connect();
  if (!first.diagnostics) {
    std::fprintf(stderr, "no server\n");
    return 1;
  }
  IDiagnostics& diagnostics = *first.diagnostics;
  Usage c1 = Here();
  Usage s1 = There(diagnostics, *first.observer);
  constexpr int kIdle = 10;
  std::vector<Client> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(Connect());
  std::this_thread::sleep_for(milliseconds(500));
  Usage c2 = Here();
  Usage s2 = There(diagnostics, *first.observer);
  std::this_thread::sleep_for(std::chrono::seconds(11));  // idle pool threads end after 10 s
  Usage c3 = Here();
  Usage s3 = There(diagnostics, *first.observer);
  std::printf("idle client connection (connected, observer registered), per connection:\n");
  std::printf("  client: first %ld heap bytes %+d threads; each further %ld heap bytes, "
              "%+.1f threads after 0.5 s, %+.1f after 11 s\n",
              c1.heap - c0.heap, c1.threads - c0.threads, (c2.heap - c1.heap) / kIdle,
              (c2.threads - c1.threads) / double(kIdle), (c3.threads - c1.threads) / double(kIdle));
  std::printf("  server: each further %ld heap bytes, %+.1f threads after 0.5 s, %+.1f after "
              "11 s (server total %d threads at rest)\n",
              (s2.heap - s1.heap) / kIdle, (s2.threads - s1.threads) / double(kIdle),
              (s3.threads - s1.threads) / double(kIdle), s3.threads);

  // Wake-ups while idle: the first connection makes calls, then every connection stays quiet
  // for 10 s, counted from 100 ms after the last call (the server's thread that waits on the
  // socket for a further call gives up within 1 ms of it). Read once a second; this thread's
  // own sleeps are not counted.
  constexpr int kIdleSeconds = 10;
  for (int i = 0; i < 100; ++i) diagnostics.stopTest(kGroup, kName);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Probe self = Probe::ThisProcess(), me = Probe::ThisThread(), serverProbe = Probe::Process(server);
  // The other threads of this process: all of it less this thread, read again when this thread
  // switched between the two readings.
  auto others = [&] {
    for (;;) {
      const Reading before = me.Read();
      const Reading whole = self.Read();
      const Reading after = me.Read();
      if (after.Switches() == before.Switches()) return whole - after;
    }
  };
  const Reading idleClient0 = others(), idleServer0 = serverProbe.Read();
  const int clientThreads0 = ThreadCount();
  const std::size_t serverThreads0 = serverProbe.Threads();
  std::string clientSeconds, serverSeconds;
  Reading lastClient = idleClient0, lastServer = idleServer0;
  const Clock::time_point idleStart = Clock::now();
  for (int second = 1; second <= kIdleSeconds; ++second) {
    std::this_thread::sleep_until(idleStart + std::chrono::seconds(second));
    const Reading c = others(), s = serverProbe.Read();
    clientSeconds += " " + std::to_string((c - lastClient).Switches());
    serverSeconds += " " + std::to_string((s - lastServer).Switches());
    lastClient = c;
    lastServer = s;
  }
  const Reading idleClient = lastClient - idleClient0, idleServer = lastServer - idleServer0;
  // The other threads' time is the whole process's less this thread's, read a moment apart:
  // within a microsecond or two of none it may come out below zero.
  const double idleClientUs = std::max(0.0, idleClient.cpuSeconds * 1e6);
  std::printf("idle connections (%d, observers registered) for %d s after 100 calls, "
              "wake-ups (context switches):\n",
              kIdle + 1, kIdleSeconds);
  std::printf("  client: %ld (each second:%s), %.0f us of processor time, threads %d -> %d\n",
              idleClient.Switches(), clientSeconds.c_str(), idleClientUs,
              clientThreads0, ThreadCount());
  std::printf("  server: %ld%s (each second:%s), %.0f us of processor time, threads %zu -> %zu\n\n",
              idleServer.Switches(), idleServer.ended > 0 ? "*" : "", serverSeconds.c_str(),
              idleServer.cpuSeconds * 1e6, serverThreads0, serverProbe.Threads());
  idle.clear();

  // Back to back, one thread. The nested calls share the first connection.
  Client nestedClient = Register(first.management);
  IDiagnostics& nestedDiagnostics = *nestedClient.diagnostics;
  nestedDiagnostics.setTestValue("bench", "nested", "", TestValue(TESTVALUETYPE_INT_TYPE, {}, 1));
  auto rawPlainCall = [&] { RawCall(plain[0], plainShape); };
  auto libCall = [&] { diagnostics.stopTest(kGroup, kName); };
  std::vector<Kind> backToBack{
      {rawPlainCall, Probe::ThisThread(), Probe::Process(rawPlain)},
      {libCall, Probe::ThisProcess(), Probe::Process(server)},
      {[&] { RawCall(nested[0], nestedShape); }, Probe::ThisThread(), Probe::Process(rawNested)},
      {[&] { nestedDiagnostics.stopTest(kGroup, kName); }, Probe::ThisProcess(),
       Probe::Process(server)}};
  const std::vector<Figures> measured = Measure(backToBack, samples, 20, Clock::duration::zero());
  const Figures &raw = measured[0], &lib = measured[1], &rawNest = measured[2],
                &libNest = measured[3];
  const long callbacks = nestedClient.observer->stopped;

  std::printf("%-40s %7s %7s %8s %13s %13s %15s\n", "round trip, back to back", "p50 us",
              "p99 us", "calls/s", "sleeps c s", "switches c s", "cpu us c s");
  auto mark = [](const Side& s) { return s.lowerBound ? "*" : " "; };
  auto row = [&](const char* what, const Figures& f) {
    std::printf("%-40s %7.1f %7.1f %8.0f %6.2f %6.2f %6.2f %6.2f%s %7.1f %7.1f\n", what, f.p50us,
                f.p99us, f.perSecond, f.client.sleeps, f.server.sleeps, f.client.switches,
                f.server.switches, mark(f.server), f.client.cpuUs, f.server.cpuUs);
  };
  row("raw socket ping-pong (2 messages)", raw);
  row("library stopTest", lib);
  row("raw socket, nested shape (4 messages)", rawNest);
  row("library stopTest + testStopped inside", libNest);
  std::printf("(per call; c: client, s: server; raw's client is its calling thread alone)\n\n");

  // Sporadic: a call, then quiet.
  struct Sporadic {
    milliseconds gap;
    int calls;
    std::vector<Figures> figures;  // raw, library
  };
  std::vector<Sporadic> sporadic{{milliseconds(1), 200, {}},
                                 {milliseconds(20), 100, {}},
                                 {milliseconds(200), 40, {}}};
  for (Sporadic& s : sporadic) {
    std::vector<Kind> kinds{{rawPlainCall, Probe::ThisThread(), Probe::Process(rawPlain)},
                            {libCall, Probe::ThisProcess(), Probe::Process(server)}};
    s.figures = Measure(kinds, s.calls, 10, s.gap);
  }
  std::printf("%-32s %7s %6s %7s %7s %13s %13s %15s\n", "sporadic: a call, then quiet", "gap",
              "calls", "p50 us", "p90 us", "sleeps c s", "switches c s", "cpu us c s");
  for (const Sporadic& s : sporadic) {
    for (std::size_t k = 0; k < 2; ++k) {
      const Figures& f = s.figures[k];
      std::printf("%-32s %4lld ms %6d %7.1f %7.1f %6.2f %6.2f %6.2f %6.2f%s %7.1f %7.1f\n",
                  k == 0 ? "raw socket ping-pong" : "library stopTest",
                  static_cast<long long>(s.gap.count()), s.calls, f.p50us, f.p90us,
                  f.client.sleeps, f.server.sleeps, f.client.switches, f.server.switches,
                  mark(f.server), f.client.cpuUs, f.server.cpuUs);
    }
  }
  std::printf("(per call; the caller's own sleep through each gap counts on both)\n\n");

  // Call rates of 1 and 8 threads, each library figure in turns with raw's 8 threads. The
  // connections of their own come after the shared-connection figures, so that those are
  // measured with no idle connection beside them, as before.
  auto raw8Call = [&](int t) { RawCall(eight[t][0], plainShape); };
  const std::vector<double> rates = Rates(4.0, {{1, [&](int) { libCall(); }},
                                                {kThreads, [&](int) { libCall(); }},
                                                {kThreads, raw8Call}});
  const double rate1 = rates[0], rate8 = rates[1], raw8 = rates[2];
  // Not a target: how the nested shape scales, the server calling back into 8 waiting threads.
  const std::vector<double> nestedRates =
      Rates(2.0, {{1, [&](int) { nestedDiagnostics.stopTest(kGroup, kName); }},
                  {kThreads, [&](int) { nestedDiagnostics.stopTest(kGroup, kName); }}});
  std::vector<Client> perThread;
  for (int t = 0; t < kThreads; ++t) perThread.push_back(Connect());
  const std::vector<double> ownRates = Rates(
      4.0, {{kThreads, [&](int t) { perThread[t].diagnostics->stopTest(kGroup, kName); }},
            {kThreads, raw8Call}});
  const double rate8Own = ownRates[0], raw8Own = ownRates[1];
  std::printf("%-60s %9s\n", "calls/s (in 4 alternating turns)", "calls/s");
  std::printf("%-60s %9.0f\n", "library stopTest, 1 thread (4 s)", rate1);
  std::printf("%-60s %9.0f\n", "library stopTest, 8 threads on one proxy (4 s)", rate8);
  std::printf("%-60s %9.0f\n", "raw socket ping-pong, 8 threads, a socket each (4 s)", raw8);
  std::printf("%-60s %9.0f\n", "library nested call, 1 thread (2 s)", nestedRates[0]);
  std::printf("%-60s %9.0f\n", "library nested call, 8 threads (2 s)", nestedRates[1]);
  std::printf("%-60s %9.0f\n", "library stopTest, 8 threads, a connection each (4 s)", rate8Own);
  std::printf("%-60s %9.0f\n\n", "raw socket ping-pong, 8 threads, in turns with that (4 s)",
              raw8Own);
  std::printf("ratios: library/raw p50 %.2f, nested %.2f, 8 threads/1 thread %.2f, "
              "8 threads library/raw %.2f on one proxy, %.2f a connection each\n",
              lib.p50us / raw.p50us, libNest.p50us / rawNest.p50us, rate8 / rate1, rate8 / raw8,
              rate8Own / raw8Own);
  std::printf("nested callbacks received: %ld\n\n", callbacks);

  SummaryHeader();
  for (const Sporadic& s : sporadic) {
    const Figures &r = s.figures[0], &l = s.figures[1];
    Target("sporadic p50 us, " + Gap(s.gap), l.p50us, r.p50us, 1.3, false);
    Target("switches per call, client, " + Gap(s.gap), l.client.switches, r.client.switches, 1.5,
           false);
    Target("switches per call, server, " + Gap(s.gap), l.server.switches, r.server.switches, 1.5,
           false, l.server.lowerBound);
  }
  TargetNone("idle wake-ups in 10 s, client", idleClient.Switches(), false);
  TargetNone("idle wake-ups in 10 s, server", idleServer.Switches(), idleServer.ended > 0);
  Target("back-to-back p50 us", lib.p50us, raw.p50us, 1.1, false);
  Target("nested p50 us (raw: 4-message ping-pong)", libNest.p50us, rawNest.p50us, 1.1, false);
  Target("8 threads calls/s, one proxy", rate8, raw8, 0.75, true);
  Target("8 threads calls/s, a connection each", rate8Own, raw8Own, 0.75, true);
  Target("cpu us per call, both sides, back to back", lib.CpuUs(), raw.CpuUs(), 1.5, false);
  for (const Sporadic& s : sporadic) {
    Target("cpu us per call, both sides, " + Gap(s.gap), s.figures[1].CpuUs(),
           s.figures[0].CpuUs(), 1.5, false);
  }
  std::printf("(raw 8 threads: 8 ping-pong pairs in parallel, a socket each; * a server thread "
              "ended meanwhile, counted as one switch: a lower bound)\n");

  for (Client& c : perThread) c.Close();
  nestedClient.Close();
  first.Close();
  for (int fd : {plain[0], nested[0]}) ::close(fd);
  for (auto& pair : eight) ::close(pair[0]);
  ::kill(server, SIGKILL);
  for (pid_t pid : {rawPlain, rawNested, rawEight, server}) ::waitpid(pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);
}
