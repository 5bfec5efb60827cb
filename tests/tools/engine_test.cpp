// The simulation engine called directly, with local observers standing in for the clients.
#include "engine.h"
#include "observer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace diagd;
using toolstest::RecordingObserver;

// Short steps: every test here ends within milliseconds unless it waits for an answer.
constexpr const char* kTests = R"({"tests": [
  {"group": "G", "name": "Pass", "steps": [{"message": "hi"}, {"value": "v", "int": 7}]},
  {"group": "G", "name": "Fail", "steps": [{"message": "bad"}, {"end": "FAILED"},
                                           {"message": "never"}]},
  {"group": "G", "name": "Restart", "steps": [{"end": "RESTART_TEST"}]},
  {"group": "G", "name": "Slow", "time_limit_ms": 30, "steps": [{"pause_ms": 60000}]},
  {"group": "G", "name": "Progress", "steps": [
     {"progress": {"from": 0, "to": 100, "step": 40, "pause_ms": 1}}]},
  {"group": "G", "name": "Many", "steps": [
     {"progress": {"from": 0, "to": 100, "step": 1, "pause_ms": 0}}]},
  {"group": "G", "name": "Input", "steps": [{"input": "say ok", "accept": ["ok"]}]},
  {"group": "G", "name": "Request", "steps": [{"request": "n", "int": 1, "expect": 3}]},
  {"group": "G", "name": "Media", "steps": [{"media": "load", "name": "A4"}]},
  {"group": "G", "name": "Wait", "steps": [{"pause_ms": 60000}]},
  {"group": "G", "name": "Flagged", "preconditions": {"flag": true}, "steps": []},
  {"group": "G", "name": "WithInt", "preconditions": {"parameter": "int"}, "steps": []},
  {"group": "G", "name": "NotWithWait", "preconditions": {"not_running": ["G/Wait"]},
   "steps": []}
]})";

// The arguments are type, string and integer. The string stays empty here and the integer in Str
// below, so each value carries only what its type announces.
Vorlu::TestValue Int(int v) { return Vorlu::TestValue(Vorlu::TESTVALUETYPE_INT_TYPE, std::nullopt, v); }
Vorlu::TestValue Str(const std::string& s) {
  return Vorlu::TestValue(Vorlu::TESTVALUETYPE_STRING_TYPE, s, std::nullopt);
}

// GoogleTest builds a new fixture for every test, so each one starts with its own engine and an
// empty log, and its first client is number 1 in the log lines.
class EngineTest : public ::testing::Test {
 protected:
  // The two references are independent. Dropping diagnostics ends the session, while observer
  // keeps the recorded lines readable afterwards. Tests that watch an observer being destroyed
  // have to drop both.
  struct Client {
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<Vorlu::IDiagnostics> diagnostics;
  };

  // The order of these calls fixes the client numbers that the log and some messages show.
  Client Connect() {
    Client client;
    client.diagnostics = engine->registerClient(client.observer);
    return client;
  }

  // Starts G/NAME as `client` and waits for its end; the caller's lines.
  std::vector<std::string> RunToEnd(Client& client, const std::string& name, bool flag = false,
                                    const Vorlu::TestValue& parameter = Vorlu::TestValue()) {
    client.diagnostics->startTest("G", name, flag, parameter);
    // Finds an end line of an earlier run too, so this helper cannot wait for a second run of the
    // same test by the same client. It is an EXPECT, so after a timeout the lines received so far
    // are still returned and compared.
    EXPECT_TRUE(client.observer->WaitFor("ended G/" + name)) << name;
    return client.observer->Lines();
  }

