// A client of the diagnostics server for the process tests. Misbehaving on one connection:
//   register N  registers N observers and keeps every session;
//   stall N     N times: registers an observer that never returns from a call, starts T/Pass,
//               waits until the server's call of the start result is stuck in the observer and
//               lets go of the session;
//   unkept N    takes all its connection's registrations, then from N threads at once asks for
//               one more and unregisters another observer than its session's, each time with a
//               new observer whose stub never answers (so no release of it is answered).
//   flood MB    registers an observer that never returns from a call, then calls stopTest with
//               a group and a name of MB/2 MiB each, in a loop, each of which the server
//               answers with an event for that observer; prints "calls N" every 10 calls.
//   floods N    registers N such observers, has the server call each with a short event (where
//               it stays), then calls stopTest on each session in turn with a group and a name
//               of 512 KiB each; prints "rounds R" every 5 rounds (a call on every session).
// Prints "accepted A refused R" ("... returned C" for unkept: the calls that came back) and then
// waits to be killed. Behaving:
//   calls N     connects, registers and makes N calls, timing each; prints "slowest MS ms".
//   starts N    connects, registers and prints "registered"; then at each of N SIGUSR1s starts
//               T/Pass and prints each event it hears ("testStartResult R", "testMessage TEXT",
//               "testEnded R", one a line) until the start failed or the test ended.
#include <vorlu/brokers.h>
#include <vorlu/tostring.h>
#include <vorlu/vorlu.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

namespace Vorlu = zelk::iface::Vorlu;

std::mutex mutex;
std::condition_variable changed;
int stuckCalls = 0;  // observer calls that went in and never came out

class Observer : public Vorlu::IDiagnosticsObserver {
 public:
  explicit Observer(bool stuck) : stuck_(stuck) {}
  void testStartResult(const std::string&, const std::string&, Vorlu::StartTestResult) override {
    Block();
  }
  void testStarted(const std::string&, const std::string&) override { Block(); }
  void testMessage(const std::string&, const std::string&, const std::string&) override {
    Block();
  }
  void testValueChanged(const std::string&, const std::string&, const std::string&,
                        const Vorlu::TestValue&) override {
    Block();
  }
  void testStopped(const std::string&, const std::string&) override { Block(); }
  void testValueRequested(const std::string&, const std::string&, const std::string&,
                          const Vorlu::TestValue&) override {
    Block();
  }
  void testEnded(const std::string&, const std::string&, Vorlu::TestEndedReason) override {
    Block();
  }

 private:
  void Block() {
    if (!stuck_) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++stuckCalls;
    }
    changed.notify_all();
    for (;;) ::pause();
  }
  const bool stuck_;
};

// The stubs of the observers made once `deaf` is set take every call and never return from it.
std::atomic<bool> deaf{false};

class DeafStub : public zelk::proglibs::narvo::IStub {
 public:
  explicit DeafStub(std::shared_ptr<IStub> served) : served_(std::move(served)) {}
  int GetObjectId() override { return served_->GetObjectId(); }
  void* GetObjectPointer() override { return served_->GetObjectPointer(); }
  std::shared_ptr<zelk::proglibs::narvo::ByteStream> Receive(
      std::shared_ptr<zelk::proglibs::narvo::ByteStream>,
      std::shared_ptr<zelk::proglibs::narvo::ConnectionHandler>) override {
    for (;;) ::pause();
  }
  void IncreaseReferenceCount() override { served_->IncreaseReferenceCount(); }
  int DecreaseReferenceCount(int count) override {
    return served_->DecreaseReferenceCount(count);
  }
  bool Accepts(std::int32_t value) override { return served_->Accepts(value); }

 private:
  const std::shared_ptr<IStub> served_;
};

class DeafBroker : public Vorlu::InterfaceBroker {
 public:
  std::shared_ptr<zelk::proglibs::narvo::IStub> makeDiagnosticsObserverStub(
      void* object, int objectId, std::shared_ptr<Vorlu::ConnectionHandler> handler,
      std::shared_ptr<Vorlu::InterfaceBrokers> brokers,
      std::shared_ptr<Vorlu::IDiagnosticsObserver> instance) override {
    auto stub = InterfaceBroker::makeDiagnosticsObserverStub(
        object, objectId, std::move(handler), std::move(brokers), std::move(instance));
    if (!deaf) return stub;
    return std::make_shared<DeafStub>(std::move(stub));
  }
};

// Connects, registers and makes `count` calls; prints the slowest of them all.
int TimedCalls(int count) {
  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{};
  auto timed = [&slowest](auto call) {
    const auto start = Clock::now();
    auto result = call();
    slowest = std::max(slowest, Clock::now() - start);
    return result;
  };
  auto management = timed([] { return Vorlu::IDiagnosticsManagement::Connect(); });
  if (!management) return 5;
  auto observer = std::make_shared<Observer>(false);
  auto session = timed([&] { return management->registerClient(observer); });
  if (!session) return 5;
  for (int i = 0; i < count; ++i) {
    timed([&] {
      session->stopTest("T", "NotRunning");
      return 0;
    });
  }
  timed([&] {
    session->unregisterClient(observer);
    return 0;
  });
  std::printf("slowest %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  return 0;
}

// Prints the events of a start: its result, its messages, its end.
class Teller : public Vorlu::IDiagnosticsObserver {
 public:
  void testStartResult(const std::string&, const std::string&,
                       Vorlu::StartTestResult result) override {
    Say("testStartResult " + Vorlu::ToString(result), result != Vorlu::STARTTESTRESULT_OK);
  }
  void testStarted(const std::string&, const std::string&) override {}
  void testMessage(const std::string&, const std::string&, const std::string& text) override {
    Say("testMessage " + text, false);
  }
  void testValueChanged(const std::string&, const std::string&, const std::string&,
                        const Vorlu::TestValue&) override {}
  void testStopped(const std::string&, const std::string&) override {}
  void testValueRequested(const std::string&, const std::string&, const std::string&,
                          const Vorlu::TestValue&) override {}
  void testEnded(const std::string&, const std::string&, Vorlu::TestEndedReason reason) override {
    Say("testEnded " + Vorlu::ToString(reason), true);
  }
  // Waits until a start failed or its test ended.
  void AwaitEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return ended_; });
    ended_ = false;
  }

 private:
  void Say(const std::string& line, bool last) {
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (last) ended_ = true;
    changed.notify_all();
  }
  bool ended_ = false;
};

