/*
 * Runs the simulated tests of a catalog for many clients at once and tells the clients what
 * happens. A client registers through its connection's door and gets a Session; its calls go to
 * the Engine, which starts a test as a Run on a thread of its own, or to a Run that waits for an
 * answer. What a run reports goes through the engine into the lanes of the live sessions, so the
 * run does not wait for observers. The engine's lock comes before a run's lock, so a run calls the
 * engine only after giving up its own. An ended run leaves its thread to the engine, which joins
 * it at the next start or at shutdown.
 */
#include "engine.h"

#include <vorlu/brokers.h>
#include <vorlu/tostring.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace diagd {

namespace {

using Clock = std::chrono::steady_clock;
using Event = std::function<void(Vorlu::IDiagnosticsObserver&)>;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string ValueText(const Vorlu::TestValue& value) { return Vorlu::ToString(value); }

// An event, carrying about `bytes` of text, for any number of clients: one copy of its text for
// all of them.
std::shared_ptr<const Parcel> Pack(Event event, std::size_t bytes) {
  // The lanes count `bytes` against their limits, so it need only be near the real size: callers
  // here pass the length of the log line or of the captured strings.
  return std::make_shared<const Parcel>(std::move(event), bytes);
}

Vorlu::TestValue StringValue(std::string text) {
  return Vorlu::TestValue(Vorlu::TESTVALUETYPE_STRING_TYPE, std::move(text), std::nullopt);
}

}  // namespace

// One client's IDiagnostics.
class Session : public Vorlu::IDiagnostics {
 public:
  // `observer` only identifies the client's observer in unregisterClient: the lane's thread
  // alone holds it.
  Session(std::weak_ptr<Engine> owner, int id, int connection, std::shared_ptr<Lane> lane,
          std::weak_ptr<Vorlu::IDiagnosticsObserver> observer)
      : id_(id),
        connection_(connection),
        engine_(std::move(owner)),
        lane_(std::move(lane)),
        observer_(std::move(observer)) {}

  // The last reference may be one of the engine's temporary ones from LiveSessions. End takes the
  // engine's lock through Forget, so such a reference must not be dropped while that lock is held.
  ~Session() override { End("gone"); }

  int Id() const { return id_; }
  int Connection() const { return connection_; }
  void Deliver(std::shared_ptr<const Parcel> parcel) { lane_->Post(std::move(parcel)); }
  bool Drain(Clock::time_point until) { return lane_->Drain(until); }
  // The client let go of this session, or its connection ended; what happens first counts.
  void End(const std::string& why) {
    // Lets one caller through: when the connection ends first, the later destruction finds true
    // here and neither logs a second reason nor calls Forget again.
    if (ended_.exchange(true)) return;
    // An empty reason is not logged by the lane; Forget writes `why` instead.
    lane_->Close("");
    if (auto engine = engine_.lock()) engine->Forget(id_, why);
  }

  // IDiagnostics
  void unregisterClient(std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) override {
    // The test for an empty observer matters: once the lane's thread has let go, observer_.lock()
    // is empty too, and the two would compare equal.
    const bool known = observer && observer == observer_.lock();
    // This ends the events only. The session stays in the engine's list and its tests go on, but
    // whatever Deliver posts from now on is dropped.
    if (known) lane_->Close("");
    Log(std::string("unregisterClient") + (known ? "" : " (not this client's observer)"));
    // Its release waits for the client: not on the runtime's thread serving this call.
    if (auto engine = engine_.lock()) engine->delivery_.LetGo(connection_, std::move(observer));
  }
  void startTest(const std::string& testGroup, const std::string& testName, bool flag,
                 const Vorlu::TestValue& parameter) override {
    Log("startTest " + testGroup + "/" + testName + " flag=" + (flag ? "true" : "false") +
        " parameter=" + ValueText(parameter));
    // The outcome is not returned: Start queues testStartResult for the observer, and the call
    // comes back without waiting for the test to run.
    if (auto engine = engine_.lock()) engine->Start(*this, testGroup, testName, flag, parameter);
  }
  void stopTest(const std::string& testGroup, const std::string& testName) override {
    Log("stopTest " + testGroup + "/" + testName);
    // Whoever started the test, any client may stop it: the engine does not compare the caller
    // with the run's owner.
    if (auto engine = engine_.lock()) engine->Stop(*this, testGroup, testName);
  }
  void sendTestInput(const std::string& testGroup, const std::string& testName,
                     const std::string& input) override;
  void setTestValue(const std::string& testGroup, const std::string& testName,
                    const std::string& valueName, const Vorlu::TestValue& value) override;
  void setTestMedia(const std::string& testGroup, const std::string& testName,
                    const Vorlu::MediaId& media) override;