  // Three clients per connection, a queue of 50 events, logging into `log`.
  static std::shared_ptr<Engine> BoundedEngine(EngineTest* test) {
    return Engine::Make(Catalog::Parse(kTests, "tests"), test->LogInto(),
                        Delivery::Limits{3, 100, 50, std::chrono::milliseconds(2000)});
  }
  // The callback keeps a pointer to the fixture and is called from the engine's threads. Hence the
  // lock here, and hence the engine has to be shut down before the fixture goes.
  Engine::Log LogInto() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log.push_back(line);
    };
  }
  // Waits until a log line starts with `prefix`.
  bool Logged(const std::string& prefix) {
    // Gives up after 300 rounds of 10 ms, about three seconds.
    for (int i = 0; i < 300; ++i) {
      {
        // The inner scope frees the mutex before the sleep. Held across it, the lock would block
        // the engine's log callback, and with it the very line awaited.
        std::lock_guard<std::mutex> lock(logMutex);
        for (const auto& line : log) {
          if (line.rfind(prefix, 0) == 0) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A test's last run may still be sending (and drop the last reference to a session, which
  // logs) when the test returns: its threads end before `log` goes.
  void TearDown() override {
    // Shutdown has to bear a second call, since one test shuts the engine down itself before this
    // runs.
    if (engine) engine->Shutdown();
  }

  // The log and its mutex are declared before the engine on purpose. Members are built in this
  // order and destroyed in reverse, so both exist before the engine can log and until it is gone.
  std::vector<std::string> log;
  std::mutex logMutex;
  // Tests that need other limits assign a new engine here before they connect clients.
  std::shared_ptr<Engine> engine = Engine::Make(Catalog::Parse(kTests, "tests"), LogInto());
};

using Lines = std::vector<std::string>;

// Both clients are registered before the start, so their lists differ only in the result line,
// which goes to the caller alone and ahead of the started event.
TEST_F(EngineTest, APassingTestReportsItsStepsInOrderAndTheStartResultOnlyToTheCaller) {
  Client caller = Connect();
  Client other = Connect();

  EXPECT_EQ(RunToEnd(caller, "Pass"),
            (Lines{"result G/Pass STARTTESTRESULT_OK", "started G/Pass", "message G/Pass hi",
                   "value G/Pass v 7", "ended G/Pass TESTENDEDREASON_DONE"}));
  // The clients are served independently: that the caller has heard the end does not mean the
  // other one has, so it needs a wait of its own.
  ASSERT_TRUE(other.observer->WaitFor("ended G/Pass"));
  EXPECT_EQ(other.observer->Lines(), (Lines{"started G/Pass", "message G/Pass hi",
                                            "value G/Pass v 7",
                                            "ended G/Pass TESTENDEDREASON_DONE"}));
}

// The first of lastLines is the line before the end and the second is the end itself. Earlier
// lines are not compared.
struct Ending {
  const char* test;
  const char* lastLines[2];
};

// EngineTest is already a testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class EngineEndings : public EngineTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EngineEndings, EndWithTheReasonTheirStepsGive) {
  Client client = Connect();
  Lines lines = RunToEnd(client, GetParam().test);
  // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap around
  // to a huge number.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], GetParam().lastLines[0]);
  EXPECT_EQ(lines.back(), GetParam().lastLines[1]);
}

// In Fail the line before the end is "bad", which shows that steps after an end step do not run.
// Restart has nothing but its end step, so its started line comes right before. In Slow the limit
// of 30 ms interrupts a pause of 60000 ms and announces itself in a message first.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineEndings,
    ::testing::Values(
        Ending{"Fail", {"message G/Fail bad", "ended G/Fail TESTENDEDREASON_FAILED"}},
        Ending{"Restart", {"started G/Restart", "ended G/Restart TESTENDEDREASON_RESTART_TEST"}},
        Ending{"Slow",
               {"message G/Slow time limit of 30 ms reached", "ended G/Slow TESTENDEDREASON_TIMEOUT"}},
        Ending{"Progress", {"value G/Progress progress 100", "ended G/Progress TESTENDEDREASON_DONE"}}),
    [](const auto& param) { return std::string(param.param.test); });

TEST_F(EngineTest, ProgressClimbsByItsStepAndStopsExactlyAtTheTop) {
  Client client = Connect();
  Lines lines = RunToEnd(client, "Progress");
  Lines progress;
  for (const auto& line : lines) {
    // The prefix is 26 characters long, so substr(26) leaves just the number. Both have to change
    // together.
    if (line.rfind("value G/Progress progress ", 0) == 0) progress.push_back(line.substr(26));
  }
  // From 0 in steps of 40 come 0, 40 and 80. The next would be 120, above the top, so 100 is
  // reported in its place.
  EXPECT_EQ(progress, (Lines{"0", "40", "80", "100"}));
}

// One start that must be refused: what is passed to startTest, then the result code and the text
// the caller has to receive.
struct Refusal {
  const char* test;
  bool flag;
  Vorlu::TestValue parameter;
  const char* result;
  const char* why;
};

// Names the case in GoogleTest's output by its test and reason, since the test name alone occurs
// twice among the refusals.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.test << ": " << c.why; }
void PrintTo(const Ending& c, std::ostream* os) { *os << c.test; }

class EngineRefusals : public EngineTest, public ::testing::WithParamInterface<Refusal> {};

// G/Wait runs during every case. Two of them depend on it, the repeated start of Wait itself and
// NotWithWait, and for the others it must make no difference.
TEST_P(EngineRefusals, RefuseTheStartAndTellTheCallerWhy) {
  const Refusal& c = GetParam();
  Client runner = Connect();
  runner.diagnostics->startTest("G", "Wait", false, Vorlu::TestValue());
  ASSERT_TRUE(runner.observer->WaitFor("started G/Wait"));

  // Connects only after the started event of Wait has gone out, so the exact list below holds
  // nothing about Wait.
  Client caller = Connect();
  caller.diagnostics->startTest("G", c.test, c.flag, c.parameter);
  // The reason is sent before the result, so once the result has arrived both lines are there to
  // compare.
  ASSERT_TRUE(caller.observer->WaitFor("result G/"));
  const std::string key = std::string("G/") + c.test;
  EXPECT_EQ(caller.observer->Lines(),
            (Lines{"message " + key + " " + c.why, "result " + key + " " + c.result}));
  // Nobody else hears of a refused start.
  runner.diagnostics->stopTest("G", "Wait");
  // Events reach a client in order. Once the end of Wait is here, whatever the refusal might have
  // sent to the runner earlier would be here as well.
  ASSERT_TRUE(runner.observer->WaitFor("ended G/Wait"));
  Lines heard = runner.observer->Lines();
  // The one result is the OK for the runner's own start of Wait. A second would be the refusal
  // sent to the wrong client.
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(),
                          [](const std::string& line) { return line.rfind("result ", 0) == 0; }),
            1) << "only its own start result";
  for (const auto& line : heard) EXPECT_EQ(line.find(c.why), std::string::npos) << line;
}

