// One program for both ends of the cross-process stress runs (scripts/ci/ and the ctest pair):
//
//   vorlu_stress_peer serve                 serve until SIGTERM, then check nothing is left
//   vorlu_stress_peer flow                  every method both ways, arguments and counting
//   vorlu_stress_peer soak THREADS SECONDS  threads calling and taking callbacks, reconnecting
//   vorlu_stress_peer cycle COUNT           connect, call, disconnect COUNT times; growth figures
//
// Only the library's public interface is used. Every wait is bounded: a client that is not done
// by its deadline says so and exits 3.
#include <vorlu/vorlu.h>

#include "procstats.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zelk::iface::Vorlu;
using Clock = std::chrono::steady_clock;

// Prints the condition's source text along with the caller's format and arguments, then ends the
// process with status 1, so a failed check differs from the watchdog's 3 and from the usage
// error's 2. The message arguments are evaluated only on failure. The do/while wrapper makes the
// macro one statement, usable in an unbraced if or inside a lambda.
#define PEER_CHECK(cond, ...)                                               \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "peer %d: check failed at line %d: %s: ", getpid(), __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                    \
      std::fprintf(stderr, "\n");                                           \
      std::exit(1);                                                         \
    }                                                                       \
  } while (0)

// Ends the process if it is still running `seconds` from now.
void Watchdog(int seconds, const char* what) {
  // The thread is detached and has no way to be cancelled, so a mode that finishes in time simply
  // returns from main and the timer dies with the process. Arm it only for work that ends in
  // process exit.
  std::thread([seconds, what] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "peer %d: %s not done within %d s\n", getpid(), what, seconds);
    std::fflush(stderr);
    // _exit skips static destructors and exit handlers, which could block on the very threads that
    // are stuck. It does not flush stdio either, hence the fflush before it.
    _exit(3);
  }).detach();
}

using testsupport::HeapInUse;
using testsupport::OpenFds;
using testsupport::RssKib;
using testsupport::ThreadCount;
using testsupport::ThreadFds;

// --- process figures -------------------------------------------------------------------------

std::map<std::string, long> ParseFigures(const std::string& text) {
  // Splits on white space, then at the first '=' of each word: "heap=10 fds=4" becomes {heap: 10,
  // fds: 4}. Words without '=' are skipped, a repeated key keeps its last value, and text that is
  // not a number counts as 0. Callers read with operator[], so a missing figure also reads as 0.
  std::map<std::string, long> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = std::atol(item.c_str() + eq + 1);
  }
  return out;
}

// --- the server ------------------------------------------------------------------------------

std::atomic<long> liveDiagnostics{0};
// Counts the Diagnostics objects that still hold an observer, not distinct observers: one observer
// registered twice counts as 2, which Flow checks.
std::atomic<long> heldObservers{0};
std::atomic<long> served{0};