 private:
  void Log(const std::string& line) {
    if (auto engine = engine_.lock()) engine->Write("client " + std::to_string(id_) + ": " + line);
  }
  // The reference returned keeps the run alive after the engine's lock is given up, even if the
  // test ends before the answer is offered.
  std::shared_ptr<Run> Find(const std::string& group, const std::string& name) {
    auto engine = engine_.lock();
    return engine ? engine->Running(group, name) : nullptr;
  }

  const int id_;
  const int connection_;
  // Weak, so that a session still held by a client does not keep the engine alive; once the engine
  // is gone, the calls that need it do nothing.
  const std::weak_ptr<Engine> engine_;
  const std::shared_ptr<Lane> lane_;
  const std::weak_ptr<Vorlu::IDiagnosticsObserver> observer_;
  std::atomic<bool> ended_{false};
};

// The root object of one client connection: the runtime holds it for as long as the connection
// lasts, so its end is the connection's end.
class ConnectionDoor : public Vorlu::IDiagnosticsManagement {
 public:
  explicit ConnectionDoor(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {
    // If the engine is already gone the number stays 0, which is also what Engine::registerClient
    // passes for a client without a door.
    if (auto e = engine_.lock()) connection_ = e->NewConnection();
  }
  ~ConnectionDoor() override {
    // Ends the connection's sessions even where a reference to them is still held, so the tests
    // they started are asked to stop now.
    if (auto engine = engine_.lock()) engine->ConnectionEnded(connection_);
  }
  std::shared_ptr<Vorlu::IDiagnostics> registerClient(
      std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) override {
    auto engine = engine_.lock();
    return engine ? engine->Register(connection_, std::move(observer)) : nullptr;
  }

 private:
  const std::weak_ptr<Engine> engine_;
  int connection_ = 0;
};

namespace {

// Makes the library's own proxies and stubs, but gives each client connection a ConnectionDoor
// of its own in front of the engine.
class DoorBroker : public Vorlu::InterfaceBroker {
 public:
  explicit DoorBroker(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Vorlu::IStub> makeDiagnosticsManagementStub(
      void* object, int objectId, std::shared_ptr<Vorlu::ConnectionHandler> handler,
      std::shared_ptr<Vorlu::InterfaceBrokers> brokers,
      std::shared_ptr<Vorlu::IDiagnosticsManagement>) override {
    // The implementation object handed in is left aside; the stub gets a new door instead, so that
    // the door's lifetime follows the connection's.
    return InterfaceBroker::makeDiagnosticsManagementStub(
        object, objectId, std::move(handler), std::move(brokers),
        std::make_shared<ConnectionDoor>(engine_));
  }

 private:
  // Weak because Serve hands this broker over when it registers the engine; a shared reference
  // could keep the engine alive through its own broker.
  const std::weak_ptr<Engine> engine_;
};

}  // namespace

// One running test, on a thread of its own.
class Run : public std::enable_shared_from_this<Run> {
 public:
  // The time limit counts from here, not from testStarted. The run refers to the definition
  // without copying it, so the engine's catalog must keep it in place until the run has ended.
  Run(Engine& engine, const TestDefinition& test, int starter)
      : owner(starter), engine_(engine), test_(test) {
    if (test.timeLimit) deadline_ = Clock::now() + *test.timeLimit;
  }

  const TestDefinition& Test() const { return test_; }
  const int owner;     // the client that started it
  std::thread thread;  // set by the engine under its lock; handed back in Finished