// Nope is given a flag and an integer, so only its absence from the catalog can be the cause.
// WithInt is refused both without a value and with the string "5", which is not converted to an
// integer. The index in the names keeps these two apart, as 3_WithInt and 4_WithInt.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRefusals,
    ::testing::Values(
        Refusal{"Nope", true, Int(1), "STARTTESTRESULT_TEST_NOT_IMPLEMENTED",
                "no test G/Nope in the catalog"},
        Refusal{"Wait", false, Vorlu::TestValue(), "STARTTESTRESULT_PRECONDITION_FAILED",
                "G/Wait is already running"},
        Refusal{"Flagged", false, Vorlu::TestValue(), "STARTTESTRESULT_PRECONDITION_FAILED",
                "G/Flagged needs the flag set"},
        Refusal{"WithInt", false, Vorlu::TestValue(), "STARTTESTRESULT_PRECONDITION_FAILED",
                "G/WithInt needs an integer parameter"},
        Refusal{"WithInt", false, Str("5"), "STARTTESTRESULT_PRECONDITION_FAILED",
                "G/WithInt needs an integer parameter"},
        Refusal{"NotWithWait", false, Vorlu::TestValue(), "STARTTESTRESULT_PRECONDITION_FAILED",
                "G/NotWithWait cannot run while G/Wait runs"}),
    [](const auto& param) { return std::to_string(param.index) + "_" + param.param.test; });

// The counterpart of the refusals: the same three tests, with the flag set, an integer given, and
// Wait not running.
TEST_F(EngineTest, PreconditionsThatHoldLetTheTestRun) {
  Client client = Connect();
  EXPECT_EQ(RunToEnd(client, "Flagged", true).back(), "ended G/Flagged TESTENDEDREASON_DONE");
  EXPECT_EQ(RunToEnd(client, "WithInt", false, Int(100)).back(),
            "ended G/WithInt TESTENDEDREASON_DONE");
  EXPECT_EQ(RunToEnd(client, "NotWithWait").back(), "ended G/NotWithWait TESTENDEDREASON_DONE");
}

