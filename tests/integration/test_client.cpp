// A diagnostics client for the integration tests. Usage: test_client MODE LOG [ARGS].
//   calls LOG N TAG   N calls of stopTest("echo", "TAG-i"); each must bring back exactly its own
//                     testStopped. Exit 0 when all did, 1 otherwise, 3 without a server.
//   stall LOG         asks for a callback and blocks inside it for good.
//   slow LOG MS       makes a call that the server takes MS milliseconds to answer.
#include "peer_common.h"

#include <cstdlib>
#include <mutex>

namespace {

using namespace itpeer;

class Observer : public IDiagnosticsObserver {
 public:
  explicit Observer(const Log& log, bool stall) : log_(log), stall_(stall) {}
  void testStartResult(const std::string&, const std::string&, StartTestResult) override {}
  void testStarted(const std::string&, const std::string&) override {}
  void testMessage(const std::string&, const std::string&, const std::string&) override {
    if (!stall_) return;
    log_.Write("client in callback");
    for (;;) ::pause();
  }
  void testValueChanged(const std::string&, const std::string&, const std::string&,
                        const TestValue&) override {}
  void testStopped(const std::string&, const std::string& n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.push_back(n);
  }
  void testValueRequested(const std::string&, const std::string&, const std::string&,
                          const TestValue&) override {}
  void testEnded(const std::string&, const std::string&, TestEndedReason) override {}

  std::vector<std::string> Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  const Log& log_;
  const bool stall_;
  std::mutex mutex_;
  std::vector<std::string> stopped_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  Log log(argv[2]);
  auto management = IDiagnosticsManagement::Connect();
  if (!management) {
    log.Write("client no server");
    return 3;
  }
  auto observer = std::make_shared<Observer>(log, mode == "stall");
  auto diagnostics = management->registerClient(observer);
  if (!diagnostics) return 1;

  if (mode == "calls" && argc >= 5) {
    const int count = std::atoi(argv[3]);
    const std::string tag = argv[4];
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
      sent.push_back(tag + "-" + std::to_string(i));
      diagnostics->stopTest("echo", sent.back());
    }
    bool ok = observer->Stopped() == sent;
    log.Write("client " + tag + (ok ? " ok" : " wrong callbacks"));
    return ok ? 0 : 1;
  }
  if (mode == "stall") {
    diagnostics->sendTestInput("g", "callback", "x");
    return 1;  // not reached: the callback never returns
  }
  if (mode == "slow" && argc >= 4) {
    log.Write("client calling");
    diagnostics->sendTestInput("g", "slow", argv[3]);
    log.Write("client returned");
    return 0;
  }
  return 2;
}