  // Lets the thread go on to its first event, once the start result is out; with `go` false (the
  // start failed after all) the thread ends at once, and nobody joins it.
  void Open(bool go) {
    // Destroying a Run whose thread is still joinable would terminate the process, hence the
    // detach. The thread then returns from Body without touching the engine.
    if (!go) thread.detach();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_ = true;
      go_ = go;
    }
    changed_.notify_all();
  }

  void Body() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Before opening, the starter has stored this thread in `thread` and queued the start
      // result, so Finished finds a thread to hand over and testStarted cannot come ahead of
      // testStartResult.
      changed_.wait(lock, [this] { return opened_; });
      if (!go_) return;
    }
    Send("testStarted", [g = G(), n = N()](Vorlu::IDiagnosticsObserver& o) { o.testStarted(g, n); });
    for (const Step& step : test_.steps) {
      std::optional<Vorlu::TestEndedReason> reason = Do(step);
      // An End step, a wrong answer, a stop or the time limit gives a reason, and the remaining
      // steps are skipped.
      if (reason) return End(*reason);
    }
    End(Vorlu::TESTENDEDREASON_DONE);
  }

  // Stops the test at its next wait; `why`, when given, is told to the clients first.
  void RequestStop(const std::string& why = "") {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The first request's reason is kept: after a plain stopTest, the later loss of the starting
      // client adds no message.
      if (!stopRequested_) stopWhy_ = why;
      // Never cleared, so a stop that arrives while the run is sending is seen at its next wait.
      // After the last step no wait follows, and the test ends with its own reason.
      stopRequested_ = true;
    }
    changed_.notify_all();
  }

  // What the clients answer; empty when taken, else why not.
  std::string OfferInput(const std::string& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first answer counts: waiting_ stays Input until the step is over, and a filled input_
    // turns a second answer away.
    if (waiting_ != StepKind::Input || input_) return "not waiting for input";
    input_ = input;
    changed_.notify_all();
    return "";
  }
  std::string OfferValue(const std::string& name, const Vorlu::TestValue& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_ != StepKind::Request || value_ || name != waitingFor_) {
      return "not waiting for value " + name;
    }
    const bool wantInt = requestType_ == Vorlu::TESTVALUETYPE_INT_TYPE;
    // A value of the wrong kind is refused without ending the wait, so the client can send
    // another. Any requested type other than the integer one is treated as a string.
    if (wantInt ? !value.hasIntValue() : !value.hasStringValue()) {
      return std::string("value ") + name + " must be " + (wantInt ? "an integer" : "a string");
    }
    value_ = value;
    changed_.notify_all();
    return "";
  }
  std::string OfferMedia(const Vorlu::MediaId& media) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_ != StepKind::Media || media_) return "not waiting for media";
    media_ = media;
    changed_.notify_all();
    return "";
  }

 private:
  enum class Wake { Ready, Stopped, TimedOut };

  const std::string& G() const { return test_.group; }
  const std::string& N() const { return test_.name; }

  // Events are delivered after the run may have gone, so they carry copies of what they need.
  void Send(const std::string& what, const Event& event) {
    engine_.Broadcast("event " + test_.Key() + " " + what, event);
  }
  void Message(const std::string& text) {
    Send("testMessage " + Quoted(text),
         [g = G(), n = N(), text](Vorlu::IDiagnosticsObserver& o) { o.testMessage(g, n, text); });
  }
  void Value(const std::string& name, const Vorlu::TestValue& value) {
    Send("testValueChanged " + name + " " + ValueText(value),
         [g = G(), n = N(), name, value](Vorlu::IDiagnosticsObserver& o) {
           o.testValueChanged(g, n, name, value);
         });
  }

  // Waits until `ready()`, or until `until` when it is given; a stop or the time limit wins.
  template <typename Ready>
  Wake Wait(std::optional<Clock::time_point> until, Ready ready) {
    // `ready` is called with the lock held, so it may read the answers directly. Each wake, even a
    // spurious one, goes round the loop and checks everything again.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopRequested_) return Wake::Stopped;
      // Checked before the time limit: an answer already in counts even if the limit has passed by
      // the time this thread wakes.
      if (ready()) return Wake::Ready;
      const Clock::time_point now = Clock::now();
      if (deadline_ && now >= *deadline_) return Wake::TimedOut;
      if (until && now >= *until) return Wake::Ready;
      std::optional<Clock::time_point> wake = until;
      // Sleeps until the nearer of the two: in a pause of 500 ms with 200 ms left of the time
      // limit, it wakes after 200 and returns TimedOut.
      if (deadline_ && (!wake || *deadline_ < *wake)) wake = deadline_;
      if (wake) {
        changed_.wait_until(lock, *wake);
      } else {
        changed_.wait(lock);
      }
    }
  }
  Wake Pause(Millis pause) {
    // Nothing makes this ready early, so Ready means that the whole pause has passed.
    return Wait(Clock::now() + pause, [] { return false; });
  }
  // Prepares a wait for an answer of `kind`, clearing the previous answer.
  void Expect(StepKind kind, const std::string& name = "",
              Vorlu::TestValueType type = Vorlu::TESTVALUETYPE_INT_TYPE) {
    // The old answers go under the same lock that sets waiting_, so an answer to an earlier step
    // cannot satisfy this wait.
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = kind;
    waitingFor_ = name;
    requestType_ = type;
    input_.reset();
    value_.reset();
    media_.reset();
  }
  void StopExpecting() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Message is a kind no client answers, so the Offer methods refuse until the next Expect.
    waiting_ = StepKind::Message;
  }

  // Runs one step; the reason when it ends the test.
  std::optional<Vorlu::TestEndedReason> Do(const Step& step) {
    // `until` is reached at once, so this does not sleep; it keeps a test made of steps without
    // waits from running on after a stop.
    Wake wake = Wait(Clock::now(), [] { return false; });  // a stop or timeout between steps
    if (wake == Wake::Ready) wake = DoStep(step);
    StopExpecting();
    if (wake == Wake::Stopped) {
      std::string why;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the lock is free again before Message, which takes the engine's lock.
        // Shutdown and Forget call RequestStop with the engine's lock held, so the opposite order
        // here could deadlock.
        why = stopWhy_;
      }
      if (!why.empty()) Message(why);
      Send("testStopped", [g = G(), n = N()](Vorlu::IDiagnosticsObserver& o) { o.testStopped(g, n); });
      // A stopped test counts as failed: clients hear the reason, if there is one, then
      // testStopped, then testEnded from Body.
      return Vorlu::TESTENDEDREASON_FAILED;
    }
    if (wake == Wake::TimedOut) {
      // timeLimit has a value here: TimedOut needs deadline_, which is set only from it.
      Message("time limit of " + std::to_string(test_.timeLimit->count()) + " ms reached");
      return Vorlu::TESTENDEDREASON_TIMEOUT;
    }
    // A wrong answer comes before an end reason; with neither, the empty result lets Body go on to
    // the next step.
    return failed_ ? std::optional<Vorlu::TestEndedReason>(Vorlu::TESTENDEDREASON_FAILED)
                   : ended_;
  }

  Wake DoStep(const Step& step) {
    switch (step.kind) {
      case StepKind::Message:
        Message(step.text);
        return Wake::Ready;
      case StepKind::Value:
        Value(step.text, step.value);
        return Wake::Ready;
      case StepKind::Progress:
        // The last stride is cut to `to`: from 0 to 100 by 30 sends 0, 30, 60, 90, 100. If `from`
        // is not below `to`, one value is sent. No pause follows the last value, and `step` must
        // be above zero for the loop to get there.
        for (int at = step.from;; at = std::min(step.to, at + step.step)) {
          Value("progress", Vorlu::TestValue(Vorlu::TESTVALUETYPE_INT_TYPE, std::nullopt, at));
          if (at >= step.to) return Wake::Ready;
          Wake wake = Pause(step.pause);
          if (wake != Wake::Ready) return wake;
        }
      case StepKind::Pause:
        return Pause(step.pause);
      case StepKind::End:
        ended_ = step.reason;
        return Wake::Ready;
      case StepKind::Input: {
        // Must come before the announcement: a client may answer as soon as it hears it, and
        // OfferInput refuses while no input is expected.
        Expect(StepKind::Input);
        Value(kAwaitingInput, StringValue(step.text));
        Wake wake = Wait(std::nullopt, [this] { return input_.has_value(); });
        if (wake != Wake::Ready) return wake;
        // Read without the lock: OfferInput does not write input_ again once it is filled, and
        // only this thread clears it, in the next Expect.
        const std::string input = *input_;
        Message("input " + Quoted(input));
        // The comparison is exact, so "Yes" does not match "yes". A wrong answer is not asked for
        // again; it fails the test.
        if (!step.accept.empty() &&
            std::find(step.accept.begin(), step.accept.end(), input) == step.accept.end()) {
          Message("input " + Quoted(input) + " is not an accepted answer");
          failed_ = true;
        }
        return Wake::Ready;
      }
      case StepKind::Request: {
        // The type of the catalog's value decides which answers OfferValue takes; the value itself
        // goes out as the hint.
        Expect(StepKind::Request, step.text, step.value.getType());
        const std::string name = step.text;
        const Vorlu::TestValue hint = step.value;
        Send("testValueRequested " + name + " " + ValueText(hint),
             [g = G(), n = N(), name, hint](Vorlu::IDiagnosticsObserver& o) {
               o.testValueRequested(g, n, name, hint);
             });
        Wake wake = Wait(std::nullopt, [this] { return value_.has_value(); });
        if (wake != Wake::Ready) return wake;
        const Vorlu::TestValue answer = *value_;
        // All clients hear the answer, even one that then turns out not to be the expected value.
        Value(name, answer);
        if (step.expect && !Matches(answer, *step.expect)) {
          Message(name + " is not the expected value");
          failed_ = true;
        }
        return Wake::Ready;
      }
      case StepKind::Media: {
        Expect(StepKind::Media);
        Value(kAwaitingMedia, StringValue(step.text));
        Wake wake = Wait(std::nullopt, [this] { return media_.has_value(); });
        if (wake != Wake::Ready) return wake;
        const Vorlu::MediaId media = *media_;
        Message("media " + media.getName() + " (" + media.getType() + ", " +
                std::to_string(media.getWidth()) + " x " + std::to_string(media.getLength()) +
                ", " + std::to_string(media.getWeight()) + ")");
        // Only the name is compared; the type and the measures are reported but not checked.
        if (!step.mediaName.empty() && media.getName() != step.mediaName) {
          Message("media " + media.getName() + " is not the required " + step.mediaName);
          failed_ = true;
        }
        return Wake::Ready;
      }
    }
    return Wake::Ready;
  }

  static bool Matches(const Vorlu::TestValue& answer, const Vorlu::TestValue& expected) {
    // The expected value decides the kind: an expected integer 5 is not matched by the string "5".
    if (expected.hasIntValue()) {
      return answer.hasIntValue() && answer.getIntValue() == expected.getIntValue();
    }
    return answer.hasStringValue() && answer.getStringValue() == expected.getStringValue();
  }

  void End(Vorlu::TestEndedReason reason) {
    // The shared reference keeps the run alive while the engine drops its own from running_.
    engine_.Finished(shared_from_this(),
                     "event " + test_.Key() + " testEnded " + Vorlu::ToString(reason),
                     [g = G(), n = N(), reason](Vorlu::IDiagnosticsObserver& o) {
                       o.testEnded(g, n, reason);
                     });
  }

  Engine& engine_;  // outlives every run: its Shutdown waits for them
  const TestDefinition& test_;
  std::optional<Clock::time_point> deadline_;
  // This and failed_ are used by the run's thread alone, hence outside mutex_.
  std::optional<Vorlu::TestEndedReason> ended_;
  bool failed_ = false;

  std::mutex mutex_;  // guards what the clients' calls touch, below
  std::condition_variable changed_;
  bool opened_ = false, go_ = false;  // see Open
  bool stopRequested_ = false;
  std::string stopWhy_;
  StepKind waiting_ = StepKind::Message;  // Input, Request or Media while waiting for one
  std::string waitingFor_;
  Vorlu::TestValueType requestType_ = Vorlu::TESTVALUETYPE_INT_TYPE;
  std::optional<std::string> input_;
  std::optional<Vorlu::TestValue> value_;
  std::optional<Vorlu::MediaId> media_;
};

