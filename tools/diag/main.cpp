// vorlu-diag: runs, stops and watches diagnostic tests of the registered diagnostics server.
#include "../common/cli.h"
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
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

namespace Vorlu = zelk::iface::Vorlu;
using Clock = std::chrono::steady_clock;

using toolsupport::kBrokenPipe;
using toolsupport::kDone;
using toolsupport::kFailed;
using toolsupport::kInterrupted;
using toolsupport::kNoServer;
using toolsupport::kRefused;
using toolsupport::kRestart;
using toolsupport::kTimeout;
using toolsupport::kUsage;

// The names under which the simulated server announces that a test waits for sendTestInput or
// setTestMedia (a testValueChanged whose string value is the prompt).
constexpr const char* kAwaitingInput = "awaiting_input";
constexpr const char* kAwaitingMedia = "awaiting_media";

// One thing the main loop has to react to, from the server or from this process. Which fields
// carry meaning depends on the kind: result goes with StartResult, reason with Ended, text with
// Message, text and value with Value and Requested. Lost and Interrupted leave group and test
// empty, because they concern no single test.
struct Event {
  // The order matters: PrintJson uses the kind as an index into its table of names. The kinds that
  // come from observer calls stand first, in the order of that table, and Lost and Interrupted
  // stay last because the table has no entry for them.
  enum Kind { StartResult, Started, Message, Value, Stopped, Requested, Ended, Lost, Interrupted };
  Kind kind = Lost;
  std::string group, test;
  std::string text;  // the message, or the value's name
  Vorlu::TestValue value;
  Vorlu::StartTestResult result = Vorlu::STARTTESTRESULT_OK;
  Vorlu::TestEndedReason reason = Vorlu::TESTENDEDREASON_DONE;
  // Both times are taken when the Event is constructed, so a line shows when the call arrived here
  // and not when the main loop got round to printing it. The readable form uses this one, JSON the
  // UTC one.
  std::string time = toolsupport::ClockTime();
  std::string utc = toolsupport::UtcTime();
};