// Answers every call through the client's observer, inside the call.
class Diagnostics : public IDiagnostics {
 public:
  // A null observer is accepted but not counted, matching the test in the destructor, so the two
  // counters stay balanced.
  explicit Diagnostics(std::shared_ptr<IDiagnosticsObserver> observer)
      : observer_(std::move(observer)) {
    ++liveDiagnostics;
    if (observer_) ++heldObservers;
  }
  // If unregisterClient has already taken the observer, the count went down there and must not go
  // down again here.
  ~Diagnostics() override {
    --liveDiagnostics;
    if (CurrentObserver()) --heldObservers;
  }
  // Only the registered observer, compared by pointer, ends the registration; null or another
  // observer changes nothing. Afterwards the object stays usable, but its methods return without
  // calling back.
  void unregisterClient(std::shared_ptr<IDiagnosticsObserver> observer) override {
    ++served;
    // Declared outside the locked block so that the reference is released after the mutex is
    // unlocked: letting go of the last one can run code beyond this class.
    std::shared_ptr<IDiagnosticsObserver> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (observer && observer == observer_) {
        dropped = std::move(observer_);
        --heldObservers;
      }
    }
  }
  void startTest(const std::string& g, const std::string& n, bool flag,
                 const TestValue& parameter) override {
    ++served;
    // The callbacks run nested in the incoming call, so the client has them by the time startTest
    // returns. Their order is part of what Flow compares: result first, then value.
    if (auto o = CurrentObserver()) {
      o->testStartResult(g, n, flag ? STARTTESTRESULT_OK : STARTTESTRESULT_PRECONDITION_FAILED);
      o->testValueChanged(g, n, "parameter", parameter);
    }
  }
  void stopTest(const std::string& g, const std::string& n) override {
    ++served;
    if (auto o = CurrentObserver()) o->testStopped(g, n);
  }
  void sendTestInput(const std::string& g, const std::string& n, const std::string& input) override {
    ++served;
    auto o = CurrentObserver();
    if (!o) return;
    // The group "stats" turns this call into a query for the server's own figures. It answers with
    // exactly one testMessage, which Stats relies on, where other groups get testStarted and then
    // testMessage.
    if (g == "stats") {
      std::ostringstream figures;
      // The keys written here are the names that Flow and Cycle look up after ParseFigures. The
      // text must not contain '|', because Stats takes everything after the last one.
      figures << "diagnostics=" << liveDiagnostics.load() << " observers=" << heldObservers.load()
              << " heap=" << HeapInUse() << " fds=" << OpenFds() << " threadfds=" << ThreadFds()
              << " rss=" << RssKib() << " threads=" << ThreadCount();
      o->testMessage(g, n, figures.str());
    } else {
      o->testStarted(g, n);
      o->testMessage(g, n, input);
    }
  }
  void setTestValue(const std::string& g, const std::string& n, const std::string& v,
                    const TestValue& value) override {
    ++served;
    if (auto o = CurrentObserver()) o->testValueRequested(g, n, v, value);
  }
  void setTestMedia(const std::string& g, const std::string& n, const MediaId& media) override {
    ++served;
    if (auto o = CurrentObserver()) {
      o->testMessage(g, n, media.toString());
      // Passes an integer from inside the media object back through an enum argument, so both
      // directions are tested at once: Flow's media comes back as "testEnded|g|n|3".
      o->testEnded(g, n, static_cast<TestEndedReason>(media.getPunchCount()));
    }
  }

 private:
  // Hands out a counted copy, so the callback runs without the mutex and the observer stays alive
  // even if unregisterClient drops it meanwhile. Holding the mutex during a callback would block a
  // nested or parallel call on the same object.
  std::shared_ptr<IDiagnosticsObserver> CurrentObserver() {
    std::lock_guard<std::mutex> lock(mutex_);
    return observer_;
  }
  std::mutex mutex_;
  std::shared_ptr<IDiagnosticsObserver> observer_;
};

class Server : public IDiagnosticsManagement {
 public:
  // Makes a new Diagnostics for each registration, even with an observer seen before. The server
  // keeps no list of them, so each one lives exactly as long as whoever received it holds on.
  std::shared_ptr<IDiagnostics> registerClient(
      std::shared_ptr<IDiagnosticsObserver> observer) override {
    ++served;
    return std::make_shared<Diagnostics>(std::move(observer));
  }
  static void Start(std::shared_ptr<Server> server) { RegisterServer(std::move(server)); }
  static void Stop() { UnregisterServer(); }
};