void Session::sendTestInput(const std::string& testGroup, const std::string& testName,
                            const std::string& input) {
  std::shared_ptr<Run> run = Find(testGroup, testName);
  const std::string refused = run ? run->OfferInput(input) : "not running";
  // A refusal is only logged, and the client's call returns normally. The line is written after
  // the offer because it carries the outcome, so the run's next event may appear in the log before
  // it.
  Log("sendTestInput " + testGroup + "/" + testName + " " + Quoted(input) +
      (refused.empty() ? "" : " ignored: " + refused));
}

void Session::setTestValue(const std::string& testGroup, const std::string& testName,
                           const std::string& valueName, const Vorlu::TestValue& value) {
  std::shared_ptr<Run> run = Find(testGroup, testName);
  const std::string refused = run ? run->OfferValue(valueName, value) : "not running";
  Log("setTestValue " + testGroup + "/" + testName + " " + valueName + " " + ValueText(value) +
      (refused.empty() ? "" : " ignored: " + refused));
}

void Session::setTestMedia(const std::string& testGroup, const std::string& testName,
                           const Vorlu::MediaId& media) {
  std::shared_ptr<Run> run = Find(testGroup, testName);
  const std::string refused = run ? run->OfferMedia(media) : "not running";
  Log("setTestMedia " + testGroup + "/" + testName + " " + Vorlu::ToString(media) +
      (refused.empty() ? "" : " ignored: " + refused));
}

