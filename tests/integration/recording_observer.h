// The test process's observer: records every callback as a line of peer_common.h with the thread
// it ran on, and answers the server's "nest" messages by calling the server again.
#ifndef VORLU_TESTS_INTEGRATION_RECORDING_OBSERVER_H
#define VORLU_TESTS_INTEGRATION_RECORDING_OBSERVER_H

#include "peer_common.h"

#include <mutex>
#include <string>
#include <vector>

namespace ittest {

using namespace zelk::iface::Vorlu;
using itpeer::Line;

// Each callback is turned into one text line and handed to Add, which stores it with the test name
// and the calling thread under the mutex. Tests read the results through Entries or Lines, which
// return copies, so callbacks may go on arriving meanwhile. NestInto sets a pointer that is read
// without the mutex, so call it before messages can arrive.
class RecordingObserver : public IDiagnosticsObserver {
 public:
  struct Entry {
    std::string line;
    std::string name;
    long thread;
  };

  // Where a "nest" message with a depth above 0 calls back; not owned.
  void NestInto(IDiagnostics* diagnostics) { nestInto_ = diagnostics; }

  void testStartResult(const std::string& g, const std::string& n, StartTestResult r) override {
    Add(Line("testStartResult", g, n, r), n);
  }
  void testStarted(const std::string& g, const std::string& n) override {
    Add(Line("testStarted", g, n), n);
  }
  void testMessage(const std::string& g, const std::string& n, const std::string& m) override {
    Add(Line("testMessage", g, n, m), n);
    if (n == "nest" && nestInto_ != nullptr && m != "0") {
      // Add has released the mutex by now, so a testMessage that arrives inside this call can be
      // recorded. With the test server, "2" is answered by "1", then "0", which ends the chain:
      // three entries.
      nestInto_->sendTestInput(g, n, std::to_string(std::stoi(m) - 1));
    }
  }
  void testValueChanged(const std::string& g, const std::string& n, const std::string& vn,
                        const TestValue& v) override {
    Add(Line("testValueChanged", g, n, vn, v), n);
  }
  void testStopped(const std::string& g, const std::string& n) override {
    Add(Line("testStopped", g, n), n);
  }
  void testValueRequested(const std::string& g, const std::string& n, const std::string& vn,
                          const TestValue& v) override {
    Add(Line("testValueRequested", g, n, vn, v), n);
  }
  void testEnded(const std::string& g, const std::string& n, TestEndedReason r) override {
    Add(Line("testEnded", g, n, r), n);
  }

  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    // Entries locks and copies once, so the lines come from a single moment, in order of
    // recording.
    for (const auto& e : Entries()) out.push_back(e.line);
    return out;
  }

 private:
  void Add(std::string line, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // ThreadId is taken here because Add runs on the callback's own thread.
    entries_.push_back(Entry{std::move(line), name, itpeer::ThreadId()});
  }

  IDiagnostics* nestInto_ = nullptr;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace ittest

#endif
