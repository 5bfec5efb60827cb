// Implementations of the three interfaces that write each call they receive to a log, and a
// broker that counts its operations and otherwise behaves as the default one.
#ifndef VORLU_TESTS_BINDING_RECORDERS_H
#define VORLU_TESTS_BINDING_RECORDERS_H

#include <vorlu/vorlu.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

namespace Vorlu = zelk::iface::Vorlu;

// "proxy <id>" for a proxy, "null" for an empty reference, "local" for anything else.
template <typename I>
std::string DescribeReference(const std::shared_ptr<I>& reference) {
  // Empty references are answered first because casting an empty pointer also gives an empty
  // result, which would make null look like "local".
  if (!reference) return "null";
  // The cast asks the object at run time whether it also implements IProxy, so callers can pass a
  // plain interface pointer. A proxy with object id 200 comes out as "proxy 200".
  if (auto proxy = std::dynamic_pointer_cast<zelk::proglibs::narvo::IProxy>(reference)) {
    return "proxy " + std::to_string(proxy->GetObjectId());
  }
  return "local";
}

// Base of the recording classes, which inherit its constructor. The log is borrowed, not owned: it
// must be non-null and outlive each recorder that may still be called. Several recorders may share
// one log, which then shows their calls in a single order of arrival.
class Recorder {
 public:
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}

 protected:
  void Record(const std::string& line) { log_->push_back(line); }
  // Quoting makes an empty argument visible as '' and keeps a name with spaces, such as 'nozzle
  // check', readable as one argument. Quotes inside the text are not escaped.
  static std::string Q(const std::string& text) { return "'" + text + "'"; }

 private:
  std::vector<std::string>* log_;
};

// A line is the method name followed by its arguments in declaration order, with single spaces
// between. Tests compare whole lines, so a change to this format breaks their expectations.
class RecordingObserver : public Vorlu::IDiagnosticsObserver, public Recorder {
 public:
  using Recorder::Recorder;
  void testStartResult(const std::string& g, const std::string& n,
                       Vorlu::StartTestResult result) override {
    Record("testStartResult " + Q(g) + " " + Q(n) + " " + std::to_string(result));
  }
  void testStarted(const std::string& g, const std::string& n) override {
    Record("testStarted " + Q(g) + " " + Q(n));
  }
  void testMessage(const std::string& g, const std::string& n, const std::string& m) override {
    Record("testMessage " + Q(g) + " " + Q(n) + " " + Q(m));
  }
  void testValueChanged(const std::string& g, const std::string& n, const std::string& v,
                        const Vorlu::TestValue& value) override {
    Record("testValueChanged " + Q(g) + " " + Q(n) + " " + Q(v) + " " + value.toString());
  }
  void testStopped(const std::string& g, const std::string& n) override {
    Record("testStopped " + Q(g) + " " + Q(n));
  }
  void testValueRequested(const std::string& g, const std::string& n, const std::string& v,
                          const Vorlu::TestValue& value) override {
    Record("testValueRequested " + Q(g) + " " + Q(n) + " " + Q(v) + " " + value.toString());
  }
  void testEnded(const std::string& g, const std::string& n,
                 Vorlu::TestEndedReason reason) override {
    // The enum is logged as its number, not its name: TESTENDEDREASON_DONE gives "testEnded
    // 'print' 'nozzle check' 0".
    Record("testEnded " + Q(g) + " " + Q(n) + " " + std::to_string(reason));
  }
};

class RecordingDiagnostics : public Vorlu::IDiagnostics, public Recorder {
 public:
  using Recorder::Recorder;
  // Entries are owning references. While an observer proxy sits here it stays alive, so a test
  // that expects its release must clear this vector and drop its own copies first.
  std::vector<std::shared_ptr<Vorlu::IDiagnosticsObserver>> observers;  // as received
  bool throwOnStart = false;
  bool keepObservers = true;  // else each is let go inside the call, and that is recorded

  void unregisterClient(std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) override {
    Record("unregisterClient " + DescribeReference(observer));
    if (keepObservers) {
      observers.push_back(observer);
      return;
    }
    // Dropped before "let go" is recorded, so whatever this release sets off comes ahead of that
    // line. The object itself lives on if someone else still holds a reference.
    observer.reset();
    Record("let go");
  }
  void startTest(const std::string& g, const std::string& n, bool flag,
                 const Vorlu::TestValue& parameter) override {
    // The parentheses are needed because + binds tighter than ?:, so without them the text built
    // so far would become part of the condition.
    Record("startTest " + Q(g) + " " + Q(n) + " " + (flag ? "true" : "false") + " " +
           parameter.toString());
    // Thrown after recording, so the log shows that the call arrived even when it fails.
    if (throwOnStart) throw std::runtime_error("test rig not ready");
  }
  void stopTest(const std::string& g, const std::string& n) override {
    Record("stopTest " + Q(g) + " " + Q(n));
  }
  void sendTestInput(const std::string& g, const std::string& n, const std::string& i) override {
    Record("sendTestInput " + Q(g) + " " + Q(n) + " " + Q(i));
  }
  void setTestValue(const std::string& g, const std::string& n, const std::string& v,
                    const Vorlu::TestValue& value) override {
    Record("setTestValue " + Q(g) + " " + Q(n) + " " + Q(v) + " " + value.toString());
  }
  void setTestMedia(const std::string& g, const std::string& n,
                    const Vorlu::MediaId& media) override {
    Record("setTestMedia " + Q(g) + " " + Q(n) + " " + media.toString());
  }
};

