// vorlu-diag: runs, stops and watches diagnostic tests of the registered diagnostics server.
#include "../common/toolsupport.h"
#include "remote.h"

#include <vorlu/vorlu.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

namespace Vorlu = zelk::iface::Vorlu;
using Clock = std::chrono::steady_clock;

// Exit codes.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kTimeout = 2;
constexpr int kRestart = 3;
constexpr int kRefused = 4;
constexpr int kNoServer = 5;
constexpr int kInterrupted = 130;
constexpr int kUsage = 64;

// The names under which the simulated server announces that a test waits for sendTestInput or
// setTestMedia (a testValueChanged whose string value is the prompt).
constexpr const char* kAwaitingInput = "awaiting_input";
constexpr const char* kAwaitingMedia = "awaiting_media";

struct Event {
  enum Kind { StartResult, Started, Message, Value, Stopped, Requested, Ended, Lost, Interrupted };
  Kind kind = Lost;
  std::string group, test;
  std::string text;  // the message, or the value's name
  Vorlu::TestValue value;
  Vorlu::StartTestResult result = Vorlu::STARTTESTRESULT_OK;
  Vorlu::TestEndedReason reason = Vorlu::TESTENDEDREASON_DONE;
  std::string time = toolsupport::ClockTime();
  std::string utc = toolsupport::UtcTime();
};

// What the observer, the signal thread and the main loop share.
class EventQueue {
 public:
  void Push(Event event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // The next event; none when `until` passed first.
  std::optional<Event> Pop(std::optional<Clock::time_point> until) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return !events_.empty(); };
    if (until) {
      if (!changed_.wait_until(lock, *until, ready)) return std::nullopt;
    } else {
      changed_.wait(lock, ready);
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  // Whether an event is queued that ends the wait for a terminal answer.
  bool Interrupting(const std::string& group, const std::string& test) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Event& e : events_) {
      if (e.kind == Event::Lost || e.kind == Event::Interrupted) return true;
      if (e.kind == Event::Ended && e.group == group && e.test == test) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
};

// Queues every event. The stub that serves it to the server is its only owner once it is
// registered, and the runtime drops that stub when the connection ends: the destructor is how
// this client learns that the server is gone.
class Observer : public Vorlu::IDiagnosticsObserver {
 public:
  Observer(std::shared_ptr<EventQueue> queue, std::shared_ptr<std::atomic<bool>> leaving)
      : queue_(std::move(queue)), leaving_(std::move(leaving)) {}
  ~Observer() override {
    if (*leaving_) return;
    Event lost;
    lost.kind = Event::Lost;
    queue_->Push(std::move(lost));
  }

  void testStartResult(const std::string& g, const std::string& n,
                       Vorlu::StartTestResult result) override {
    Event e = Make(Event::StartResult, g, n);
    e.result = result;
    queue_->Push(std::move(e));
  }
  void testStarted(const std::string& g, const std::string& n) override {
    queue_->Push(Make(Event::Started, g, n));
  }
  void testMessage(const std::string& g, const std::string& n, const std::string& m) override {
    Event e = Make(Event::Message, g, n);
    e.text = m;
    queue_->Push(std::move(e));
  }
  void testValueChanged(const std::string& g, const std::string& n, const std::string& name,
                        const Vorlu::TestValue& value) override {
    Event e = Make(Event::Value, g, n);
    e.text = name;
    e.value = value;
    queue_->Push(std::move(e));
  }
  void testStopped(const std::string& g, const std::string& n) override {
    queue_->Push(Make(Event::Stopped, g, n));
  }
  void testValueRequested(const std::string& g, const std::string& n, const std::string& name,
                          const Vorlu::TestValue& value) override {
    Event e = Make(Event::Requested, g, n);
    e.text = name;
    e.value = value;
    queue_->Push(std::move(e));
  }
  void testEnded(const std::string& g, const std::string& n,
                 Vorlu::TestEndedReason reason) override {
    Event e = Make(Event::Ended, g, n);
    e.reason = reason;
    queue_->Push(std::move(e));
  }

