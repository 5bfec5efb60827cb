// The simulation engine of vorlu-diagd: an IDiagnosticsManagement that runs the catalog's tests.
//
// Every client gets its own IDiagnostics session. Each session delivers to its observer from a
// thread of its own, in order, so a slow or stuck client delays nobody else, and no observer is
// ever called inside a client's call. Each running test runs on a thread of its own. Every test
// event goes to every registered observer; the answer to startTest (testStartResult, and a
// testMessage saying why a start was refused) goes to the caller only, because it answers that
// call. A session lives as long as its client holds it: when the client lets go of its
// IDiagnostics, or its connection ends, the session and its observer reference go.
#ifndef VORLU_TOOLS_DIAGD_ENGINE_H
#define VORLU_TOOLS_DIAGD_ENGINE_H

#include "catalog.h"

#include <vorlu/interfaces.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace diagd {

class Session;
class Run;

class Engine : public Vorlu::IDiagnosticsManagement, public std::enable_shared_from_this<Engine> {
 public:
  // Receives one line per call and per event; called from several threads, one line at a time.
  using Log = std::function<void(const std::string& line)>;

  static std::shared_ptr<Engine> Make(Catalog catalog, Log log);
  ~Engine() override;

  std::shared_ptr<Vorlu::IDiagnostics> registerClient(
      std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) override;

  // Publishes this engine as the process's diagnostics server, and withdraws it.
  void Serve();
  void Withdraw();
  // Stops every running test and waits for the test threads; later starts are refused.
  void Shutdown();
  // Waits until every session has delivered what was queued for it, at most `limit`; false
  // when some had not.
  bool Drain(std::chrono::milliseconds limit);

  const Catalog& GetCatalog() const { return catalog_; }

 private:
  friend class Session;
  friend class Run;
  Engine(Catalog catalog, Log log);

  // From sessions: the calls of IDiagnostics, already logged.
  void Start(Session& caller, const std::string& group, const std::string& name, bool flag,
             const Vorlu::TestValue& parameter);
  void Stop(Session& caller, const std::string& group, const std::string& name);
  std::shared_ptr<Run> Running(const std::string& group, const std::string& name);
  void Forget(Session* session);

  // From runs: one event for every registered observer, and the end of a run.
  using Event = std::function<void(Vorlu::IDiagnosticsObserver&)>;
  void Broadcast(const std::string& line, const Event& event);
  // The run's last event, `ended`, is posted as it leaves the running tests.
  void Finished(const std::shared_ptr<Run>& run, const std::string& line, const Event& ended);
  std::vector<std::shared_ptr<Session>> LiveSessions();  // under mutex_

  void Write(const std::string& line);
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  const Catalog catalog_;
  const Log log_;
  std::mutex logMutex_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int nextClient_ = 1;
  bool shutDown_ = false;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<Run>> running_;  // by GROUP/NAME
  std::vector<std::thread> finished_;                     // threads of ended runs, to join
};

}  // namespace diagd

#endif