TEST_F(EngineTest, ATestRunsAgainAfterItEnded) {
  Client client = Connect();
  RunToEnd(client, "Pass");
  // Started directly and not through RunToEnd, whose wait would be satisfied by the end line of
  // the first run.
  client.diagnostics->startTest("G", "Pass", false, Vorlu::TestValue());
  ASSERT_TRUE(client.observer->WaitFor("result G/Pass STARTTESTRESULT_OK"));
  for (int i = 0; i < 100; ++i) {
    Lines lines = client.observer->Lines();
    // Only the second end line proves that the second run finished. The loop gives it 100 rounds
    // of 10 ms, about a second.
    if (std::count(lines.begin(), lines.end(), "ended G/Pass TESTENDEDREASON_DONE") == 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "second run did not end";
}

TEST_F(EngineTest, InputIsTakenOnlyWhileTheTestWaitsAndChecked) {
  Client client = Connect();
  Client helper = Connect();
  // Too early: the test is not running yet, so this input is not kept for later.
  client.diagnostics->sendTestInput("G", "Input", "ok");
  // Had the early "ok" been kept, the test would take it now and pass, and the FAILED expected
  // below would not come.
  client.diagnostics->startTest("G", "Input", false, Vorlu::TestValue());
  ASSERT_TRUE(client.observer->WaitFor("value G/Input awaiting_input say ok"));
  // Sent by a client that did not start the test, so answers are taken from every session. A wrong
  // answer is used up and ends the test as failed. The test does not ask again.
  helper.diagnostics->sendTestInput("G", "Input", "nonsense");
  ASSERT_TRUE(client.observer->WaitFor("ended G/Input"));
  EXPECT_EQ(client.observer->Lines().back(), "ended G/Input TESTENDEDREASON_FAILED");

  // A new client has an empty list, so the comparison below sees the second run only.
  Client again = Connect();
  again.diagnostics->startTest("G", "Input", false, Vorlu::TestValue());
  ASSERT_TRUE(again.observer->WaitFor("value G/Input awaiting_input"));
  again.diagnostics->sendTestInput("G", "Input", "ok");
  ASSERT_TRUE(again.observer->WaitFor("ended G/Input"));
  // An accepted input is echoed to the clients as a message, with the text in quotes, before the
  // end.
  EXPECT_EQ(again.observer->Lines(),
            (Lines{"result G/Input STARTTESTRESULT_OK", "started G/Input",
                   "value G/Input awaiting_input say ok", "message G/Input input \"ok\"",
                   "ended G/Input TESTENDEDREASON_DONE"}));
}

TEST_F(EngineTest, AValueRequestWaitsForItsNameAndTypeThenChecksTheAnswer) {
  Client client = Connect();
  client.diagnostics->startTest("G", "Request", false, Vorlu::TestValue());
  ASSERT_TRUE(client.observer->WaitFor("requested G/Request n"));
  client.diagnostics->setTestValue("G", "Request", "other", Int(3));  // wrong name
  client.diagnostics->setTestValue("G", "Request", "n", Str("3"));    // wrong type
  // The two values before this one leave no line in the list below and do not end the test. Only a
  // value with the requested name and type counts as the answer.
  client.diagnostics->setTestValue("G", "Request", "n", Int(3));
  ASSERT_TRUE(client.observer->WaitFor("ended G/Request"));
  EXPECT_EQ(client.observer->Lines(),
            (Lines{"result G/Request STARTTESTRESULT_OK", "started G/Request",
                   "requested G/Request n", "value G/Request n 3",
                   "ended G/Request TESTENDEDREASON_DONE"}));

  Client second = Connect();
  second.diagnostics->startTest("G", "Request", false, Vorlu::TestValue());
  ASSERT_TRUE(second.observer->WaitFor("requested G/Request n"));
  // The name and type match, so this is taken as the answer, but 4 is not the expected 3 and the
  // test fails instead of waiting for another value.
  second.diagnostics->setTestValue("G", "Request", "n", Int(4));
  ASSERT_TRUE(second.observer->WaitFor("ended G/Request"));
  EXPECT_EQ(second.observer->Lines().back(), "ended G/Request TESTENDEDREASON_FAILED");
}

TEST_F(EngineTest, MediaOfTheRequiredNamePassesAndAnyOtherFails) {
  for (const auto& [name, reason] :
       std::vector<std::pair<std::string, std::string>>{{"A4", "TESTENDEDREASON_DONE"},
                                                        {"A3", "TESTENDEDREASON_FAILED"}}) {
    // Connected anew in each round, so that the last line belongs to this run and the waits cannot
    // be met by lines of the round before.
    Client client = Connect();
    client.diagnostics->startTest("G", "Media", false, Vorlu::TestValue());
    ASSERT_TRUE(client.observer->WaitFor("value G/Media awaiting_media load"));
    // Apart from the name, both rounds send identical media, so the name alone decides between
    // DONE and FAILED.
    client.diagnostics->setTestMedia("G", "Media",
                                     Vorlu::MediaId(name, "plain", false, false, 210, 297, 80,
                                                    "white", 0, 0));
    ASSERT_TRUE(client.observer->WaitFor("ended G/Media"));
    EXPECT_EQ(client.observer->Lines().back(), "ended G/Media " + reason) << name;
  }
}

TEST_F(EngineTest, AStopFromAnotherClientEndsTheTestForEveryone) {
  Client starter = Connect();
  Client stopper = Connect();
  starter.diagnostics->startTest("G", "Input", false, Vorlu::TestValue());
  ASSERT_TRUE(starter.observer->WaitFor("value G/Input awaiting_input"));
  stopper.diagnostics->stopTest("G", "Input");
  // The starter and the stopper get the same two lines. A stop is announced as its own event
  // first, and the end that follows counts as failed, not done.
  for (auto* client : {&starter, &stopper}) {
    ASSERT_TRUE(client->observer->WaitFor("ended G/Input"));
    Lines lines = client->observer->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "stopped G/Input");
    EXPECT_EQ(lines.back(), "ended G/Input TESTENDEDREASON_FAILED");
  }
}

TEST_F(EngineTest, StoppingATestThatIsNotRunningTellsOnlyTheCaller) {
  Client caller = Connect();
  Client other = Connect();
  caller.diagnostics->stopTest("G", "Pass");
  ASSERT_TRUE(caller.observer->WaitFor("message G/Pass not running"));
  RunToEnd(other, "Pass");  // delivered in order, so anything for `other` would be here now
  // A stray "not running" message would have been queued before this client's own start, and so
  // would stand in front of the result.
  EXPECT_EQ(other.observer->Lines().front(), "result G/Pass STARTTESTRESULT_OK");
}

TEST_F(EngineTest, ASlowObserverStallsNeitherTheCallNorTheOtherClients) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Client slow = Connect();
  // Set before a test is started, so no thread is calling the observer while the hook is being
  // assigned. The lambda holds its own copy of the future and does not refer to the local
  // variable.
  slow.observer->onStarted = [released] { released.wait(); };
  Client fast = Connect();

  // startTest returns at once although the slow observer is stuck in testStarted.
  slow.diagnostics->startTest("G", "Pass", false, Vorlu::TestValue());
  ASSERT_TRUE(fast.observer->WaitFor("ended G/Pass"));
  // With a timeout of zero this only looks at what is there now. The observer records the started
  // line after the hook returns, so while it is blocked the line must be missing.
  EXPECT_FALSE(slow.observer->WaitFor("started G/Pass", std::chrono::milliseconds(0)));
  // Nothing sent to the slow client is lost: once released, it works through what was queued up to
  // the end event.
  release.set_value();
  ASSERT_TRUE(slow.observer->WaitFor("ended G/Pass"));
}