int Starts(int count) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // before any thread starts, so all inherit it
  auto management = Vorlu::IDiagnosticsManagement::Connect();
  if (!management) return 5;
  auto teller = std::make_shared<Teller>();
  auto session = management->registerClient(teller);
  if (!session) return 5;
  std::printf("registered\n");
  std::fflush(stdout);
  for (int i = 0; i < count; ++i) {
    int signal = 0;
    sigwait(&usr1, &signal);
    session->startTest("T", "Pass", false, Vorlu::TestValue());
    teller->AwaitEnd();
  }
  session->unregisterClient(teller);
  return 0;
}

// Calls stopTest on each session in turn, with a group and a name of `half` bytes each, until
// killed; prints "UNITs N" every `every` rounds (a call on every session), and "UNIT N failed:
// WHY" when a call fails, then waits to be killed.
[[noreturn]] void FloodSessions(const std::vector<std::shared_ptr<Vorlu::IDiagnostics>>& sessions,
                                std::size_t half, const char* unit, int every) {
  const std::string text(half, 'x');
  for (int round = 1;; ++round) {
    for (const auto& session : sessions) {
      try {
        session->stopTest(text, text);
      } catch (const std::exception& e) {
        std::printf("%s %d failed: %s\n", unit, round, e.what());
        std::fflush(stdout);
        for (;;) ::pause();
      }
    }
    if (round % every == 0) {
      std::printf("%ss %d\n", unit, round);
      std::fflush(stdout);
    }
  }
}

int Flood(int megabytes) {
  auto management = Vorlu::IDiagnosticsManagement::Connect();
  if (!management) return 5;
  auto session = management->registerClient(std::make_shared<Observer>(true));
  if (!session) return 5;
  FloodSessions({session}, static_cast<std::size_t>(megabytes) << 19, "call", 10);
}

int Floods(int observers) {
  auto management = Vorlu::IDiagnosticsManagement::Connect();
  if (!management) {
    std::fprintf(stderr, "no server\n");
    return 5;
  }
  std::vector<std::shared_ptr<Vorlu::IDiagnostics>> sessions;
  for (int i = 0; i < observers; ++i) {
    sessions.push_back(management->registerClient(std::make_shared<Observer>(true)));
    if (!sessions.back()) {
      std::fprintf(stderr, "registration %d: no session\n", i + 1);
      return 5;
    }
    sessions.back()->stopTest("T", "first");  // the observer's call that never returns
  }
  FloodSessions(sessions, std::size_t{1} << 19, "round", 5);
}

int Unkept(int threads) {
  auto brokers = std::make_shared<Vorlu::InterfaceBrokers>();
  brokers->broker = std::make_unique<DeafBroker>();
  auto management = Vorlu::IDiagnosticsManagement::ConnectUsingBrokers(std::move(brokers));
  if (!management) return 5;
  std::vector<std::shared_ptr<Vorlu::IDiagnostics>> kept;
  for (;;) {
    try {
      kept.push_back(management->registerClient(std::make_shared<Observer>(false)));
    } catch (const std::exception&) {
      break;
    }
    if (!kept.back()) return 5;
  }
  deaf = true;
  std::atomic<int> refused{0}, returned{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; ++i) {
    callers.emplace_back([&] {
      try {
        management->registerClient(std::make_shared<Observer>(false));
      } catch (const std::exception&) {
        ++refused;
      }
      kept.front()->unregisterClient(std::make_shared<Observer>(false));
      ++returned;
    });
  }
  for (std::thread& caller : callers) caller.join();
  std::printf("accepted %zu refused %d returned %d\n", kept.size(), refused.load(),
              returned.load());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string mode = argv[1];
  const int count = std::atoi(argv[2]);
  if (mode == "calls") return TimedCalls(count);
  if (mode == "unkept") return Unkept(count);
  if (mode == "starts") return Starts(count);
  if (mode == "flood") return Flood(count);
  if (mode == "floods") return Floods(count);
  auto management = Vorlu::IDiagnosticsManagement::Connect();
  if (!management) return 5;
  std::vector<std::shared_ptr<Vorlu::IDiagnostics>> kept;
  int accepted = 0, refused = 0;
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<Vorlu::IDiagnostics> session;
    try {
      session = management->registerClient(std::make_shared<Observer>(mode == "stall"));
    } catch (const std::exception&) {
      ++refused;
      continue;
    }
    if (!session) return 5;
    ++accepted;
    if (mode == "stall") {
      session->startTest("T", "Pass", false, Vorlu::TestValue());
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return stuckCalls == accepted; })) {
        return 1;
      }
    } else {
      kept.push_back(std::move(session));
    }
  }
  std::printf("accepted %d refused %d\n", accepted, refused);
  std::fflush(stdout);
  for (;;) ::pause();
}