// What the observer, the signal thread and the main loop share.
class EventQueue {
 public:
  void Push(Event event) {
    {
      // The lock ends with this inner block, before the notification, so that a woken Pop does not
      // run straight into a mutex that is still held.
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // The next event; none when `until` passed first.
  std::optional<Event> Pop(std::optional<Clock::time_point> until) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked under the lock before and after each wait, so spurious wakeups do
    // no harm and an event pushed before Pop was called is not missed.
    auto ready = [this] { return !events_.empty(); };
    if (until) {
      // The result is false only if the queue is still empty at the deadline. An event that is
      // already queued is handed out even when the deadline lies in the past.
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
    // Only looks and removes nothing: the main loop still pops the same event later, in its turn,
    // and decides there how the program ends.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Event& e : events_) {
      if (e.kind == Event::Lost || e.kind == Event::Interrupted) return true;
      // The end of another test does not count, since the question being asked belongs to this
      // group and test alone.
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
  // The queue and the flag are shared rather than referenced, because the runtime may destroy the
  // observer after the Client that made it has gone.
  Observer(std::shared_ptr<EventQueue> queue, std::shared_ptr<std::atomic<bool>> leaving)
      : queue_(std::move(queue)), leaving_(std::move(leaving)) {}
  ~Observer() override {
    // The flag is set on each path where this client itself gives up the registration or already
    // knows of the loss. Without it such a path would queue a Lost event for a connection nobody
    // misses.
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
  // Fills what the test calls have in common; the caller adds the field that goes with its kind.
  // Constructing the Event here also stamps its time.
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

// Whether a progress bar is drawn on the terminal's current line (main thread only).
bool barOpen = false;

// Ends the bar's line, so that what follows starts on a line of its own.
void CloseBar() {
  // Does nothing when no bar is open, so callers may call it before any output without producing
  // empty lines.
  if (!barOpen) return;
  barOpen = false;
  std::cout << "\n" << std::flush;
}

// Every complaint goes through here so that an open bar is ended first; otherwise the text on
// standard error would be appended to the bar on the same terminal line.
void Error(const std::string& text) {
  CloseBar();
  toolsupport::Complain("vorlu-diag", text);
}

// Standard output was closed (a reader such as head left): the writes fail with EPIPE, since
// SIGPIPE is ignored.
// A pipe's writing end reports POLLERR once its reader has gone, before anything is written.
bool OutputGone() {
  // A stream that has failed stays failed, so one write that did not get through is enough to
  // report the output as gone from then on.
  if (!std::cout.good()) return true;
  // No events are requested because POLLERR is reported regardless, and the timeout of 0 makes
  // this a look that does not wait.
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

// How often a wait looks whether standard output is still read.
constexpr std::chrono::milliseconds kOutputCheck(250);

// The terminal's width in columns; 80 when it cannot be told.
int TerminalColumns() {
  // Asked anew for each redraw of the bar, so a resized window takes effect at the next progress
  // value. A width of 0 counts as unknown.
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    // COLUMNS has to be a whole number above 0; with "abc" or "0" the function goes on to the
    // default of 80.
    if (auto parsed = toolsupport::ParseInt32(columns); parsed && *parsed > 0) return *parsed;
  }
  return 80;
}

// One text for both places that report the loss: the complaint on standard error and the message
// of the last JSON record.
constexpr const char* kLost = "connection to the diagnostics server lost";

// --- Printing ---

std::string ValueText(const Vorlu::TestValue& value) {
  // A value may hold a string, an integer, both or neither. With the string a and the integer 3
  // the result is "a" / 3, with the integer alone just 3. The quotes mark the string, so that the
  // string "3" and the number 3 look different.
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

// The members int and string appear only when the value holds them, so a reader can tell an absent
// integer from 0 and an absent string from an empty one. The declared type is written in any case.
nlohmann::json ValueJson(const Vorlu::TestValue& value) {
  nlohmann::json j;
  j["type"] = TypeName(value.getType());
  if (value.hasIntValue()) j["int"] = value.getIntValue();
  if (value.hasStringValue()) j["string"] = value.getStringValue();
  return j;
}

// Prints events as lines, or as JSON objects. It writes no colour or bold, so NO_COLOR has
// nothing to turn off; on a terminal its only control sequence is the erase to the end of the line
// after a redrawn bar, and off a terminal it draws no bar.
class Printer {
 public:
  // JSON switches the terminal handling off even on a terminal, so the bar and its control
  // sequence cannot get between the records.
  explicit Printer(bool json) : json_(json), terminal_(!json && ::isatty(STDOUT_FILENO)) {}

  void Print(const Event& e) {
    if (json_) return PrintJson(e);
    const std::string head = e.time + "  " + toolsupport::OneLine(e.group + "/" + e.test) + "  ";
    // Only a value named progress with an integer is drawn as a bar. Off a terminal, or without
    // the integer, it falls through and is printed as an ordinary value line.
    if (terminal_ && e.kind == Event::Value && e.text == "progress" && e.value.hasIntValue()) {
      // The number comes from the server, so it is clamped: 140 is drawn as 100 and -5 as 0. Bar
      // relies on this range, since it turns the number into lengths of strings.
      const int percent = std::max(0, std::min(100, e.value.getIntValue()));
      // The carriage return goes back to the start of the line, so each bar overwrites the one
      // before. The erase sequence removes what a longer earlier line left behind.
      std::cout << "\r" << Bar(head, percent, TerminalColumns()) << "\x1b[K";
      // Below 100 the cursor stays on the bar's line and CloseBar has to end it later. At 100 the
      // line is ended here, so the next output needs no extra line break.
      barOpen = percent < 100;
      if (!barOpen) std::cout << "\n";
      std::cout.flush();
      return;
    }
    Line(head + Describe(e));
  }

  // The connection was lost: in --json a last record says so.
  void Lost() {
    if (!json_) return;
    nlohmann::json j;
    j["time"] = toolsupport::UtcTime();
    j["event"] = "connectionLost";
    j["message"] = kLost;
    std::cout << j.dump() << std::endl;
  }

  // "HEAD[#####.....] 40%", at most `columns - 1` wide so that it never wraps: the bar takes
  // what is left of the line (at most 40), the head is cut when even the number does not fit.
  static std::string Bar(const std::string& head, int percent, int columns) {
    // For 80 columns, a head of 30 characters and 40 percent, the number takes 4 characters with
    // its space, so the room is 80 - 1 - 34 - 2 = 43. The width is then capped at 40, 16 of it
    // filled, and the line is 76 characters long.
    const std::string number = " " + std::to_string(percent) + "%";
    const int room = columns - 1 - static_cast<int>(head.size() + number.size()) - 2;
    // With fewer than 5 cells the bar is dropped and only the number follows the head. The cut to
    // columns - 1 applies to this form alone; the form with the bar fits by its calculation. The
    // max keeps the length from turning negative.
    if (room < 5) {
      std::string line = head + std::to_string(percent) + "%";
      return line.substr(0, static_cast<std::size_t>(std::max(0, columns - 1)));
    }
    const int width = std::min(40, room);
    // The division rounds down, so the bar is full only at 100: at 99 percent a width of 40 gives
    // 39 cells.
    const int filled = width * percent / 100;
    return head + "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]" + number;
  }

  // A note of this client's own doing, in the readable form only.
  void Note(const std::string& text) {
    // Left out of JSON, where each line stands for an event and these notes are not events.
    if (!json_) Line("              -> " + toolsupport::OneLine(text));
  }

 private:
  void Line(const std::string& text) {
    // An open bar is ended first, so a message that arrives between two progress values does not
    // overwrite it. The next progress value then starts a new bar below.
    CloseBar();
    std::cout << text << std::endl;
  }

  // Text that the server chose freely goes through OneLine here or in ValueText and Prompt, so one
  // event stays one line.
  static std::string Describe(const Event& e) {
    switch (e.kind) {
      case Event::StartResult: return "start result " + Vorlu::ToString(e.result);
      case Event::Started: return "started";
      case Event::Message: return "message: " + toolsupport::OneLine(e.text);
      case Event::Value:
        // The two announcements arrive as ordinary value changes and are told apart by name only.
        // TestRun::Go compares the same two names to decide whether an answer is due.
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

  // A value without a string gives an empty prompt, and the line then ends after the colon.
  static std::string Prompt(const Vorlu::TestValue& value) {
    return toolsupport::OneLine(value.getOrDefaultStringValue(""));
  }

  void PrintJson(const Event& e) {
    static const char* names[] = {"testStartResult", "testStarted", "testMessage",
                                  "testValueChanged", "testStopped", "testValueRequested",
                                  "testEnded"};
    // Has to come before the table is indexed: it has seven names, and these two kinds would reach
    // past its end. The loss is reported by Lost instead.
    if (e.kind == Event::Lost || e.kind == Event::Interrupted) return;
    nlohmann::json j;
    j["time"] = e.utc;
    j["event"] = names[e.kind];
    j["group"] = e.group;
    j["test"] = e.test;
    // Started and Stopped add nothing, as group and test already say it all; they take the default
    // branch.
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
};

// --- Connection ---

// One registered client: the management reference, its IDiagnostics and the observer.
class Client {
 public:
  Client() = default;
  // A copy would share the registration, and each destructor would try to end it.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and registers; on failure prints why and returns the exit code.
  int Open() {
    management_ = Vorlu::IDiagnosticsManagement::Connect();
    if (!management_) {
      // The runtime says why when it refused (a socket directory or a server it does not
      // trust); else nobody listens.
      const std::string why = zelk::proglibs::narvo::LastRefusal(toolsupport::kServerName);
      // Two different complaints lead to the same exit code: a refusal is passed on with its
      // reason, while an empty reason means that nobody listens, and the text then says how to
      // start or find a server.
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
    // Only a weak reference is kept. A strong one would keep the observer alive after the runtime
    // dropped its stub, so its destructor would not run and the loss of the connection would go
    // unnoticed.
    observer_ = observer;
    try {
      // The local strong reference ends with Open, after the registration has been made. On both
      // failing paths the flag is set before that, so the observer that dies here queues no Lost
      // event beside the error already printed.
      diagnostics = management_->registerClient(observer);
    } catch (const zelk::proglibs::narvo::RemoteError& refused) {
      *leaving_ = true;
      Error("the diagnostics server refused this client: " + toolsupport::OneLine(refused.what()));
      return kNoServer;
    }
    // No exception but no interface either is treated as a lost connection, so a caller may use
    // diagnostics without a check once Open has returned 0.
    if (!diagnostics) {
      *leaving_ = true;
      Error(kLost);
      return kNoServer;
    }
    return 0;
  }

  ~Client() {
    // There is nothing to undo if the connection is lost, the registration failed or Open was not
    // called. In the remaining case the flag is set before the call, so that the observer's end is
    // not taken for a loss.
    if (*leaving_ || !diagnostics) return;
    *leaving_ = true;
    // The lock gives nothing if the runtime has dropped the observer in the meantime, and then
    // there is no registration left to end.
    if (auto observer = observer_.lock()) diagnostics->unregisterClient(observer);
  }

  // The connection is gone: nothing more to tell the server.
  void Lost() { *leaving_ = true; }

  // Exists from construction on, before Open, so that ForwardSignals can be given the queue first.
  // The observer and the detached signal thread hold it too and may outlive this object.
  const std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  std::shared_ptr<Vorlu::IDiagnostics> diagnostics;

 private:
  // Shared with the observer, which reads it in its destructor, possibly on a thread of the
  // runtime; hence the atomic.
  std::shared_ptr<std::atomic<bool>> leaving_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Vorlu::IDiagnosticsManagement> management_;
  std::weak_ptr<Vorlu::IDiagnosticsObserver> observer_;
};

// SIGINT and SIGTERM become an Interrupted event, and the process ends 3 s later at the latest. Blocked before any thread starts, so the
// runtime's threads inherit the mask and only this thread takes them.
void ForwardSignals(const std::shared_ptr<EventQueue>& queue) {
  // Needs BlockStopSignals to have run in main already. If a thread had the signals unblocked, the
  // system could deliver them there with their default action instead of to sigwait.
  sigset_t signals = toolsupport::StopSignals();
  std::thread([signals, queue]() mutable {
    int signal = 0;
    // One signal is taken and no more: after it this thread only waits to end the process. A
    // second Ctrl-C therefore neither hastens nor changes anything.
    if (sigwait(&signals, &signal) != 0) return;
    Event e;
    e.kind = Event::Interrupted;
    // The normal way out: the main loop pops the event, stops the test if need be and returns from
    // main, usually long before the wait below is over. The exit code is then the one the command
    // chose.
    queue->Push(std::move(e));
    // The main thread may be inside a call that does not return; do not outlive the signal.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // _Exit runs no destructors, so the forward object in main would not get to clean up; this
    // call has to come before it.
    remote::StopNow();
    std::_Exit(kInterrupted);
  }).detach();
}

// Reads one line from a terminal, giving up when the queue holds an event that ends the wait.
std::optional<std::string> AskTerminal(const std::string& prompt, EventQueue& queue,
                                       const std::string& group, const std::string& test) {
  // Without a terminal nobody can be asked, so a script gets its answer at once and the caller
  // turns it into a usage error rather than a hang.
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  // The prompt goes to standard error, which keeps standard output to events even when it is
  // redirected to a file or a JSON reader.
  std::cerr << prompt << std::flush;
  std::string line;
  for (;;) {
    // Checked before each wait of at most 100 ms, so the prompt is abandoned shortly after the
    // test ends, the connection is lost or a signal comes, without a key being pressed.
    if (queue.Interrupting(group, test)) {
      std::cerr << "\n";
      return std::nullopt;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, 100);
    // An interrupted poll is no error and leads to another round; any other failure counts as
    // having no answer.
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char c;
    // Reads single bytes past the stream buffers. If a buffered stream took more than one line,
    // the rest would sit in its buffer where the next poll could not see it.
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    // End of input or a read error gives no answer, and characters typed so far are discarded. An
    // empty line, in contrast, is a valid answer: an empty string.
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Leaves *value untouched when it returns false. An empty text or one without digits makes stoll
// throw, "12x" fails because only 2 of 3 characters were used, and 2147483648 fails the range
// check.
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
  // The comma separates without any escape, so no name or value can contain one. The first part is
  // the name and the others may come in any order: "Roll,width=80,tab" sets the name, a width of
  // 80 and the tab mark.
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
    // Without an equals sign the key is the whole part and the value empty. With several, the
    // first one splits, so "type=a=b" has the value a=b.
    const std::size_t eq = part.find('=');
    const std::string key = part.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    int number = 0;
    // Worked out once for all keys. A numeric key with a bad value, such as "width=wide", matches
    // no branch below and ends in the refusal that quotes the whole part.
    const bool numeric = ParseInt(value, &number);
    // A bare word is required for the two marks: "tab=1" is refused, just as "type" without an
    // equals sign is.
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
  // An empty text yields no part at all, so the check inside the loop does not run and the missing
  // name has to be caught here.
  if (first) {
    *problem = "the media needs a name first";
    return std::nullopt;
  }
  return media;
}

// A reason outside the four listed, which a server could send as a plain number, falls past the
// switch and counts as failed rather than as success.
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
  // Tell an option that was given from its default, so that --int 0 and --string with an empty
  // text still reach the server as values.
  bool hasInt = false, hasString = false;
  std::vector<std::string> inputs;
  std::vector<std::string> values;  // NAME=VALUE
  std::string media;
  double timeout = 0;  // seconds; 0: none
  bool json = false;
};

// Carries out the run command: checks the prepared answers, starts the test, then handles events
// one at a time until something decides the exit code. The Answer methods return -1 to go on or an
// exit code to end the loop; Client unregisters when the object is destroyed.
class TestRun {
 public:
  explicit TestRun(const RunOptions& options) : o_(options), printer_(options.json) {}

  int Go() {
    // All answers are parsed before connecting, so a malformed option ends with a usage error and
    // no test has been started.
    std::map<std::string, std::string> answers;
    for (const std::string& pair : o_.values) {
      const std::size_t eq = pair.find('=');
      // "NAME=" is allowed and gives an empty answer, "=x" is not. In "A=b=c" the first sign
      // splits, and if a name is given twice the later value replaces the earlier one.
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
    // If both options are given, one parameter carries the string and the integer together, with
    // the type set to string.
    if (o_.hasString) {
      parameter.setType(Vorlu::TESTVALUETYPE_STRING_TYPE);
      parameter.setStringValue(o_.stringParameter);
    }
    if (o_.hasInt) parameter.setIntValue(o_.intParameter);

    // Set up before connecting, so that Ctrl-C also ends a connection attempt that hangs, after 3
    // s at the latest.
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
      // Each wait lasts at most 250 ms, even without a timeout, so a test that is silent for
      // minutes still notices that its reader has gone.
      const Clock::time_point tick = Clock::now() + kOutputCheck;
      // Waits for the earlier of the two moments: with 100 ms left until the timeout the wait is
      // 100 ms, otherwise the full tick.
      std::optional<Event> e = client_.queue->Pop(until && *until < tick ? *until : tick);
      if (!e && OutputGone()) {
        // Stopped only once the start was accepted. Before that, a test running under this name
        // may belong to another client.
        if (accepted) client_.diagnostics->stopTest(o_.group, o_.test);
        return kBrokenPipe;
      }
      // Only the tick has passed and not the timeout, so the loop waits again.
      if (!e && !(until && Clock::now() >= *until)) continue;
      if (!e) {
        Error("no end within " + toolsupport::OneLine(FormatSeconds()) + " s; stopping the test");
        client_.diagnostics->stopTest(o_.group, o_.test);
        return kTimeout;
      }
      if (e->kind == Event::Lost) {
        // Has to come before the return, so that the destructor of Client does not call a server
        // that is no longer there.
        client_.Lost();
        printer_.Lost();
        Error(kLost);
        return kNoServer;
      }
      if (e->kind == Event::Interrupted) {
        if (accepted) client_.diagnostics->stopTest(o_.group, o_.test);
        Error(accepted ? "interrupted; test stopped" : "interrupted");
        return kInterrupted;
      }
      if (OutputGone()) {
        // Nobody reads on: stop what this run started and end without a word.
        if (accepted) client_.diagnostics->stopTest(o_.group, o_.test);
        return kBrokenPipe;
      }
      // Lost and Interrupted have empty names and would be dropped by this filter, which is why
      // they are handled above it.
      if (e->group != o_.group || e->test != o_.test) continue;
      if (!accepted) {
        // Before our start result only its reason matters; the rest is an earlier run's.
        if (e->kind == Event::Message) printer_.Print(*e);
        if (e->kind != Event::StartResult) continue;
        printer_.Print(*e);
        // A refusal ends the run without a stopTest, as this run has started nothing.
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
      // The event is printed before it is answered, so the output shows the question first and the
      // note about the answer after it.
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
    // AskTerminal gives no text in two cases: nobody can answer, or the wait has become pointless.
    // In the second, -1 sends the caller back to the loop, which pops the waiting event and ends
    // with its exit code instead of a usage error.
    if (client_.queue->Interrupting(o_.group, o_.test)) return -1;  // the loop handles it
    Error(o_.group + "/" + o_.test + " waits for " + what + "; answer it with " + option);
    client_.diagnostics->stopTest(o_.group, o_.test);
    return kUsage;
  }

  int AnswerValue(const Event& e) {
    const bool wantInt = e.value.getType() == Vorlu::TESTVALUETYPE_INT_TYPE;
    auto found = answers_.find(e.text);
    std::optional<std::string> text;
    // The prepared answer is not used up: the same --value serves again if the test asks for that
    // name once more.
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
      // Only a request for an integer is checked here. Every other type, an unknown one included,
      // is answered with the text as a string.
      if (!wantInt) {
        answer.setStringValue(*text);
      } else if (ParseInt(*text, &number)) {
        answer.setIntValue(number);
      } else {
        Error("value " + e.text + " must be an integer, not \"" + toolsupport::OneLine(*text) +
              "\"");
        // A bad value from the command line would fail the same way on each round, so the test is
        // given up. Only an answer typed at the terminal is asked for again.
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
    // Prepared inputs are used up in the order given, one for each prompt. With two --input
    // options the third prompt goes to the terminal.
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
    // Starts from the --media description, which is kept and serves each request. The loop runs
    // only without one, and repeats until a typed description can be parsed or no answer comes.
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

  // A reference, so the options must outlive the run; those in main do.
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
  // One fixed deadline for the whole wait. Events of other tests are skipped below without
  // extending it, so a busy server cannot keep the command waiting.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::optional<Event> e = client.queue->Pop(until);
    if (!e) {
      Error("the server did not confirm the stop within 5 s");
      return kTimeout;
    }
    if (e->kind == Event::Lost) {
      client.Lost();
      Error(kLost);
      return kNoServer;
    }
    if (e->kind == Event::Interrupted) {
      Error("interrupted");
      return kInterrupted;
    }
    if (e->group != group || e->test != test) continue;
    // The server's answer for a test that does not run is recognised by this exact message text;
    // no other message ends the wait.
    if (e->kind == Event::Message && e->text == "not running") {
      Error(toolsupport::OneLine(group + "/" + test) + " is not running");
      return kFailed;
    }
    // Any end reason counts as stopped, since this command reports whether the test is over and
    // not how it went.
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
  // Written to standard error, so that a redirected standard output holds only events.
  if (!json) std::cerr << "watching every test; Ctrl-C ends" << std::endl;
  for (;;) {
    std::optional<Event> e = client.queue->Pop(Clock::now() + kOutputCheck);
    if (!e) {
      // In a quiet spell nothing is written and no write could fail, so the idle tick has to look
      // for the reader itself.
      if (OutputGone()) return kBrokenPipe;
      continue;
    }
    // Ctrl-C is the regular way to end watching and therefore counts as done here, unlike in run
    // and stop.
    if (e->kind == Event::Interrupted) return kDone;
    if (e->kind == Event::Lost) {
      client.Lost();
      printer.Lost();
      Error(kLost);
      return kNoServer;
    }
    printer.Print(*e);
    if (OutputGone()) return kBrokenPipe;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must stay the first statement: threads inherit the mask of the thread that starts them, and
  // one started earlier would still receive the stop signals itself.
  toolsupport::BlockStopSignals();

  CLI::App app{"Runs, stops and watches the tests of the diagnostics server.\n"
               "Exit codes: 0 done, 1 failed, 2 timeout, 3 restart, 4 start refused, "
               "5 no server or connection lost, 6 no ssh, 7 host unreachable, 8 authentication "
               "refused, 9 forward refused (6 to 9 with --host), 64 usage, 130 interrupted, "
               "141 output closed (see vorlu-diag(1)).",
               "vorlu-diag"};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", std::string("vorlu-diag ") + VORLU_VERSION,
                       "print the version and exit");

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
  // Read as text and converted after parsing, so that a bad number is reported in the tool's own
  // words, with the range it accepts.
  std::string intText, timeoutText;
  CLI::App* runCommand =
      app.add_subcommand("run", "start a test, print its events until it ends, answer its "
                                "questions; the exit code tells how it ended");
  runCommand->add_option("GROUP", run.group, "test group")->required();
  runCommand->add_option("NAME", run.test, "test name")->required();
  runCommand->add_flag("--flag", run.flag, "start with the flag set");
  CLI::Option* intOption =
      runCommand->add_option("--int", intText, "integer of the start parameter")->type_name("N");
  CLI::Option* stringOption =
      runCommand->add_option("--string", run.stringParameter, "string of the start parameter")
          ->type_name("TEXT");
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
  CLI::Option* timeoutOption =
      runCommand->add_option("--timeout", timeoutText,
                             "give up (stop the test, exit 2) after this many seconds")
          ->type_name("SECONDS");
  runCommand->add_flag("--json", run.json, "print one JSON object per event");

  std::string stopGroup, stopTest;
  CLI::App* stopCommand = app.add_subcommand("stop", "stop a running test");
  stopCommand->add_option("GROUP", stopGroup, "test group")->required();
  stopCommand->add_option("NAME", stopTest, "test name")->required();

  bool watchJson = false;
  CLI::App* watchCommand =
      app.add_subcommand("watch", "print every event of every test until interrupted");
  watchCommand->add_flag("--json", watchJson, "print one JSON object per event");

  CLI::App* socketPathCommand = app.add_subcommand(
      "socket-path", "print the socket path of the server, as the runtime works it out (with "
                     "--host: the socket on the host)");
  std::string helpTopic;
  CLI::App* helpCommand = app.add_subcommand("help", "show the help of vorlu-diag or of a command");
  helpCommand->add_option("COMMAND", helpTopic, "run, stop, watch or socket-path");

  try {
    // Help and version requests arrive as exceptions too. They derive from ParseError, so their
    // handlers have to stand before the general one or they would be reported as usage errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    Error(toolsupport::UsageProblem(app, error));
    return kUsage;
  }

  // Handled before anything touches the network, so help needs neither a server nor ssh.
  if (*helpCommand) {
    if (helpTopic.empty()) {
      std::cout << app.help();
      return kDone;
    }
    for (CLI::App* command : {runCommand, stopCommand, watchCommand, socketPathCommand}) {
      if (command->get_name() == helpTopic) {
        std::cout << command->help();
        return kDone;
      }
    }
    Error("help: unknown command \"" + helpTopic +
          "\" (the commands are run, stop, watch, socket-path)");
    return kUsage;
  }
  if (*runCommand) {
    run.hasInt = intOption->count() > 0;
    run.hasString = stringOption->count() > 0;
    if (run.hasInt) {
      std::optional<std::int32_t> value = toolsupport::ParseInt32(intText);
      if (!value) {
        Error("--int wants a whole number from -2147483648 to 2147483647, not \"" +
              toolsupport::OneLine(intText) + "\"");
        return kUsage;
      }
      run.intParameter = *value;
    }
    // Checked by count because 0 in RunOptions means no timeout. An explicit --timeout 0 is
    // refused by ParseSeconds instead of quietly meaning unlimited.
    if (timeoutOption->count() > 0) {
      std::optional<double> seconds = toolsupport::ParseSeconds(timeoutText);
      if (!seconds) {
        Error("--timeout wants a number of seconds above 0 (such as 2.5), not \"" +
              toolsupport::OneLine(timeoutText) + "\"");
        return kUsage;
      }
      run.timeout = *seconds;
    }
  }

  // Through ssh, the runtime finds the server at the local end of a forward.
  remote::Forward forward;
  // The forward is declared outside the try block below, so it outlives the Client inside each
  // command and is still there when that unregisters.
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
  // Comes after the forward was opened, because with --host the path is known only from there, and
  // before any connection to the server is made.
  if (*socketPathCommand) {
    std::cout << (remoteOptions.host.empty() ? toolsupport::ServerSocket() : forward.RemoteSocket())
              << std::endl;
    return kDone;
  }
  try {
    // The commands return their exit codes as plain values; only failed calls and failures of this
    // process itself leave them as exceptions, and both end with kNoServer but with different
    // texts.
    if (*runCommand) return TestRun(run).Go();
    if (*stopCommand) return Stop(stopGroup, stopTest);
    return Watch(watchJson);
  } catch (const zelk::proglibs::narvo::RemoteError& failed) {
    Error("the diagnostics server failed a call: " + toolsupport::OneLine(failed.what()));
    return kNoServer;
  } catch (const std::exception& failed) {
    // A thread or memory that could not be had here: the server failed nothing.
    Error("cannot go on: " + toolsupport::OneLine(failed.what()));
    return kNoServer;
  }
}