TEST_F(EngineTest, AClientThatLetsGoOfItsSessionIsForgottenWithItsObserver) {
  Client leaving = Connect();
  // A weak reference, so that the test itself does not keep alive the object whose destruction it
  // waits for.
  std::weak_ptr<RecordingObserver> observer = leaving.observer;
  leaving.observer.reset();
  // Both references have to go. With the observer's alone, the engine would still hold it on
  // behalf of the session.
  leaving.diagnostics.reset();
  // The lane's own thread lets go of the observer, soon after.
  for (int i = 0; i < 300 && !observer.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(observer.expired());

  Client staying = Connect();
  EXPECT_EQ(RunToEnd(staying, "Pass").back(), "ended G/Pass TESTENDEDREASON_DONE");
}

TEST_F(EngineTest, UnregisterClientStopsTheEventsOfThatObserverOnly) {
  Client gone = Connect();
  Client other = Connect();
  // A session can only remove the observer it was registered with. Otherwise RunToEnd on the other
  // client would time out waiting for the end.
  gone.diagnostics->unregisterClient(other.observer);  // not its own: no effect
  gone.diagnostics->unregisterClient(gone.observer);
  RunToEnd(other, "Pass");
  EXPECT_TRUE(gone.observer->Lines().empty());
  // The session itself still drives tests.
  gone.diagnostics->startTest("G", "Pass", false, Vorlu::TestValue());
  ASSERT_TRUE(other.observer->WaitFor("result G/Pass STARTTESTRESULT_OK"));
}

TEST_F(EngineTest, ShutdownStopsRunningTestsAndRefusesNewOnes) {
  Client client = Connect();
  client.diagnostics->startTest("G", "Wait", false, Vorlu::TestValue());
  ASSERT_TRUE(client.observer->WaitFor("started G/Wait"));
  // Shutdown ends the running test as failed, the way a stop does. Delivery goes on afterwards:
  // the client still hears that end, and also the answer to the start it tries next.
  engine->Shutdown();
  ASSERT_TRUE(client.observer->WaitFor("ended G/Wait"));
  EXPECT_EQ(client.observer->Lines().back(), "ended G/Wait TESTENDEDREASON_FAILED");
  client.diagnostics->startTest("G", "Pass", false, Vorlu::TestValue());
  ASSERT_TRUE(client.observer->WaitFor("result G/Pass"));
  // A start after the shutdown is answered with a refusal and not silently dropped, so a client is
  // not left waiting for a result.
  EXPECT_EQ(client.observer->Lines().back(), "result G/Pass STARTTESTRESULT_PRECONDITION_FAILED");
}

TEST_F(EngineTest, LogsEveryCallAndEventOnOneLine) {
  Client client = Connect();
  RunToEnd(client, "Fail");
  // Engine threads may still write to the log, so it is locked while being compared.
  std::lock_guard<std::mutex> lock(logMutex);
  // The list can be complete at this point only if an event is logged before a client hears it.
  // The start result names its receiver, while events for all clients name none. A default
  // TestValue shows the integer type with neither value set.
  EXPECT_EQ(log, (Lines{"client 1: registerClient",
                        "client 1: startTest G/Fail flag=false parameter=TestValue; "
                        "type=TESTVALUETYPE_INT_TYPE; string_value='none'; int_value='none'",
                        "event G/Fail testStartResult STARTTESTRESULT_OK to client 1",
                        "event G/Fail testStarted", "event G/Fail testMessage \"bad\"",
                        "event G/Fail testEnded TESTENDEDREASON_FAILED"}));
}

// An observer whose testStarted blocks until released: a client that never answers.
class StuckObserver : public RecordingObserver {
 public:
  // The hook copies the future, so it stays valid even when a lane's thread wakes after the test's
  // local variables are gone.
  explicit StuckObserver(const std::shared_future<void>& released) {
    onStarted = [released] { released.wait(); };
  }
};

TEST_F(EngineTest, ASessionThatEndsStopsTheTestItStartedAndTheOthersHearWhy) {
  Client starter = Connect();
  Client watcher = Connect();
  starter.diagnostics->startTest("G", "Wait", false, Vorlu::TestValue());
  ASSERT_TRUE(watcher.observer->WaitFor("started G/Wait"));
  // Ends the session only. The observer stays referenced by the client, so what follows comes from
  // the lost session and not from a destroyed observer.
  starter.diagnostics.reset();
  ASSERT_TRUE(watcher.observer->WaitFor("ended G/Wait"));
  Lines lines = watcher.observer->Lines();
  ASSERT_GE(lines.size(), 3u);
  // The order matters to the watcher: first the reason, naming the client by its number, then the
  // stop, then the end.
  EXPECT_EQ(lines[lines.size() - 3], "message G/Wait stopped: client 1, which started it, is gone");
  EXPECT_EQ(lines[lines.size() - 2], "stopped G/Wait");
  EXPECT_EQ(lines.back(), "ended G/Wait TESTENDEDREASON_FAILED");
  // It can be started again at once.
  EXPECT_EQ(RunToEnd(watcher, "Pass").back(), "ended G/Pass TESTENDEDREASON_DONE");
}


// Shows that a place is held by the delivery thread and not by the session. The places are filled,
// the sessions are dropped while their threads are stuck, and a new client gets in only after
// those threads have ended.
TEST_F(EngineTest, RegistrationsPastTheBoundAreRefusedAndReleasesNeverWaitOnAStuckClient) {
  engine = BoundedEngine(this);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::shared_ptr<Vorlu::IDiagnostics>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(engine->registerClient(std::make_shared<StuckObserver>(released)));
    ASSERT_TRUE(sessions.back());
  }
  // The limit is 3 and three sessions are held, so a fourth registration throws and starts no
  // thread, as the count below confirms.
  EXPECT_THROW(engine->registerClient(std::make_shared<RecordingObserver>()), std::runtime_error);
  EXPECT_EQ(engine->DeliveryThreads(), 3);

  // Each lane's thread is stuck in testStarted; letting go of the sessions returns at once.
  sessions.front()->startTest("G", "Pass", false, Vorlu::TestValue());
  // Gives the delivery threads time to enter testStarted, so that the sessions are dropped while
  // their observers are blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = std::chrono::steady_clock::now();
  sessions.clear();
  // The observers are not released until later, so a release that waited for them would not return
  // in this time.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  // The stuck threads still count until their calls return.
  EXPECT_THROW(engine->registerClient(std::make_shared<RecordingObserver>()), std::runtime_error);

  release.set_value();
  for (int i = 0; i < 300 && engine->DeliveryThreads() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The places are free only at zero, and the registration below must then succeed and receive
  // events like the first ones did.
  EXPECT_EQ(engine->DeliveryThreads(), 0);
  auto observer = std::make_shared<RecordingObserver>();
  auto again = engine->registerClient(observer);
  ASSERT_TRUE(again);
  again->startTest("G", "Pass", false, Vorlu::TestValue());
  EXPECT_TRUE(observer->WaitFor("ended G/Pass"));
}

// Both bounds of a lane: the events waiting, and the bytes they carry.
TEST_F(EngineTest, AClientThatTakesNoEventsIsDroppedAtItsQueuesBoundAndTheOthersGoOn) {
  struct Case {
    const char* name;
    Delivery::Limits limits;
    const char* dropped;  // how the log line begins
  };
  // Each case leaves one bound to be hit. The second allows 10000 events, so its 2000 bytes are
  // reached first. Its log line is matched only up to "dropped: ", since the exact byte count
  // depends on the event that crosses the bound.
  const Case cases[] = {
      {"50 events", Delivery::Limits{3, 100, 50, std::chrono::milliseconds(2000)},
       "client 1: dropped: 50 events wait for it undelivered"},
      {"2000 bytes", Delivery::Limits{3, 100, 10000, std::chrono::milliseconds(2000), 1024, 2000},
       "client 1: dropped: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(logMutex);
      // Otherwise the second case would find the log lines of the first and pass without waiting
      // for its own.
      log.clear();
    }
    engine = Engine::Make(Catalog::Parse(kTests, "tests"), LogInto(), c.limits);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    auto stuck = std::make_shared<RecordingObserver>();
    stuck->onStarted = [&entered, released] {
      // A promise can be set only once, and a second call would throw. The started event of Many
      // would cause one if it were delivered, but it is still queued behind the blocked call when
      // the lane is dropped.
      entered.set_value();
      released.wait();
    };
    auto stuckSession = engine->registerClient(stuck);
    auto driver = engine->registerClient(nullptr);  // hears nothing, so it never lags
    driver->startTest("G", "Wait", false, Vorlu::TestValue());
    // From here on the stuck client's thread takes nothing more from its queue, so every further
    // event adds to what waits.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
    // Progress by 1: over a hundred events, more than the stuck lane holds, of some 100 bytes
    // each.
    driver->startTest("G", "Many", false, Vorlu::TestValue());
    // Many sends 101 progress values plus its start and end, 103 events against a bound of 50.
    // That it reaches its end shows that the full lane does not hold up the test.
    ASSERT_TRUE(Logged("event G/Many testEnded"));
    EXPECT_TRUE(Logged(c.dropped));
    release.set_value();
    driver->stopTest("G", "Wait");
    ASSERT_TRUE(Logged("event G/Wait testEnded"));

    Client good = Connect();
    EXPECT_EQ(RunToEnd(good, "Pass").back(), "ended G/Pass TESTENDEDREASON_DONE");
    for (int i = 0; i < 300 && engine->DeliveryThreads() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The dropped lane's thread ends only after its blocked call returns, hence the wait above.
    // The driver has no observer and takes no delivery thread.
    EXPECT_EQ(engine->DeliveryThreads(), 1);  // the good client's
    // The call it was stuck in, and nothing after the drop.
    EXPECT_EQ(stuck->Lines(), (Lines{"started G/Wait"}));
  }
  // The bytes: at most 2000 waited, with the one that found the lane full.
  std::lock_guard<std::mutex> lock(logMutex);
  // The log was cleared at the start of each round, so the line found here is from the last case,
  // the one bounded by bytes.
  const auto line = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("client 1: dropped: ", 0) == 0;
  });
  ASSERT_NE(line, log.end());
  long bytes = 0;
  char rest[64] = {};
  // The number goes into bytes and the remaining text into rest. The width 63 leaves room for the
  // terminating zero in the 64-character buffer, and the return value 2 means that both were read.
  ASSERT_EQ(std::sscanf(line->c_str(), "client 1: dropped: %ld %63[^\n]", &bytes, rest), 2);
  EXPECT_STREQ(rest, "bytes of events wait for it undelivered");
  // The count includes the event that did not fit, so it must exceed 2000. At some 100 bytes an
  // event it cannot go far beyond, which the upper limit checks.
  EXPECT_GT(bytes, 2000);
  EXPECT_LT(bytes, 2300);
}

