// A minimal diagnostics server: one test, Example/Hello, that says hello and passes.
// Serves until SIGINT or SIGTERM.
#include <vorlu/vorlu.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include <pthread.h>

namespace V = zelk::iface::Vorlu;

// One client's diagnostics object; it reports to that client's observer.
class Diagnostics : public V::IDiagnostics {
 public:
  explicit Diagnostics(std::shared_ptr<V::IDiagnosticsObserver> observer)
      : observer_(std::move(observer)) {}

  void startTest(const std::string& group, const std::string& name, bool,
                 const V::TestValue&) override {
    // Report from a thread of our own: a server should not call back inside the client's call.
    std::thread([observer = observer_, group, name] {
      if (group != "Example" || name != "Hello") {
        observer->testStartResult(group, name, V::STARTTESTRESULT_TEST_NOT_IMPLEMENTED);
        return;
      }
      observer->testStartResult(group, name, V::STARTTESTRESULT_OK);
      observer->testStarted(group, name);
      observer->testMessage(group, name, "hello from the example server");
      observer->testEnded(group, name, V::TESTENDEDREASON_DONE);
    }).detach();
  }

  // Nothing else to do in this example.
  void unregisterClient(std::shared_ptr<V::IDiagnosticsObserver>) override {}
  void stopTest(const std::string&, const std::string&) override {}
  void sendTestInput(const std::string&, const std::string&, const std::string&) override {}
  void setTestValue(const std::string&, const std::string&, const std::string&,
                    const V::TestValue&) override {}
  void setTestMedia(const std::string&, const std::string&, const V::MediaId&) override {}

 private:
  std::shared_ptr<V::IDiagnosticsObserver> observer_;
};

// The root object every client reaches. Registering is protected: a derived class does it.
class Server : public V::IDiagnosticsManagement, public std::enable_shared_from_this<Server> {
 public:
  std::shared_ptr<V::IDiagnostics> registerClient(
      std::shared_ptr<V::IDiagnosticsObserver> observer) override {
    return std::make_shared<Diagnostics>(std::move(observer));
  }
  void Serve() { RegisterServer(shared_from_this()); }
  void Withdraw() { UnregisterServer(); }
};

int main() {
  // Block the stop signals before the library starts threads; this thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = std::make_shared<Server>();
  server->Serve();
  std::cout << "example server: serving Example/Hello" << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  server->Withdraw();
  std::cout << "example server: stopped" << std::endl;
  return 0;
}