// --- Engine ---

std::shared_ptr<Engine> Engine::Make(Catalog catalog, Log log, Delivery::Limits limits) {
  // Serve and Register use shared_from_this and weak_from_this, so the engine must be held by a
  // shared_ptr from the start.
  return std::shared_ptr<Engine>(new Engine(std::move(catalog), std::move(log), limits));
}

Engine::Engine(Catalog catalog, Log log, Delivery::Limits limits)
    : catalog_(std::move(catalog)), log_(std::move(log)), delivery_(limits) {}

Engine::~Engine() { Shutdown(); }

std::shared_ptr<Vorlu::IDiagnostics> Engine::registerClient(
    std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) {
  return Register(0, std::move(observer));
}

std::shared_ptr<Vorlu::IDiagnostics> Engine::Register(
    int connection, std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the outcome is known, so a refused registration uses up a number too.
    id = nextClient_++;
  }
  const std::string client = "client " + std::to_string(id);
  const std::string on = connection ? " on connection " + std::to_string(connection) : "";
  // Taken before the move: after Open the lane's thread holds the observer, and the session
  // recognises it through this weak reference.
  std::weak_ptr<Vorlu::IDiagnosticsObserver> weakObserver = observer;
  std::string why;
  std::shared_ptr<Lane> lane = delivery_.Open(
      connection, std::move(observer),
      [weak = weak_from_this(), client](const std::string& line) {
        // A lane's thread may outlast the engine, so its log holds the engine weakly and falls
        // silent once it is gone.
        if (auto engine = weak.lock()) engine->Write(client + ": " + line);
      },
      &why);
  if (!lane) {
    Write(client + ": registerClient" + on + " refused: " + why);
    // The client's call fails with this text (an empty reference cannot be sent).
    throw std::runtime_error("registration refused: " + why);
  }
  Write(client + ": registerClient" + on + (weakObserver.expired() ? " without observer" : ""));
  auto session = std::make_shared<Session>(weak_from_this(), id, connection, std::move(lane),
                                           weakObserver);
  std::lock_guard<std::mutex> lock(mutex_);
  // The list does not keep sessions alive; the reference returned to the client does.
  sessions_.push_back(session);
  return session;
}

