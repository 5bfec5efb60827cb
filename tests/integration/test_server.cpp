// A diagnostics server for the integration tests. It records every call that arrives in the log
// file given as its argument and answers the test names below through the client's observer.
// Runs until SIGTERM (unregisters, then exits 0) or until it is killed.
//
//   startTest(g, "report", ...)       sends the fixed report of peer_common.h
//   stopTest("echo", n)               calls testStopped("echo", n) inside the call
//   stopTest(g, "hang")               never returns
//   sendTestInput(g, "nest", "N")     calls testMessage(g, "nest", "N") inside the call
//   sendTestInput(g, "callback", x)   calls testMessage(g, "callback", x), logs its return
//   sendTestInput(g, "slow", "ms")    sleeps, then returns
//   sendTestInput("ctl", "unregister", "thread" | "inline")
//                                     unregisters on another thread or inside the call
#include "peer_common.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using namespace itpeer;

std::unique_ptr<Log> gLog;

class Diagnostics : public IDiagnostics {
 public:
  Diagnostics(std::shared_ptr<IDiagnosticsObserver> observer, int id)
      : observer_(std::move(observer)), id_(id) {}
  ~Diagnostics() override { gLog->Write("destroyed " + std::to_string(id_)); }

  void unregisterClient(std::shared_ptr<IDiagnosticsObserver> observer) override {
    gLog->Write("unregisterClient same=" + std::to_string(observer == observer_));
    observer_.reset();
  }
  void startTest(const std::string& g, const std::string& n, bool flag,
                 const TestValue& p) override {
    gLog->Write(Line("startTest", g, n, flag, p));
    if (n == "report" && observer_) SendReport(*observer_);
  }
  void stopTest(const std::string& g, const std::string& n) override {
    gLog->Write(Line("stopTest", g, n));
    if (n == "hang") {
      gLog->Write("hanging");
      for (;;) ::pause();
    }
    if (g == "echo" && observer_) observer_->testStopped(g, n);
  }
  void sendTestInput(const std::string& g, const std::string& n, const std::string& in) override;
  void setTestValue(const std::string& g, const std::string& n, const std::string& vn,
                    const TestValue& v) override {
    gLog->Write(Line("setTestValue", g, n, vn, v));
  }
  void setTestMedia(const std::string& g, const std::string& n, const MediaId& m) override {
    gLog->Write(Line("setTestMedia", g, n, m));
  }

 private:
  std::shared_ptr<IDiagnosticsObserver> observer_;
  const int id_;
};

class Management : public IDiagnosticsManagement {
 public:
  std::shared_ptr<IDiagnostics> registerClient(
      std::shared_ptr<IDiagnosticsObserver> observer) override {
    int id = ++clients_;
    gLog->Write("created " + std::to_string(id) + " observer=" + std::to_string(observer != nullptr));
    // The server keeps no reference: the client's references alone keep it alive.
    return std::make_shared<Diagnostics>(std::move(observer), id);
  }
  static void Register(std::shared_ptr<IDiagnosticsManagement> server) { RegisterServer(server); }
  static void Unregister() { UnregisterServer(); }

 private:
  std::atomic<int> clients_{0};
};

void Diagnostics::sendTestInput(const std::string& g, const std::string& n,
                                const std::string& in) {
  gLog->Write(Line("sendTestInput", g, n, in));
  if (n == "nest") {
    gLog->Write("nest " + in + " tid=" + std::to_string(ThreadId()));
    if (observer_) observer_->testMessage(g, n, in);
  } else if (n == "callback") {
    gLog->Write("calling back");
    if (observer_) observer_->testMessage(g, n, in);
    gLog->Write("callback returned");
  } else if (n == "slow") {
    gLog->Write("slow start");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(in.c_str())));
    gLog->Write("slow done");
  } else if (g == "ctl" && n == "unregister") {
    if (in == "inline") {
      Management::Unregister();
      gLog->Write("unregistered");
    } else {
      std::thread([] {
        Management::Unregister();
        gLog->Write("unregistered");
      }).detach();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gLog = std::make_unique<Log>(argv[1]);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it
  Management::Register(std::make_shared<Management>());
  gLog->Write("registered pid=" + std::to_string(::getpid()));
  int signal = 0;
  sigwait(&stop, &signal);
  Management::Unregister();
  gLog->Write("stopped");
  std::_Exit(0);
}
