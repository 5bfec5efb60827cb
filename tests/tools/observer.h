// An observer that records every event as one line of text, and waits for lines to arrive.
#ifndef VORLU_TESTS_TOOLS_OBSERVER_H
#define VORLU_TESTS_TOOLS_OBSERVER_H

#include <vorlu/interfaces.h>
#include <vorlu/tostring.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace toolstest {

namespace Vorlu = zelk::iface::Vorlu;

class RecordingObserver : public Vorlu::IDiagnosticsObserver {
 public:
  // Lines: "result G/N STARTTESTRESULT_OK", "started G/N", "message G/N TEXT",
  // "value G/N NAME INT-OR-STRING", "stopped G/N", "requested G/N NAME", "ended G/N REASON".
  void testStartResult(const std::string& g, const std::string& n,
                       Vorlu::StartTestResult result) override {
    Add("result " + g + "/" + n + " " + Vorlu::ToString(result));
  }
  void testStarted(const std::string& g, const std::string& n) override {
    if (onStarted) onStarted();
    Add("started " + g + "/" + n);
  }
  void testMessage(const std::string& g, const std::string& n, const std::string& m) override {
    Add("message " + g + "/" + n + " " + m);
  }
  void testValueChanged(const std::string& g, const std::string& n, const std::string& name,
                        const Vorlu::TestValue& value) override {
    Add("value " + g + "/" + n + " " + name + " " + Text(value));
  }
  void testStopped(const std::string& g, const std::string& n) override {
    Add("stopped " + g + "/" + n);
  }
  void testValueRequested(const std::string& g, const std::string& n, const std::string& name,
                          const Vorlu::TestValue&) override {
    Add("requested " + g + "/" + n + " " + name);
  }
  void testEnded(const std::string& g, const std::string& n,
                 Vorlu::TestEndedReason reason) override {
    Add("ended " + g + "/" + n + " " + Vorlu::ToString(reason));
  }

  // Waits until a line starting with `prefix` has arrived; false after `limit`.
  bool WaitFor(const std::string& prefix,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return Has(prefix); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::function<void()> onStarted;  // runs in testStarted, before the line is recorded

 private:
  static std::string Text(const Vorlu::TestValue& value) {
    if (value.hasStringValue()) return value.getStringValue();
    return value.hasIntValue() ? std::to_string(value.getIntValue()) : "-";
  }
  bool Has(const std::string& prefix) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace toolstest

#endif