 private:
  static Event Make(Event::Kind kind, const std::string& g, const std::string& n) {
    Event e;
    e.kind = kind;
    e.group = g;
    e.test = n;
    return e;
  }
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<std::atomic<bool>> leaving_;
};

void Error(const std::string& text) { std::cerr << "vorlu-diag: " << text << std::endl; }

// --- Printing ---

std::string ValueText(const Vorlu::TestValue& value) {
  std::string text;
  if (value.hasStringValue()) text = "\"" + toolsupport::OneLine(value.getStringValue()) + "\"";
  if (value.hasIntValue()) {
    text += (text.empty() ? "" : " / ") + std::to_string(value.getIntValue());
  }
  return text.empty() ? "(no value)" : text;
}

const char* TypeName(Vorlu::TestValueType type) {
  return type == Vorlu::TESTVALUETYPE_INT_TYPE      ? "int"
         : type == Vorlu::TESTVALUETYPE_STRING_TYPE ? "string"
                                                    : "unknown type";
}

nlohmann::json ValueJson(const Vorlu::TestValue& value) {
  nlohmann::json j;
  j["type"] = TypeName(value.getType());
  if (value.hasIntValue()) j["int"] = value.getIntValue();
  if (value.hasStringValue()) j["string"] = value.getStringValue();
  return j;
}

class Printer {
 public:
  explicit Printer(bool json) : json_(json), terminal_(!json && ::isatty(STDOUT_FILENO)) {}

  void Print(const Event& e) {
    if (json_) return PrintJson(e);
    const std::string head = e.time + "  " + toolsupport::OneLine(e.group + "/" + e.test) + "  ";
    if (terminal_ && e.kind == Event::Value && e.text == "progress" && e.value.hasIntValue()) {
      const int percent = std::max(0, std::min(100, e.value.getIntValue()));
      const int filled = percent / 5;
      std::cout << "\r" << head << "[" << std::string(static_cast<std::size_t>(filled), '#')
                << std::string(static_cast<std::size_t>(20 - filled), '.') << "] " << percent
                << "%";
      barOpen_ = percent < 100;
      if (!barOpen_) std::cout << "\n";
      std::cout.flush();
      return;
    }
    Line(head + Describe(e));
  }

  // A note of this client's own doing, in the readable form only.
  void Note(const std::string& text) {
    if (!json_) Line("              -> " + toolsupport::OneLine(text));
  }

 private:
  void Line(const std::string& text) {
    if (barOpen_) std::cout << "\n";
    barOpen_ = false;
    std::cout << text << std::endl;
  }

  static std::string Describe(const Event& e) {
    switch (e.kind) {
      case Event::StartResult: return "start result " + Vorlu::ToString(e.result);
      case Event::Started: return "started";
      case Event::Message: return "message: " + toolsupport::OneLine(e.text);
      case Event::Value:
        if (e.text == kAwaitingInput) return "waits for input: " + Prompt(e.value);
        if (e.text == kAwaitingMedia) return "waits for media: " + Prompt(e.value);
        return "value " + toolsupport::OneLine(e.text) + " = " + ValueText(e.value);
      case Event::Stopped: return "stopped";
      case Event::Requested:
        return "requests " + toolsupport::OneLine(e.text) + " (" + TypeName(e.value.getType()) +
               (e.value.hasIntValue() || e.value.hasStringValue()
                    ? ", now " + ValueText(e.value)
                    : std::string()) +
               ")";
      case Event::Ended: return "ended " + Vorlu::ToString(e.reason);
      case Event::Lost:
      case Event::Interrupted: break;
    }
    return "";
  }

  static std::string Prompt(const Vorlu::TestValue& value) {
    return toolsupport::OneLine(value.getOrDefaultStringValue(""));
  }

  void PrintJson(const Event& e) {
    static const char* names[] = {"testStartResult", "testStarted", "testMessage",
                                  "testValueChanged", "testStopped", "testValueRequested",
                                  "testEnded"};
    if (e.kind == Event::Lost || e.kind == Event::Interrupted) return;
    nlohmann::json j;
    j["time"] = e.utc;
    j["event"] = names[e.kind];
    j["group"] = e.group;
    j["test"] = e.test;
    switch (e.kind) {
      case Event::StartResult: j["result"] = Vorlu::ToString(e.result); break;
      case Event::Message: j["message"] = e.text; break;
      case Event::Value:
      case Event::Requested:
        j["name"] = e.text;
        j["value"] = ValueJson(e.value);
        break;
      case Event::Ended: j["reason"] = Vorlu::ToString(e.reason); break;
      default: break;
    }
    // Replaces bytes that are not UTF-8 rather than failing on a peer's text.
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }

  const bool json_;
  const bool terminal_;
  bool barOpen_ = false;
};

// --- Connection ---

// One registered client: the management reference, its IDiagnostics and the observer.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and registers; on failure prints why and returns the exit code.
  int Open() {
    management_ = Vorlu::IDiagnosticsManagement::Connect();
    if (!management_) {
      // The runtime says why when it refused (a socket directory or a server it does not
      // trust); else nobody listens.
      const std::string why = zelk::proglibs::narvo::LastRefusal(toolsupport::kServerName);
      if (!why.empty()) {
        Error("cannot connect to the diagnostics server on " + toolsupport::ServerSocket() + ": " +
              toolsupport::OneLine(why));
      } else {
        Error("no diagnostics server is running on " + toolsupport::ServerSocket() +
              " (start vorlu-diagd, or set NARVO_SOCKET_DIR to its socket directory)");
      }
      return kNoServer;
    }
    auto observer = std::make_shared<Observer>(queue, leaving_);
    observer_ = observer;
    diagnostics = management_->registerClient(observer);
    if (!diagnostics) {
      *leaving_ = true;
      Error("the diagnostics server did not register this client (connection lost)");
      return kNoServer;
    }
    return 0;
  }

  ~Client() {
    if (*leaving_ || !diagnostics) return;
    *leaving_ = true;
    if (auto observer = observer_.lock()) diagnostics->unregisterClient(observer);
  }

  // The connection is gone: nothing more to tell the server.
  void Lost() { *leaving_ = true; }

  const std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  std::shared_ptr<Vorlu::IDiagnostics> diagnostics;

 private:
  std::shared_ptr<std::atomic<bool>> leaving_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Vorlu::IDiagnosticsManagement> management_;
  std::weak_ptr<Vorlu::IDiagnosticsObserver> observer_;
};

// SIGINT and SIGTERM become an Interrupted event, and the process ends 3 s later at the latest. Blocked before any thread starts, so the
// runtime's threads inherit the mask and only this thread takes them.
void ForwardSignals(const std::shared_ptr<EventQueue>& queue) {
  sigset_t signals = toolsupport::StopSignals();
  std::thread([signals, queue]() mutable {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return;
    Event e;
    e.kind = Event::Interrupted;
    queue->Push(std::move(e));
    // The main thread may be inside a call that does not return; do not outlive the signal.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    remote::StopNow();
    std::_Exit(kInterrupted);
  }).detach();
}