int Engine::NewConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextConnection_++;
}

void Engine::ConnectionEnded(int connection) {
  Write("connection " + std::to_string(connection) + ": ended");
  std::vector<std::shared_ptr<Session>> sessions;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions = LiveSessions();
  }
  for (const auto& session : sessions) {
    // End takes the engine's lock through Forget, which is why this loop works on a list copied
    // beforehand.
    if (session->Connection() == connection) session->End("gone (its connection ended)");
  }
}

void Engine::Serve() {
  auto brokers = std::make_shared<Vorlu::InterfaceBrokers>();
  brokers->broker = std::make_unique<DoorBroker>(weak_from_this());
  RegisterServerUsingBrokers(shared_from_this(), std::move(brokers));
}

void Engine::Withdraw() { UnregisterServer(); }

void Engine::Shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Set under the lock: a later Start is refused, and an earlier one already has its run in
  // running_ to be stopped below.
  shutDown_ = true;
  for (auto& entry : running_) entry.second->RequestStop();
  // Waiting gives up the lock, which the runs need in Finished to leave running_.
  changed_.wait(lock, [this] { return running_.empty(); });
  JoinFinished(lock);
}

bool Engine::Drain(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions = LiveSessions();
  }
  bool drained = true;
  // All sessions share one deadline. Drain stands to the left of && so that it is still called for
  // the others after one has failed.
  for (const auto& session : sessions) drained = session->Drain(until) && drained;
  return drained;
}