// An observer whose end waits until `released`, as letting go of a client's observer waits for
// a client that does not answer; counts its ends begun and done.
class EndlessObserver : public RecordingObserver {
 public:
  // Belongs to the test and is reached through a plain pointer, so it has to outlive every
  // observer created with it. Atomic, because the destructors run on different threads.
  struct Counts {
    std::atomic<int> begun{0};
    std::atomic<int> done{0};
  };
  EndlessObserver(std::shared_future<void> released, Counts* counts)
      : released_(std::move(released)), counts_(counts) {}
  ~EndlessObserver() override {
    // Counted before the wait, so begun minus done is the number of destructors blocked at that
    // moment.
    ++counts_->begun;
    released_.wait();
    ++counts_->done;
  }

 private:
  const std::shared_future<void> released_;
  Counts* const counts_;
};

// Polls for up to about three seconds. The condition is checked once more at the end, so a change
// during the last sleep still counts. It runs repeatedly, so it must not change anything itself.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 300 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Clients whose observers are stuck in testStarted of G/Wait until `release`, for the bound of
// what all lanes hold together.
class TotalBoundTest : public EngineTest {
 protected:
  static constexpr int kStuck = 5;
  // The other limits are set out of reach: 16 clients for the six registered here, 10000 events
  // and 1048576 bytes for a single lane. Only totalBytes can then cause a drop.
  void StartStuck(std::size_t totalBytes) {
    engine = Engine::Make(Catalog::Parse(kTests, "tests"), LogInto(),
                          Delivery::Limits{16, 100, 10000, std::chrono::milliseconds(2000), 1024,
                                           std::size_t{1} << 20, totalBytes});
    for (int i = 0; i < kStuck; ++i) {
      stuck.push_back(std::make_shared<RecordingObserver>());
      // The release by copy: a lane thread still inside the call when the test ends (one whose
      // lane was cut) wakes after the fixture is gone.
      stuck.back()->onStarted = [this, release = released] {
        // Counted before blocking, so StartStuck can tell when every observer is inside its call.
        ++entered;
        release.wait();
      };
      sessions.push_back(engine->registerClient(stuck.back()));  // clients 1 to kStuck
    }
    // Hears nothing itself, so it can start and stop tests without holding bytes that would count
    // towards the total.
    driver = engine->registerClient(nullptr);
    driver->startTest("G", "Wait", false, Vorlu::TestValue());
    // Once all five are blocked, nothing leaves the queues, and what waits in them is exactly what
    // a test adds from here on.
    ASSERT_TRUE(Eventually([&] { return entered == kStuck; }));
  }
  // Unblocks the observers first and then stops Wait, whose end event lines up behind everything
  // queued so far. A client that has heard it has received all the rest.
  void Release() {
    release.set_value();
    driver->stopTest("G", "Wait");
  }
  // Counts the dropped lanes of all clients, for whatever reason, so a test can also prove that no
  // lane was closed.
  int Dropped() {
    std::lock_guard<std::mutex> lock(logMutex);
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const std::string& l) {
      return l.find(": dropped") != std::string::npos;
    }));
  }
  void TearDown() override {
    // Frees the observers when a test ended early, before its own Release, so that the shutdown
    // below does not meet blocked threads. The check is needed because setting the promise a
    // second time would throw.
    if (entered == kStuck && !releasedYet()) release.set_value();
    EngineTest::TearDown();
  }
  bool releasedYet() {
    // A wait of zero seconds only asks for the state and never blocks.
    return released.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  std::promise<void> release;
  // Initialized from release, so it has to be declared after it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  std::vector<std::shared_ptr<RecordingObserver>> stuck;
  std::vector<std::shared_ptr<Vorlu::IDiagnostics>> sessions;
  std::shared_ptr<Vorlu::IDiagnostics> driver;
};

