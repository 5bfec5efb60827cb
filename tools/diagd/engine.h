// The simulation engine of vorlu-diagd: an IDiagnosticsManagement that runs the catalog's tests.
//
// Every client gets its own IDiagnostics session, and each session a delivery lane (delivery.h):
// its events reach its observer in order, from a thread of its own, so a slow, stopped or dead
// client delays nobody else, and no observer is ever called inside a client's call. Each running
// test runs on a thread of its own. Every test event goes to every registered observer; the answer
// to startTest (testStartResult, and a testMessage saying why a start was refused) goes to the
// caller only, because it answers that call.
//
// A session ends when its client lets go of its IDiagnostics or its connection ends, whichever
// comes first (Serve gives each client connection an object of its own, so the engine hears of
// the end at once). A test whose starting session ends is stopped: the others hear a testMessage
// saying that its client is gone, then testStopped and testEnded TESTENDEDREASON_FAILED.
// A registration past the delivery bounds is refused: registerClient throws, and the client's
// call fails with the reason.
//
// Threads: the IDiagnostics calls come on the runtime's threads and never wait on a client,
// not even to let go of a reference of its observer (that waits for the client too): what no
// lane keeps goes to Delivery::LetGo.
// Lock order: Engine::mutex_, then the lock of a cut (a post that closes the lanes holding the
// most, delivery.h), then Delivery's bookkeeping lock or a Run's lock or a Lane's lock, then the
// log's lock; the bookkeeping lock is otherwise taken alone. No lock is held while an observer
// runs, and a session is let go only outside Engine::mutex_ (its end takes that lock).
#ifndef VORLU_TOOLS_DIAGD_ENGINE_H
#define VORLU_TOOLS_DIAGD_ENGINE_H

#include "catalog.h"
#include "delivery.h"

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

  static std::shared_ptr<Engine> Make(Catalog catalog, Log log,
                                      Delivery::Limits limits = Delivery::Limits());
  ~Engine() override;

  // A client of this process (connection 0); clients over the runtime reach Register through
  // their connection's object.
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
  // Delivery threads now (bounded by the limits), and those letting go of references.
  int DeliveryThreads() { return delivery_.Threads(); }
  int LettingGoThreads() { return delivery_.LettingGo(); }

 private:
  friend class Session;
  friend class Run;
  friend class ConnectionDoor;
  Engine(Catalog catalog, Log log, Delivery::Limits limits);

  // From a connection's object: a registration, and the end of the connection.
  std::shared_ptr<Vorlu::IDiagnostics> Register(
      int connection, std::shared_ptr<Vorlu::IDiagnosticsObserver> observer);
  void ConnectionEnded(int connection);
  int NewConnection();

  // From sessions: the calls of IDiagnostics, already logged.
  void Start(Session& caller, const std::string& group, const std::string& name, bool flag,
             const Vorlu::TestValue& parameter);
  void Stop(Session& caller, const std::string& group, const std::string& name);
  std::shared_ptr<Run> Running(const std::string& group, const std::string& name);
  // A session ends: its runs are stopped, it leaves the sessions.
  void Forget(int client, const std::string& why);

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
  int nextConnection_ = 1;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<Run>> running_;  // by GROUP/NAME
  std::vector<std::thread> finished_;                     // threads of ended runs, to join

  Delivery delivery_;  // last: its lanes' threads end before the rest goes
};

}  // namespace diagd

#endif