void Engine::Start(Session& caller, const std::string& group, const std::string& name, bool flag,
                   const Vorlu::TestValue& parameter) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Comes first because it gives up the lock for a while; what is checked below then holds until
  // the run is entered.
  JoinFinished(lock);
  const TestDefinition* test = catalog_.Find(group, name);
  Vorlu::StartTestResult result = Vorlu::STARTTESTRESULT_PRECONDITION_FAILED;
  std::string why;
  if (!test) {
    result = Vorlu::STARTTESTRESULT_TEST_NOT_IMPLEMENTED;
    why = "no test " + group + "/" + name + " in the catalog";
  } else if (shutDown_) {
    why = "the server is shutting down";
  } else if (running_.count(test->Key())) {
    why = test->Key() + " is already running";
  } else if (test->preconditions.flag && !flag) {
    why = test->Key() + " needs the flag set";
  } else if (const auto& type = test->preconditions.parameter;
             type && (parameter.getType() != *type ||
                      !(*type == Vorlu::TESTVALUETYPE_INT_TYPE ? parameter.hasIntValue()
                                                               : parameter.hasStringValue()))) {
    why = test->Key() + " needs " +
          (*type == Vorlu::TESTVALUETYPE_INT_TYPE ? "an integer" : "a string") + " parameter";
  } else {
    for (const std::string& other : test->preconditions.notRunning) {
      // The loop does not stop at the first hit: if several of these tests run, `why` names the
      // last one in the list.
      if (running_.count(other)) why = test->Key() + " cannot run while " + other + " runs";
    }
    if (why.empty()) result = Vorlu::STARTTESTRESULT_OK;
  }
  // The run's thread starts before the result is told, so that a thread that cannot be had fails
  // the start; it waits to be let go until the start result is out. Should anything below throw,
  // it ends at once, never having said a word.
  std::shared_ptr<Run> run;
  if (result == Vorlu::STARTTESTRESULT_OK) {
    run = std::make_shared<Run>(*this, *test, caller.Id());
    try {
      // The thread's own copy of `run` keeps the Run alive through Body, even if the start fails
      // afterwards.
      run->thread = std::thread([run] { run->Body(); });
    } catch (const std::system_error&) {
      run.reset();
      result = Vorlu::STARTTESTRESULT_PRECONDITION_FAILED;
      why = "no thread could be started for " + test->Key();
    }
  }
  // Declared after `lock` and `run`, so destroyed before them: Open is called with the engine's
  // lock held and the run still there. The run's first Broadcast needs that lock and so waits
  // until Start is done.
  struct Gate {
    Run* run;
    bool go;
    ~Gate() {
      if (run) run->Open(go);
    }
  } gate{run.get(), false};

  // The explanation is queued ahead of testStartResult, and both go to the caller alone.
  if (!why.empty()) {
    caller.Deliver(Pack([group, name, why](Vorlu::IDiagnosticsObserver& o) {
      o.testMessage(group, name, why);
    }, group.size() + name.size() + why.size()));
  }
  caller.Deliver(Pack([group, name, result](Vorlu::IDiagnosticsObserver& o) {
    o.testStartResult(group, name, result);
  }, group.size() + name.size()));
  Write("event " + group + "/" + name + " testStartResult " + Vorlu::ToString(result) +
        " to client " + std::to_string(caller.Id()) + (why.empty() ? "" : ": " + why));
  if (!run) return;
  running_[test->Key()] = run;
  // Set last, so that an exception anywhere above leaves it false.
  gate.go = true;
}