int Serve() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Threads inherit the mask of the thread that creates them. Without the block, a SIGTERM could
  // be delivered to one of the library's threads and kill the process by default action instead of
  // waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
  Server::Start(std::make_shared<Server>());
  std::printf("server %d: serving\n", getpid());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  Server::Stop();
  // The connections are closed; what their stubs held goes with them, if not at once then soon.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  // Leaves as soon as both counts are zero. After the deadline the counts are printed and judged
  // as they are, so leftovers become exit status 1.
  while ((liveDiagnostics > 0 || heldObservers > 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("server %d: served %ld calls; left diagnostics=%ld observers=%ld\n", getpid(),
              served.load(), liveDiagnostics.load(), heldObservers.load());
  return liveDiagnostics == 0 && heldObservers == 0 ? 0 : 1;
}

// --- clients ---------------------------------------------------------------------------------

// Records every callback as "method|group|name|details".
class Observer : public IDiagnosticsObserver {
 public:
  static std::atomic<long> live;
  Observer() { ++live; }
  ~Observer() override { --live; }

  void testStartResult(const std::string& g, const std::string& n, StartTestResult r) override {
    Add("testStartResult", g, n, std::to_string(r));
  }
  void testStarted(const std::string& g, const std::string& n) override {
    Add("testStarted", g, n, "");
  }
  void testMessage(const std::string& g, const std::string& n, const std::string& m) override {
    Add("testMessage", g, n, m);
  }
  void testValueChanged(const std::string& g, const std::string& n, const std::string& v,
                        const TestValue& value) override {
    Add("testValueChanged", g, n, v + "=" + value.toString());
  }
  void testStopped(const std::string& g, const std::string& n) override {
    Add("testStopped", g, n, "");
  }
  void testValueRequested(const std::string& g, const std::string& n, const std::string& v,
                          const TestValue& value) override {
    Add("testValueRequested", g, n, v + "=" + value.toString());
  }
  void testEnded(const std::string& g, const std::string& n, TestEndedReason r) override {
    Add("testEnded", g, n, std::to_string(r));
  }

  // The callbacks since the last Take.
  std::vector<std::string> Take() {
    // The swap hands over the events and empties the list under one lock, so a callback from
    // another thread lands either in this batch or in the next.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }
  // The last name testStopped brought for `group` (the soak threads' groups).
  std::string LastStopped(const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A group without a testStopped so far gets an empty entry, which equals none of the names the
    // callers compare with.
    return stopped_[group];
  }

 private:
  void Add(const char* method, const std::string& g, const std::string& n, const std::string& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept as one latest name per group instead of an event, so a long soak does not grow the
    // list. As a result testStopped does not show up in Take or Expect and has to be checked
    // through LastStopped.
    if (std::strcmp(method, "testStopped") == 0) {
      stopped_[g] = n;
      return;
    }
    events_.push_back(std::string(method) + "|" + g + "|" + n + "|" + d);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::map<std::string, std::string> stopped_;
};
std::atomic<long> Observer::live{0};

// Tries at least once, even with a zero limit, and looks at the deadline only between attempts, so
// it can overrun by the length of one attempt. Returns null when time is up.
std::shared_ptr<IDiagnosticsManagement> ConnectWithin(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (auto management = IDiagnosticsManagement::Connect()) return management;
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The observer must be the one registered with this IDiagnostics. Earlier events are thrown away
// first so that exactly one is left to read: "testMessage|stats|now|diagnostics=2 ..." is cut
// after its last '|' and parsed.
std::map<std::string, long> Stats(IDiagnostics& diagnostics, Observer& observer) {
  observer.Take();
  diagnostics.sendTestInput("stats", "now", "");
  std::vector<std::string> got = observer.Take();
  PEER_CHECK(got.size() == 1, "stats came as %zu callbacks", got.size());
  return ParseFigures(got[0].substr(got[0].rfind('|') + 1));
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += "\n    " + s;
  return out;
}

// Takes everything recorded so far and compares the whole list, so an extra, missing or reordered
// callback fails as well as a wrong argument.
void Expect(Observer& observer, const std::vector<std::string>& want, const char* call) {
  std::vector<std::string> got = observer.Take();
  PEER_CHECK(got == want, "%s called back:%s\n  expected:%s", call, Joined(got).c_str(),
             Joined(want).c_str());
}

int Flow() {
  Watchdog(60, "flow");
  std::shared_ptr<IDiagnosticsManagement> management = ConnectWithin(std::chrono::seconds(10));
  PEER_CHECK(management != nullptr, "no server within 10 s");

  auto observer = std::make_shared<Observer>();
  // Watches the observer without keeping it alive, so that its destruction can be checked further
  // down.
  std::weak_ptr<Observer> observerGone = observer;
  std::shared_ptr<IDiagnostics> diagnostics = management->registerClient(observer);
  PEER_CHECK(diagnostics != nullptr, "registerClient gave no IDiagnostics");

  // Every method with arguments that show truncation, reordering and sign or width slips.
  const std::string group("print\0head", 10);
  const std::string name(300, 'n');
  // 3 + 70000 bytes: longer than a 16-bit length can express, and starting with a high byte and a
  // zero byte. The explicit length 3 is needed because a plain C string would end at that zero.
  const std::string wide = std::string("\xff\x00\x01", 3) + std::string(70000, 'w');
  // The smallest int is written as a subtraction because 2147483648 itself does not fit an int
  // literal.
  diagnostics->startTest(group, name, true, TestValue(TESTVALUETYPE_STRING_TYPE, wide, -2147483647 - 1));
  Expect(*observer,
         {"testStartResult|" + group + "|" + name + "|0",
          "testValueChanged|" + group + "|" + name + "|parameter=" +
              TestValue(TESTVALUETYPE_STRING_TYPE, wide, -2147483647 - 1).toString()},
         "startTest");
  diagnostics->startTest("g", "n", false, TestValue());
  Expect(*observer, {"testStartResult|g|n|1", "testValueChanged|g|n|parameter=" + TestValue().toString()},
         "startTest(false)");
  diagnostics->stopTest("printhead", "nozzle-check");
  PEER_CHECK(observer->LastStopped("printhead") == "nozzle-check", "testStopped did not arrive");
  diagnostics->sendTestInput("g", "n", std::string("in\0put", 6));
  Expect(*observer, {"testStarted|g|n|", "testMessage|g|n|" + std::string("in\0put", 6)},
         "sendTestInput");
  const TestValue number(TESTVALUETYPE_INT_TYPE, std::nullopt, 2147483647);
  diagnostics->setTestValue("g", "n", "speed", number);
  Expect(*observer, {"testValueRequested|g|n|speed=" + number.toString()}, "setTestValue");
  const MediaId media("plain", "A4", true, false, -210, 297, 80, "white", 3, -1);
  diagnostics->setTestMedia("g", "n", media);
  Expect(*observer, {"testMessage|g|n|" + media.toString(), "testEnded|g|n|3"}, "setTestMedia");

  // Counting: a second registration with the same observer, then letting it go.
  std::shared_ptr<IDiagnostics> second = management->registerClient(observer);
  PEER_CHECK(second != nullptr && second != diagnostics, "second registerClient");
  // Both registrations name the same observer, yet each Diagnostics holds its own reference, hence
  // 2 and 2.
  auto figures = Stats(*diagnostics, *observer);
  PEER_CHECK(figures["diagnostics"] == 2 && figures["observers"] == 2, "after two registrations: diagnostics=%ld observers=%ld",
             figures["diagnostics"], figures["observers"]);
  second.reset();
  // There is no waiting here: the release of the second object has to be handled at the server
  // before this query is answered.
  figures = Stats(*diagnostics, *observer);
  PEER_CHECK(figures["diagnostics"] == 1 && figures["observers"] == 1,
             "dropping the second IDiagnostics left diagnostics=%ld observers=%ld",
             figures["diagnostics"], figures["observers"]);

  // Unregistering hands back the server's last reference to the observer: its stub goes, and
  // with it the observer, once this process holds it no more.
  observer.reset();
  // After the reset above, the registration is what still keeps the observer alive, so the pointer
  // to unregister with is fetched back through the weak one. It must be dropped again before the
  // expiry check.
  std::shared_ptr<IDiagnosticsObserver> asObserver = observerGone.lock();
  diagnostics->unregisterClient(asObserver);
  asObserver.reset();
  PEER_CHECK(observerGone.expired(), "the observer outlived the server's release of it");

  // A fresh observer and a second IDiagnostics: dropping the first destroys it at the server.
  auto watcher = std::make_shared<Observer>();
  std::shared_ptr<IDiagnostics> third = management->registerClient(watcher);
  PEER_CHECK(third != nullptr, "third registerClient");
  figures = Stats(*third, *watcher);
  // Two objects are alive, the first and the third, but the first has given up its observer, so
  // only the watcher counts.
  PEER_CHECK(figures["diagnostics"] == 2 && figures["observers"] == 1, "diagnostics=%ld observers=%ld",
             figures["diagnostics"], figures["observers"]);
  diagnostics.reset();
  figures = Stats(*third, *watcher);
  PEER_CHECK(figures["diagnostics"] == 1, "dropping the first IDiagnostics left diagnostics=%ld",
             figures["diagnostics"]);
  third.reset();
  management.reset();
  PEER_CHECK(Observer::live == 1, "observers alive: %ld", Observer::live.load());  // watcher
  watcher.reset();
  std::printf("flow %d: every method both ways, arguments intact, references released\n", getpid());
  return 0;
}

// Threads calling stopTest on one shared connection, each call answered by a testStopped
// callback inside it. A call that returns without its callback means the connection is gone:
// the thread that sees it first connects again.
int Soak(int threads, int seconds) {
  // The extra 30 s cover the first connect, which happens before the run's own clock starts, and a
  // reconnect begun close to the end.
  Watchdog(seconds + 30, "soak client");
  struct Session {
    std::shared_ptr<IDiagnosticsManagement> management;
    std::shared_ptr<Observer> observer;
    std::shared_ptr<IDiagnostics> diagnostics;
    // 0 means never connected, 1 the first connection, and anything higher a reconnect.
    long generation = 0;
  };
  std::mutex mutex;
  Session session;
  std::atomic<long> calls{0}, returned{0}, ok{0}, failed{0}, reconnects{0}, okAfterReconnect{0};
  std::atomic<long> maxMicros{0};
  std::atomic<bool> connectFailed{false};

  // The caller passes the generation it saw fail. If two threads fail on generation 3, the first
  // moves the session to 4 and the second finds 4 instead of 3 and returns. The mutex is held
  // throughout, so the other workers wait at their snapshot instead of calling on a dead
  // connection.
  auto connect = [&](long seenGeneration) {
    std::lock_guard<std::mutex> lock(mutex);
    if (session.generation != seenGeneration) return;  // another thread did it
    session.diagnostics.reset();
    session.management.reset();
    session.observer.reset();
    auto management = ConnectWithin(std::chrono::seconds(15));
    if (!management) {
      // Stops all workers at their next loop test and makes the run exit with 1.
      connectFailed = true;
      return;
    }
    auto observer = std::make_shared<Observer>();
    auto diagnostics = management->registerClient(observer);
    if (!diagnostics) return;  // lost again at once; the next failure retries
    // All four fields change together under the lock, so no worker pairs a new IDiagnostics with
    // an old observer.
    session = Session{management, observer, diagnostics, session.generation + 1};
    if (session.generation > 1) ++reconnects;
  };
  connect(0);
  if (!session.diagnostics) {
    std::fprintf(stderr, "soak client %d: no server\n", getpid());
    return 1;
  }

  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string group = "thread" + std::to_string(t);
      for (long seq = 0; Clock::now() < end && !connectFailed; ++seq) {
        std::shared_ptr<IDiagnostics> diagnostics;
        std::shared_ptr<Observer> observer;
        long generation;
        {
          // The copies keep this call's objects alive even if another thread replaces the session
          // while the call is running.
          std::lock_guard<std::mutex> lock(mutex);
          diagnostics = session.diagnostics;
          observer = session.observer;
          generation = session.generation;
        }
        // A reconnect that got no registration leaves the session empty with its generation
        // unchanged, so this retry passes the generation test in connect. No call was made, so
        // none is counted.
        if (!diagnostics) {
          connect(generation);
          continue;
        }
        const std::string name = std::to_string(seq);
        ++calls;
        const Clock::time_point start = Clock::now();
        try {
          diagnostics->stopTest(group, name);
        } catch (const std::exception&) {
          // a call cut off by the server's death may surface as an error; it returned
        }
        const long micros = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        ++returned;
        long seen = maxMicros.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with micros 900 and
        // seen 500, if another thread stores 1200 first, seen becomes 1200 and the loop ends.
        while (micros > seen && !maxMicros.compare_exchange_weak(seen, micros)) {
        }
        // Each thread has its own group and each call a new number, so a name left from an earlier
        // call cannot pass: after call 7, a stored "6" means the callback did not come.
        if (observer->LastStopped(group) == name) {
          ++ok;
          if (generation > 1) ++okAfterReconnect;
        } else {
          ++failed;
          // This thread's own references to the old connection go before the new one is made, as
          // connect does with the session's.
          diagnostics.reset();
          observer.reset();
          connect(generation);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    session = Session{};
  }
  std::printf("soak-client pid=%d calls=%ld returned=%ld ok=%ld failed=%ld maxms=%ld reconnects=%ld okAfterReconnect=%ld\n",
              getpid(), calls.load(), returned.load(), ok.load(), failed.load(),
              maxMicros.load() / 1000, reconnects.load(), okAfterReconnect.load());
  // Failed calls are reported but do not change the status, since a server restart during the run
  // causes some.
  return connectFailed ? 1 : 0;
}

// Connects and disconnects `count` times, one registration and one call each. The server's and
// this process's figures after the first tenth (warmed up) and at the end bound the growth.
int Cycle(long count) {
  // Allows 10 ms per cycle on top of a fixed minute: 5000 cycles get 110 s.
  Watchdog(static_cast<int>(60 + count / 100), "cycle");
  // The two output pointers are touched only when keep is true, so the plain cycles pass null.
  // Otherwise all references go at the end of the lambda, which is the disconnect being measured.
  auto once = [](bool keep, std::shared_ptr<IDiagnostics>* kept, std::shared_ptr<Observer>* seen) {
    auto management = ConnectWithin(std::chrono::seconds(10));
    PEER_CHECK(management != nullptr, "no server");
    auto observer = std::make_shared<Observer>();
    auto diagnostics = management->registerClient(observer);
    PEER_CHECK(diagnostics != nullptr, "registerClient");
    diagnostics->stopTest("cycle", "1");
    PEER_CHECK(observer->LastStopped("cycle") == "1", "no callback");
    if (keep) {
      *kept = diagnostics;
      *seen = observer;
    }
  };
  // Both samples are taken with one extra registration held open, so that connection's cost is in
  // the before and after figures alike and cancels out.
  auto figures = [&](std::map<std::string, long>& server, std::map<std::string, long>& own) {
    std::shared_ptr<IDiagnostics> diagnostics;
    std::shared_ptr<Observer> observer;
    once(true, &diagnostics, &observer);
    server = Stats(*diagnostics, *observer);
    own = {{"heap", HeapInUse()}, {"fds", OpenFds()}, {"threadfds", ThreadFds()}, {"rss", RssKib()},
           {"threads", ThreadCount()}};
  };
  // A count of 1000 gives 100 warm-up and 900 measured cycles; below 10 there is no warm-up.
  const long warm = count / 10;
  for (long i = 0; i < warm; ++i) once(false, nullptr, nullptr);
  std::map<std::string, long> serverBefore, ownBefore, serverAfter, ownAfter;
  figures(serverBefore, ownBefore);
  const Clock::time_point start = Clock::now();
  for (long i = warm; i < count; ++i) once(false, nullptr, nullptr);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  figures(serverAfter, ownAfter);

  std::printf("cycle %d: %ld cycles (%ld measured in %.1f s, %.0f/s)\n", getpid(), count,
              count - warm, secs, static_cast<double>(count - warm) / secs);
  using Figures = std::map<std::string, long>;
  // The maps are taken by non-const reference because operator[] may insert a missing key.
  auto show = [](const char* who, Figures& before, Figures& after) {
    std::printf("  %s: heap %ld -> %ld bytes (%+ld), fds %ld -> %ld (threads' own %ld -> %ld), "
                "rss %ld -> %ld KiB, threads %ld -> %ld\n",
                who, before["heap"], after["heap"], after["heap"] - before["heap"], before["fds"],
                after["fds"], before["threadfds"], after["threadfds"], before["rss"], after["rss"],
                before["threads"], after["threads"]);
  };
  show("server", serverBefore, serverAfter);
  show("client", ownBefore, ownAfter);
  std::printf("  server: live diagnostics %ld -> %ld\n", serverBefore["diagnostics"],
              serverAfter["diagnostics"]);
  // A leak of one small allocation per cycle (about 64 bytes) crosses the heap bound; one
  // descriptor per thousand cycles crosses the descriptor bound.
  const long heapBound = 64 * (count - warm);
  const long rssBoundKib = 16 * 1024;
  int bad = 0;
  // Limits growth only, so a figure that shrank passes. Each breach is printed and counted instead
  // of ending the run, so one run reports them all.
  auto bound = [&](const std::string& what, long before, long after, long limit) {
    if (after - before > limit) {
      std::printf("  FAIL: %s grew by %ld (bound %ld)\n", what.c_str(), after - before, limit);
      ++bad;
    }
  };
  // A runtime thread opens a wake descriptor the first time it waits, and an epoll set the first
  // time it sleeps on a socket, and keeps them while it lives: those grow by at most two per
  // thread alive at the end (a pool that grew to meet a burst, or threads that first waited after
  // the warm-up). The loop's own are made once.
  auto growth = [&](const std::string& who, Figures& before, Figures& after) {
    bound(who + " heap", before["heap"], after["heap"], heapBound);
    // Subtracting first separates the two kinds: 20 open with 8 of threads, then 27 with 14, is 12
    // to 13, a growth of 1 within the bound of 2.
    bound(who + " fds other than the threads' own", before["fds"] - before["threadfds"],
          after["fds"] - after["threadfds"], 2);
    bound(who + " threads' own fds", before["threadfds"], after["threadfds"],
          2 * after["threads"]);
  };
  growth("server", serverBefore, serverAfter);
  bound("server rss KiB", serverBefore["rss"], serverAfter["rss"], rssBoundKib);
  // Each sample is taken with one registration open, so any rise means objects left over from the
  // cycles between.
  bound("server live diagnostics", serverBefore["diagnostics"], serverAfter["diagnostics"], 0);
  growth("client", ownBefore, ownAfter);
  std::printf("  bounds: heap +%ld bytes, fds +2, threads' own fds +2 per thread, rss +%ld KiB: %s\n",
              heapBound, rssBoundKib, bad == 0 ? "held" : "BROKEN");
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Line buffering gets each finished line out even when stdout is a pipe, and before a watchdog
  // _exit could discard it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "serve") return Serve();
  if (mode == "flow") return Flow();
  if (mode == "soak" && argc == 4) return Soak(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "cycle" && argc == 3) return Cycle(std::atol(argv[2]));
  std::fprintf(stderr, "usage: %s serve | flow | soak THREADS SECONDS | cycle COUNT\n", argv[0]);
  return 2;
}