class RecordingManagement : public Vorlu::IDiagnosticsManagement, public Recorder {
 public:
  using Recorder::Recorder;
  std::vector<std::shared_ptr<Vorlu::IDiagnosticsObserver>> observers;  // as received
  // Empty until a test sets it, and registerClient then returns null. The caller gets a copy, so
  // this member keeps the object alive after the caller lets go.
  std::shared_ptr<Vorlu::IDiagnostics> handOut;                         // what registerClient returns

  std::shared_ptr<Vorlu::IDiagnostics> registerClient(
      std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) override {
    Record("registerClient " + DescribeReference(observer));
    observers.push_back(observer);
    return handOut;
  }
};

// Counts its operations; makes what the default broker makes.
class CountingBroker : public Vorlu::InterfaceBroker {
 public:
  // The counters add up over the three interfaces: a management proxy and an observer proxy
  // together give 2. Each rises before the default broker is called, so an attempt counts even if
  // making the object throws.
  int proxiesMade = 0;
  int stubsMade = 0;
  // Counts the calls that go from a stub back to an interface instance.
  int lookups = 0;

  std::shared_ptr<zelk::proglibs::narvo::IProxy> makeDiagnosticsManagementProxy(
      int id, std::shared_ptr<zelk::proglibs::narvo::ConnectionHandler> h,
      std::shared_ptr<Vorlu::InterfaceBrokers> b) override {
    ++proxiesMade;
    // The qualified name calls the base version directly. An unqualified call would dispatch back
    // to this override and recurse without end; the same holds for the other overrides.
    return InterfaceBroker::makeDiagnosticsManagementProxy(id, h, b);
  }
  std::shared_ptr<zelk::proglibs::narvo::IStub> makeDiagnosticsManagementStub(
      void* o, int id, std::shared_ptr<zelk::proglibs::narvo::ConnectionHandler> h,
      std::shared_ptr<Vorlu::InterfaceBrokers> b,
      std::shared_ptr<Vorlu::IDiagnosticsManagement> i) override {
    ++stubsMade;
    return InterfaceBroker::makeDiagnosticsManagementStub(o, id, h, b, i);
  }
  std::shared_ptr<Vorlu::IDiagnosticsManagement> getDiagnosticsManagementInstance(
      std::shared_ptr<zelk::proglibs::narvo::IStub> s) override {
    ++lookups;
    return InterfaceBroker::getDiagnosticsManagementInstance(s);
  }
  std::shared_ptr<zelk::proglibs::narvo::IProxy> makeDiagnosticsProxy(
      int id, std::shared_ptr<zelk::proglibs::narvo::ConnectionHandler> h,
      std::shared_ptr<Vorlu::InterfaceBrokers> b) override {
    ++proxiesMade;
    return InterfaceBroker::makeDiagnosticsProxy(id, h, b);
  }
  std::shared_ptr<zelk::proglibs::narvo::IStub> makeDiagnosticsStub(
      void* o, int id, std::shared_ptr<zelk::proglibs::narvo::ConnectionHandler> h,
      std::shared_ptr<Vorlu::InterfaceBrokers> b,
      std::shared_ptr<Vorlu::IDiagnostics> i) override {
    ++stubsMade;
    return InterfaceBroker::makeDiagnosticsStub(o, id, h, b, i);
  }
  std::shared_ptr<Vorlu::IDiagnostics> getDiagnosticsInstance(
      std::shared_ptr<zelk::proglibs::narvo::IStub> s) override {
    ++lookups;
    return InterfaceBroker::getDiagnosticsInstance(s);
  }
  std::shared_ptr<zelk::proglibs::narvo::IProxy> makeDiagnosticsObserverProxy(
      int id, std::shared_ptr<zelk::proglibs::narvo::ConnectionHandler> h,
      std::shared_ptr<Vorlu::InterfaceBrokers> b) override {
    ++proxiesMade;
    return InterfaceBroker::makeDiagnosticsObserverProxy(id, h, b);
  }
  std::shared_ptr<zelk::proglibs::narvo::IStub> makeDiagnosticsObserverStub(
      void* o, int id, std::shared_ptr<zelk::proglibs::narvo::ConnectionHandler> h,
      std::shared_ptr<Vorlu::InterfaceBrokers> b,
      std::shared_ptr<Vorlu::IDiagnosticsObserver> i) override {
    ++stubsMade;
    return InterfaceBroker::makeDiagnosticsObserverStub(o, id, h, b, i);
  }
  std::shared_ptr<Vorlu::IDiagnosticsObserver> getDiagnosticsObserverInstance(
      std::shared_ptr<zelk::proglibs::narvo::IStub> s) override {
    ++lookups;
    return InterfaceBroker::getDiagnosticsObserverInstance(s);
  }
};

// A record holding a CountingBroker; `broker` points into it.
inline std::shared_ptr<Vorlu::InterfaceBrokers> MakeCountingBrokers(CountingBroker** broker) {
  auto brokers = std::make_shared<Vorlu::InterfaceBrokers>();
  auto counting = std::make_unique<CountingBroker>();
  *broker = counting.get();
  // Moving the unique_ptr hands over ownership without moving the broker, so the raw pointer given
  // to the caller stays valid as long as the record keeps this broker.
  brokers->broker = std::move(counting);
  return brokers;
}

}  // namespace testsupport

#endif