// Events for one client each: past the total, the lane holding the most is closed and the
// others go on.
TEST_F(TotalBoundTest, PastTheTotalTheLaneHoldingTheMostIsCutAndTheOthersGoOn) {
  StartStuck(5000);
  // Stopping an unknown test sends one message to the caller alone, which fills a single lane.
  // Clients are counted from 1, hence the index minus 1. A message counts as one byte more than
  // the name is long: 999 gives 1000.
  const auto notRunning = [&](int client, std::size_t size, int times) {
    for (int i = 0; i < times; ++i) sessions[client - 1]->stopTest("G", std::string(size, 'n'));
  };
  notRunning(1, 999, 3);  // 3000 bytes wait for client 1
  notRunning(2, 499, 3);  // 1500 for client 2
  // 3000 and 1500 make 4500, still within the total of 5000.
  EXPECT_EQ(Dropped(), 0);
  // 4500 plus 600 is 5100, over the total. The event that goes over is for client 3, but the lane
  // to be closed is client 1's, because it holds 3000 bytes.
  notRunning(3, 599, 1);  // 600 for client 3: past 5000 in all
  EXPECT_TRUE(Logged("client 1: dropped: 3000 bytes of events wait for it undelivered, the most "
                     "of the "));
  Release();
  // The event that went over the total is still delivered, since closing client 1's lane brings
  // the sum down to 2100.
  ASSERT_TRUE(stuck[2]->WaitFor("message G/" + std::string(599, 'n') + " not running"));
  ASSERT_TRUE(stuck[1]->WaitFor("ended G/Wait"));
  const Lines second = stuck[1]->Lines();
  // All three messages of client 2 arrive, so its lane lost nothing when the other one was closed.
  EXPECT_EQ(std::count(second.begin(), second.end(),
                       "message G/" + std::string(499, 'n') + " not running"),
            3);
  // The cut lane's thread records the call it was stuck in once that call returns.
  ASSERT_TRUE(stuck[0]->WaitFor("started G/Wait"));
  // The three messages that were waiting for client 1 are discarded with its lane and never
  // delivered.
  EXPECT_EQ(stuck[0]->Lines(), (Lines{"started G/Wait"}));
  EXPECT_EQ(Dropped(), 1) << "only the lane holding the most is closed";
}