// Reads one line from a terminal, giving up when the queue holds an event that ends the wait.
std::optional<std::string> AskTerminal(const std::string& prompt, EventQueue& queue,
                                       const std::string& group, const std::string& test) {
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  std::cerr << prompt << std::flush;
  std::string line;
  for (;;) {
    if (queue.Interrupting(group, test)) {
      std::cerr << "\n";
      return std::nullopt;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, 100);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char c;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

bool ParseInt(const std::string& text, int* value) {
  try {
    std::size_t used = 0;
    const long long parsed = std::stoll(text, &used);
    if (used != text.size() || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = static_cast<int>(parsed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// "NAME[,type=T][,width=N][,length=N][,weight=N][,color=C][,tab][,insert][,punches=N][,cycle=N]"
std::optional<Vorlu::MediaId> ParseMedia(const std::string& text, std::string* problem) {
  Vorlu::MediaId media;
  std::stringstream parts(text);
  std::string part;
  bool first = true;
  while (std::getline(parts, part, ',')) {
    if (first) {
      if (part.empty()) {
        *problem = "the media needs a name first";
        return std::nullopt;
      }
      media.setName(part);
      first = false;
      continue;
    }
    const std::size_t eq = part.find('=');
    const std::string key = part.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    int number = 0;
    const bool numeric = ParseInt(value, &number);
    if (key == "tab" && eq == std::string::npos) {
      media.setIsTab(true);
    } else if (key == "insert" && eq == std::string::npos) {
      media.setIsInsert(true);
    } else if (key == "type" && eq != std::string::npos) {
      media.setType(value);
    } else if (key == "color" && eq != std::string::npos) {
      media.setColorName(value);
    } else if (numeric && key == "width") {
      media.setWidth(number);
    } else if (numeric && key == "length") {
      media.setLength(number);
    } else if (numeric && key == "weight") {
      media.setWeight(number);
    } else if (numeric && key == "punches") {
      media.setPunchCount(number);
    } else if (numeric && key == "cycle") {
      media.setCycleLength(number);
    } else {
      *problem = "cannot use \"" + part + "\" in a media description";
      return std::nullopt;
    }
  }
  if (first) {
    *problem = "the media needs a name first";
    return std::nullopt;
  }
  return media;
}

int ExitCodeOf(Vorlu::TestEndedReason reason) {
  switch (reason) {
    case Vorlu::TESTENDEDREASON_DONE: return kDone;
    case Vorlu::TESTENDEDREASON_FAILED: return kFailed;
    case Vorlu::TESTENDEDREASON_TIMEOUT: return kTimeout;
    case Vorlu::TESTENDEDREASON_RESTART_TEST: return kRestart;
  }
  return kFailed;
}

// --- Commands ---

struct RunOptions {
  std::string group, test;
  bool flag = false;
  int intParameter = 0;
  std::string stringParameter;
  bool hasInt = false, hasString = false;
  std::vector<std::string> inputs;
  std::vector<std::string> values;  // NAME=VALUE
  std::string media;
  double timeout = 0;  // seconds; 0: none
  bool json = false;
};

class TestRun {
 public:
  explicit TestRun(const RunOptions& options) : o_(options), printer_(options.json) {}

  int Go() {
    std::map<std::string, std::string> answers;
    for (const std::string& pair : o_.values) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) {
        Error("--value wants NAME=VALUE, not \"" + pair + "\"");
        return kUsage;
      }
      answers[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    if (!o_.media.empty()) {
      std::string problem;
      media_ = ParseMedia(o_.media, &problem);
      if (!media_) {
        Error("--media: " + problem);
        return kUsage;
      }
    }
    answers_ = std::move(answers);

    Vorlu::TestValue parameter;
    if (o_.hasString) {
      parameter.setType(Vorlu::TESTVALUETYPE_STRING_TYPE);
      parameter.setStringValue(o_.stringParameter);
    }
    if (o_.hasInt) parameter.setIntValue(o_.intParameter);

    ForwardSignals(client_.queue);
    if (int failed = client_.Open()) return failed;
    client_.diagnostics->startTest(o_.group, o_.test, o_.flag, parameter);

    std::optional<Clock::time_point> until;
    if (o_.timeout > 0) {
      until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o_.timeout));
    }
    bool accepted = false;
    for (;;) {
      std::optional<Event> e = client_.queue->Pop(until);
      if (!e) {
        Error("no end within " + toolsupport::OneLine(FormatSeconds()) + " s; stopping the test");
        client_.diagnostics->stopTest(o_.group, o_.test);
        return kTimeout;
      }
      if (e->kind == Event::Lost) {
        client_.Lost();
        Error("connection to the diagnostics server lost");
        return kNoServer;
      }
      if (e->kind == Event::Interrupted) {
        if (accepted) client_.diagnostics->stopTest(o_.group, o_.test);
        Error(accepted ? "interrupted; test stopped" : "interrupted");
        return kInterrupted;
      }
      if (e->group != o_.group || e->test != o_.test) continue;
      if (!accepted) {
        // Before our start result only its reason matters; the rest is an earlier run's.
        if (e->kind == Event::Message) printer_.Print(*e);
        if (e->kind != Event::StartResult) continue;
        printer_.Print(*e);
        if (e->result != Vorlu::STARTTESTRESULT_OK) {
          Error("start refused: " + Vorlu::ToString(e->result));
          return kRefused;
        }
        accepted = true;
        continue;
      }
      printer_.Print(*e);
      int code = -1;
      if (e->kind == Event::Ended) return ExitCodeOf(e->reason);
      if (e->kind == Event::Requested) code = AnswerValue(*e);
      if (e->kind == Event::Value && e->text == kAwaitingInput) code = AnswerInput(*e);
      if (e->kind == Event::Value && e->text == kAwaitingMedia) code = AnswerMedia(*e);
      if (code >= 0) return code;
    }
  }

 private:
  std::string FormatSeconds() const {
    std::ostringstream text;
    text << o_.timeout;
    return text.str();
  }

  // Stops the test when nobody can answer it; the exit code.
  int Unanswered(const std::string& what, const std::string& option) {
    if (client_.queue->Interrupting(o_.group, o_.test)) return -1;  // the loop handles it
    Error(o_.group + "/" + o_.test + " waits for " + what + "; answer it with " + option);
    client_.diagnostics->stopTest(o_.group, o_.test);
    return kUsage;
  }

  int AnswerValue(const Event& e) {
    const bool wantInt = e.value.getType() == Vorlu::TESTVALUETYPE_INT_TYPE;
    auto found = answers_.find(e.text);
    std::optional<std::string> text;
    if (found != answers_.end()) text = found->second;
    for (;;) {
      if (!text) {
        text = AskTerminal("value for " + toolsupport::OneLine(e.text) + " (" +
                               TypeName(e.value.getType()) + "): ",
                           *client_.queue, o_.group, o_.test);
      }
      if (!text) return Unanswered("value " + e.text, "--value " + e.text + "=VALUE");
      Vorlu::TestValue answer(e.value.getType(), std::nullopt, std::nullopt);
      int number = 0;
      if (!wantInt) {
        answer.setStringValue(*text);
      } else if (ParseInt(*text, &number)) {
        answer.setIntValue(number);
      } else {
        Error("value " + e.text + " must be an integer, not \"" + toolsupport::OneLine(*text) +
              "\"");
        if (found != answers_.end()) return Unanswered("value " + e.text, "an integer --value");
        text.reset();
        continue;
      }
      client_.diagnostics->setTestValue(o_.group, o_.test, e.text, answer);
      printer_.Note("setTestValue " + e.text + " = " + ValueText(answer));
      return -1;
    }
  }

  int AnswerInput(const Event& e) {
    std::optional<std::string> input;
    if (nextInput_ < o_.inputs.size()) {
      input = o_.inputs[nextInput_++];
    } else {
      input = AskTerminal("input (" + toolsupport::OneLine(e.value.getOrDefaultStringValue("")) +
                              "): ",
                          *client_.queue, o_.group, o_.test);
    }
    if (!input) return Unanswered("input", "--input TEXT");
    client_.diagnostics->sendTestInput(o_.group, o_.test, *input);
    printer_.Note("sendTestInput \"" + *input + "\"");
    return -1;
  }

  int AnswerMedia(const Event&) {
    std::optional<Vorlu::MediaId> media = media_;
    while (!media) {
      std::optional<std::string> answer =
          AskTerminal("media (NAME[,type=T,width=N,length=N,weight=N,color=C,...]): ",
                      *client_.queue, o_.group, o_.test);
      if (!answer) return Unanswered("media", "--media NAME[,...]");
      std::string problem;
      media = ParseMedia(*answer, &problem);
      if (!media) Error(problem);
    }
    client_.diagnostics->setTestMedia(o_.group, o_.test, *media);
    printer_.Note("setTestMedia " + media->getName());
    return -1;
  }

  const RunOptions& o_;
  Printer printer_;
  Client client_;
  std::map<std::string, std::string> answers_;
  std::optional<Vorlu::MediaId> media_;
  std::size_t nextInput_ = 0;
};

int Stop(const std::string& group, const std::string& test) {
  Client client;
  ForwardSignals(client.queue);
  if (int failed = client.Open()) return failed;
  client.diagnostics->stopTest(group, test);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::optional<Event> e = client.queue->Pop(until);
    if (!e) {
      Error("the server did not confirm the stop within 5 s");
      return kTimeout;
    }
    if (e->kind == Event::Lost) {
      client.Lost();
      Error("connection to the diagnostics server lost");
      return kNoServer;
    }
    if (e->kind == Event::Interrupted) return kInterrupted;
    if (e->group != group || e->test != test) continue;
    if (e->kind == Event::Message && e->text == "not running") {
      Error(toolsupport::OneLine(group + "/" + test) + " is not running");
      return kFailed;
    }
    if (e->kind == Event::Ended) {
      std::cout << toolsupport::OneLine(group + "/" + test) << " stopped" << std::endl;
      return kDone;
    }
  }
}

int Watch(bool json) {
  Client client;
  Printer printer(json);
  ForwardSignals(client.queue);
  if (int failed = client.Open()) return failed;
  if (!json) std::cerr << "watching every test; Ctrl-C ends" << std::endl;
  for (;;) {
    std::optional<Event> e = client.queue->Pop(std::nullopt);
    if (e->kind == Event::Interrupted) return kDone;
    if (e->kind == Event::Lost) {
      client.Lost();
      Error("connection to the diagnostics server lost");
      return kNoServer;
    }
    printer.Print(*e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  toolsupport::BlockStopSignals();

  CLI::App app{"Runs, stops and watches the tests of the diagnostics server.\n"
               "Exit codes: 0 done, 1 failed, 2 timeout, 3 restart, 4 start refused, "
               "5 no server or connection lost, 64 usage; with --host also 6 no ssh, "
               "7 host unreachable, 8 authentication refused, 9 forward refused.",
               "vorlu-diag"};
  app.require_subcommand(1, 1);

  remote::Options remoteOptions;
  CLI::Option* hostOption =
      app.add_option("--host", remoteOptions.host,
                     "reach the server on HOST through ssh (a forward of the server's socket; "
                     "the user's ssh configuration, keys and agent apply)")
          ->type_name("[USER@]HOST[:PORT]");
  app.add_option("--ssh-option", remoteOptions.sshOptions,
                 "pass -o OPTION to ssh (repeatable)")
      ->type_name("OPTION")
      ->needs(hostOption);
  app.add_option("--remote-socket", remoteOptions.remoteSocket,
                 "the server's socket on the host (default: what vorlu-diag socket-path says "
                 "there)")
      ->type_name("PATH")
      ->needs(hostOption);

  RunOptions run;
  CLI::App* runCommand =
      app.add_subcommand("run", "start a test, print its events until it ends, answer its "
                                "questions; the exit code tells how it ended");
  runCommand->add_option("group", run.group, "test group")->required();
  runCommand->add_option("name", run.test, "test name")->required();
  runCommand->add_flag("--flag", run.flag, "start with the flag set");
  CLI::Option* intOption =
      runCommand->add_option("--int", run.intParameter, "integer of the start parameter");
  CLI::Option* stringOption =
      runCommand->add_option("--string", run.stringParameter, "string of the start parameter");
  runCommand->add_option("--input", run.inputs,
                         "answer to the test's next input prompt (repeat for several)")
      ->type_name("TEXT");
  runCommand->add_option("--value", run.values,
                         "answer to the test's request for value NAME (repeatable)")
      ->type_name("NAME=VALUE");
  runCommand->add_option("--media", run.media,
                         "media to set when the test waits for media: NAME[,type=T][,width=N]"
                         "[,length=N][,weight=N][,color=C][,tab][,insert][,punches=N][,cycle=N]")
      ->type_name("MEDIA");
  runCommand->add_option("--timeout", run.timeout,
                         "give up (stop the test, exit 2) after this many seconds")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  runCommand->add_flag("--json", run.json, "print one JSON object per event");

  std::string stopGroup, stopTest;
  CLI::App* stopCommand = app.add_subcommand("stop", "stop a running test");
  stopCommand->add_option("group", stopGroup, "test group")->required();
  stopCommand->add_option("name", stopTest, "test name")->required();

  bool watchJson = false;
  CLI::App* watchCommand =
      app.add_subcommand("watch", "print every event of every test until interrupted");
  watchCommand->add_flag("--json", watchJson, "print one JSON object per event");

  CLI::App* socketPathCommand = app.add_subcommand(
      "socket-path", "print the socket path of the server, as the runtime works it out (with "
                     "--host: the socket on the host)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return kUsage;
  }

  // Through ssh, the runtime finds the server at the local end of a forward.
  remote::Forward forward;
  if (!remoteOptions.host.empty()) {
    if (*runCommand && run.timeout > 0) {
      remoteOptions.bound = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(run.timeout));
    }
    std::string why;
    if (int failed = forward.Open(remoteOptions, !*socketPathCommand, &why)) {
      Error(why);
      return failed;
    }
  }
  if (*socketPathCommand) {
    std::cout << (remoteOptions.host.empty() ? toolsupport::ServerSocket() : forward.RemoteSocket())
              << std::endl;
    return kDone;
  }
  if (*runCommand) {
    run.hasInt = intOption->count() > 0;
    run.hasString = stringOption->count() > 0;
    return TestRun(run).Go();
  }
  if (*stopCommand) return Stop(stopGroup, stopTest);
  return Watch(watchJson);
}
