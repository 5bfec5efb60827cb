// A minimal diagnostics client: starts a test (Example/Hello, or GROUP NAME from the command
// line), prints what the server reports, and exits 0 when the test passed.
#include <vorlu/vorlu.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>

namespace V = zelk::iface::Vorlu;

// The server calls these on the library's threads.
class Observer : public V::IDiagnosticsObserver {
 public:
  void testStartResult(const std::string& g, const std::string& n,
                       V::StartTestResult result) override {
    Print(g, n, "start result " + V::ToString(result));
    // A refusal has to end the wait here: the example server sends only testStartResult for a name
    // it does not know, so without this main would sit out the ten seconds and return 2 instead of
    // 1.
    if (result != V::STARTTESTRESULT_OK) Finish(1);
  }
  void testStarted(const std::string& g, const std::string& n) override { Print(g, n, "started"); }
  void testMessage(const std::string& g, const std::string& n, const std::string& m) override {
    Print(g, n, "message: " + m);
  }
  void testValueChanged(const std::string& g, const std::string& n, const std::string& name,
                        const V::TestValue& value) override {
    Print(g, n, name + " = " + value.toString());
  }
  void testStopped(const std::string& g, const std::string& n) override { Print(g, n, "stopped"); }
  void testValueRequested(const std::string& g, const std::string& n, const std::string& name,
                          const V::TestValue&) override {
    Print(g, n, "requests " + name + " (this example does not answer)");
  }
  void testEnded(const std::string& g, const std::string& n, V::TestEndedReason reason) override {
    Print(g, n, "ended " + V::ToString(reason));
    Finish(reason == V::TESTENDEDREASON_DONE ? 0 : 1);
  }

  // The exit code once the test has ended, 2 after ten seconds without an end.
  int WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up mutex_ while it sleeps, so Print and Finish can run on the library's
    // threads. Testing code_ rather than relying on the notification covers spurious wakeups and a
    // test that ended before main got here.
    return ended_.wait_for(lock, std::chrono::seconds(10), [this] { return code_ >= 0; }) ? code_
                                                                                          : 2;
  }

 private:
  void Print(const std::string& g, const std::string& n, const std::string& text) {
    // mutex_ is not recursive and Finish takes it too, so the callbacks call Print and Finish one
    // after the other, never one inside the other.
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << g << "/" << n << ": " << text << std::endl;
  }
  void Finish(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must be zero or more, because -1 means no end yet and would keep WaitForEnd asleep.
    code_ = code;
    ended_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable ended_;
  int code_ = -1;
};

int main(int argc, char** argv) {
  // Names count only as a pair: with a single argument both fall back to Example/Hello.
  const std::string group = argc == 3 ? argv[1] : "Example";
  const std::string name = argc == 3 ? argv[2] : "Hello";

  std::shared_ptr<V::IDiagnosticsManagement> management = V::IDiagnosticsManagement::Connect();
  if (!management) {
    std::cerr << "example client: no diagnostics server is running" << std::endl;
    return 5;
  }
  auto observer = std::make_shared<Observer>();
  std::shared_ptr<V::IDiagnostics> diagnostics = management->registerClient(observer);
  if (!diagnostics) return 5;

  // The call returns no result; acceptance, progress and the end all arrive through the observer.
  diagnostics->startTest(group, name, false, V::TestValue());
  const int code = observer->WaitForEnd();
  // Runs after a timeout as well, so the client also unregisters when no end was reported.
  diagnostics->unregisterClient(observer);
  return code;
}