// Over a hundred events for every client, some 100 bytes each: about 11 KB in each of five
// lanes, the same 11 KB in all, within a total of 20000.
TEST_F(TotalBoundTest, AnEventForEveryClientCountsOnceHoweverManyLanesItWaitsIn) {
  // Counted once per lane, five times about 11 KB would be some 55 KB and far over 20000. Counted
  // once per event, it stays below.
  StartStuck(20000);
  driver->startTest("G", "Many", false, Vorlu::TestValue());
  ASSERT_TRUE(Logged("event G/Many testEnded"));
  Release();
  // Each client must receive the run to its end, which also shows that no lane was closed quietly.
  for (const auto& observer : stuck) EXPECT_TRUE(observer->WaitFor("ended G/Many"));
  EXPECT_EQ(Dropped(), 0);
}

// Destroying a client's observer may block. The engine therefore hands over a last reference it
// does not want to keep, and the call that brought it returns at once.
TEST_F(EngineTest, ReferencesNoLaneKeepsAreLetGoOnAThreadOfTheirOwnWhileTheCallsReturn) {
  engine = BoundedEngine(this);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EndlessObserver::Counts counts;
  auto endless = [&] { return std::make_shared<EndlessObserver>(released, &counts); };
  std::vector<Client> clients;
  // Takes all three places, so that every registration below is refused.
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());

  // From 8 threads at once: refused registrations, and unregistering another observer.
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  const auto before = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          // The engine ends up with the only reference to the new observer although it refuses it,
          // so it has to get rid of it somewhere.
          engine->registerClient(endless());
        } catch (const std::runtime_error&) {
          ++refused;
        }
        // Has no effect on the registered observer, but the reference passed in is again the last
        // one. Each round therefore leaves two observers to destroy.
        clients[0].diagnostics->unregisterClient(endless());
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // No destructor can finish before the release, so a caller that ran even one of them itself
  // would still be blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // 8 threads with 10 rounds each.
  EXPECT_EQ(refused, 80);
  ASSERT_TRUE(Eventually([&] { return counts.begun > 0; }));
  // One thread destroys the observers in turn and is blocked in the first, so the other 159 have
  // not begun.
  EXPECT_EQ(counts.begun, 1) << "one at a time";
  EXPECT_EQ(engine->LettingGoThreads(), 1);
  // The thread that destroys references is counted apart and takes no place from the clients.
  EXPECT_EQ(engine->DeliveryThreads(), 3);
  EXPECT_EQ(RunToEnd(clients[0], "Pass").back(), "ended G/Pass TESTENDEDREASON_DONE");

  release.set_value();
  // 80 refused registrations and 80 foreign observers make 160. Waiting for all of them also keeps
  // counts alive for as long as a destructor uses it.
  EXPECT_TRUE(Eventually([&] { return counts.done == 160; })) << counts.done;
  // The thread exists only while there is something to let go of.
  EXPECT_TRUE(Eventually([&] { return engine->LettingGoThreads() == 0; }));
}

TEST_F(EngineTest, PastTheBoundOfWaitingReferencesTheCallerLetsGoItself) {
  // The last limit, 2, bounds how many references may wait to be destroyed.
  engine = Engine::Make(Catalog::Parse(kTests, "tests"), LogInto(),
                        Delivery::Limits{3, 100, 50, std::chrono::milliseconds(2000), 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EndlessObserver::Counts counts;
  auto endless = [&] { return std::make_shared<EndlessObserver>(released, &counts); };
  Client client = Connect();

  client.diagnostics->unregisterClient(endless());
  // The first observer has to be in its destructor before the next ones are handed over. From then
  // on it no longer counts as waiting, and both places are free.
  ASSERT_TRUE(Eventually([&] { return counts.begun == 1; }));  // being let go
  auto second = endless();
  std::weak_ptr<Vorlu::IDiagnosticsObserver> waiting = second;
  // Moved, so that the engine gets the last strong reference. The weak one above serves only to
  // offer the same observer again later.
  client.diagnostics->unregisterClient(std::move(second));
  client.diagnostics->unregisterClient(endless());
  // Two wait: a third has to be let go by its caller, but the same one again counts once.
  client.diagnostics->unregisterClient(waiting.lock());
  // Runs on another thread because the call is expected to block, and the release comes from this
  // one.
  auto third = std::async(std::launch::async,
                          [&] { client.diagnostics->unregisterClient(endless()); });
  // The timeout is the expected outcome. The second destructor begun is the one this caller has to
  // run itself, while the two waiting observers remain untouched.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(counts.begun, 2);

  release.set_value();
  EXPECT_EQ(third.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // Four observers in all: the first, the two that waited, and the one destroyed by its caller.
  // The one offered twice is destroyed once.
  EXPECT_TRUE(Eventually([&] { return counts.done == 4; })) << counts.done;
}

}  // namespace