void Engine::Stop(Session& caller, const std::string& group, const std::string& name) {
  std::shared_ptr<Run> run = Running(group, name);
  if (run) {
    run->RequestStop();
    return;
  }
  caller.Deliver(Pack([group, name](Vorlu::IDiagnosticsObserver& o) {
    o.testMessage(group, name, "not running");
  }, group.size() + name.size()));
  Write("event " + group + "/" + name + " testMessage \"not running\" to client " +
        std::to_string(caller.Id()));
}

std::shared_ptr<Run> Engine::Running(const std::string& group, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = running_.find(group + "/" + name);
  return found == running_.end() ? nullptr : found->second;
}

void Engine::Forget(int client, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  Write("client " + std::to_string(client) + ": " + why);
  for (auto& entry : running_) {
    if (entry.second->owner == client) {
      entry.second->RequestStop("stopped: client " + std::to_string(client) +
                                ", which started it, is gone");
    }
  }
  // A session being destroyed has already expired here, so its entry goes now. One ended by its
  // connection may still be referenced; its entry then stays until a later Forget.
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [](const std::weak_ptr<Session>& s) { return s.expired(); }),
                  sessions_.end());
}

void Engine::Broadcast(const std::string& line, const Event& event) {
  Write(line);
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions = LiveSessions();
  }
  const auto parcel = Pack(event, line.size());
  // Posted without the lock; a run's events still keep their order, because its one thread sends
  // them one after another.
  for (const auto& session : sessions) session->Deliver(parcel);
  // A session released here ends on this thread, outside the lock.
}

void Engine::Finished(const std::shared_ptr<Run>& run, const std::string& line,
                      const Event& ended) {
  Write(line);
  std::vector<std::shared_ptr<Session>> sessions;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  // Leaving the running tests and posting testEnded under one lock: a client that sees the end
  // can start the test again at once, and no new run's events overtake this end.
  auto found = running_.find(run->Test().Key());
  if (found != running_.end() && found->second == run) running_.erase(found);
  // A thread cannot join itself, so it is left for JoinFinished in the next Start or in Shutdown.
  finished_.push_back(std::move(run->thread));
  sessions = LiveSessions();
  const auto parcel = Pack(ended, line.size());
  for (const auto& session : sessions) session->Deliver(parcel);
  changed_.notify_all();
}

// Called with mutex_ held. The caller must release the result only after unlocking: a reference
// may be the last one, and ~Session takes mutex_ again through Forget.
std::vector<std::shared_ptr<Session>> Engine::LiveSessions() {
  std::vector<std::shared_ptr<Session>> sessions;
  for (const auto& weak : sessions_) {
    if (auto session = weak.lock()) sessions.push_back(std::move(session));
  }
  return sessions;
}

void Engine::JoinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> threads;
  threads.swap(finished_);
  // An ending run may still release a session, whose Forget needs the lock; joining with it held
  // could deadlock. The swap above leaves each thread to one caller.
  lock.unlock();
  for (std::thread& thread : threads) thread.join();
  lock.lock();
}

void Engine::Write(const std::string& line) {
  if (!log_) return;
  // May be taken with mutex_ already held, as in Start and Forget, so log_ must not call back into
  // the engine.
  std::lock_guard<std::mutex> lock(logMutex_);
  log_(line);
}

}  // namespace diagd
