// Deliveries to the clients' observers of vorlu-diagd.
//
// Each registered client has a Lane: a queue of events that one thread of its own hands to the
// client's observer, in order, so that a client that is slow, stopped or gone holds up nobody
// else. Only that thread calls the observer, and only it lets go of the observer reference
// (letting go sends a release message that waits for the client). Closing a lane never waits:
// its thread ends once its current call has returned, and Delivery's reaper thread joins it, so
// no thread joins itself and no caller waits on a client that does not answer.
//
// Bounds: at most `perConnection` lane threads per client connection and `total` in all (a
// thread still inside a call after its lane closed counts until the call returns), and at most
// `queue` undelivered events per lane, holding at most `queueBytes` of text (a lane with none
// waiting takes one of any size: a client that keeps up is never cut for one large event); a
// lane past either bound is closed and its client hears no more. An event is posted as a Parcel,
// one copy of what it carries for every lane it goes to. All lanes together hold at most
// `totalBytes` of waiting text, each parcel counted once however many lanes it waits in: past it,
// the lanes with the most waiting are closed until less waits. (The event a lane's thread is
// delivering waits no more: one per lane, whose text the runtime's bound of a connection's queued
// output limits in turn.)
//
// An observer reference that no lane keeps (a refused registration, an unregisterClient naming
// another observer) is let go by LetGo: one thread per connection lets go of them one after the
// other, so a client that never answers its releases holds that one thread and none of the
// runtime's. At most `unkept` distinct references wait per connection, and at most `total` such
// threads run; past either, or when no thread can be started, the caller lets go of it itself.
//
// Thread rules: every function may be called from any thread, also from the runtime's threads
// inside a client's call; none waits on an observer call, except ~Delivery (at most `linger`).
// Locks: Delivery's bookkeeping lock and each lane's lock are never held together, nor while an
// observer or the log runs; one cut at a time holds the cutting lock while it lists the lanes
// (under the bookkeeping lock) and closes them (the whole order is in engine.h).
#ifndef VORLU_TOOLS_DIAGD_DELIVERY_H
#define VORLU_TOOLS_DIAGD_DELIVERY_H

#include <vorlu/interfaces.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace diagd {

namespace Vorlu = zelk::iface::Vorlu;

using Event = std::function<void(Vorlu::IDiagnosticsObserver&)>;
using LogLine = std::function<void(const std::string& line)>;

struct Holdings;  // what waits in all lanes together (delivery.cpp)

// An event on its way to the observers, and about how much text it carries; one for every lane
// it is posted to.
class Parcel {
 public:
  Parcel(Event event, std::size_t bytes) : event_(std::move(event)), bytes_(bytes) {}
  void operator()(Vorlu::IDiagnosticsObserver& observer) const { event_(observer); }

 private:
  friend class Lane;
  friend struct Holdings;
  const Event event_;
  const std::size_t bytes_;
  mutable std::atomic<int> waitingIn_{0};  // lanes whose queue holds it
};

class Lane {
 public:
  // Queues `parcel` for the observer; dropped when the lane is closed. Closes the lane when its
  // queue is full (of events or of bytes), and others when all lanes hold too much.
  void Post(std::shared_ptr<const Parcel> parcel);
  // Ends the deliveries; what is still queued is dropped. `why` goes to the log once.
  void Close(const std::string& why);
  // Waits until everything posted so far is delivered (or the lane closed), or `until` passes.
  bool Drain(std::chrono::steady_clock::time_point until);

  Lane(std::size_t limit, std::size_t byteLimit, LogLine log,
       std::shared_ptr<Holdings> holdings = nullptr)
      : limit_(limit), byteLimit_(byteLimit), log_(std::move(log)), holdings_(std::move(holdings)) {}
  ~Lane();

 private:
  friend class Delivery;
  friend struct Holdings;
  // The lane's thread: delivers until closed, then lets go of the observer.
  void Serve(std::shared_ptr<Vorlu::IDiagnosticsObserver> observer);
  // Takes everything out of queue_; under mutex_.
  void ClearLocked();

  const std::size_t limit_;
  const std::size_t byteLimit_;
  const LogLine log_;
  const std::shared_ptr<Holdings> holdings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const Parcel>> queue_;
  // Of the parcels in queue_; changed under mutex_, read without it by a cut.
  std::atomic<std::size_t> bytes_{0};
  bool closed_ = false;
  bool busy_ = false;
};

class Delivery {
 public:
  struct Limits {
    int perConnection = 16;
    int total = 256;
    std::size_t queue = 10000;
    std::chrono::milliseconds linger{2000};
    std::size_t unkept = 1024;
    std::size_t queueBytes = std::size_t{16} << 20;
    std::size_t totalBytes = std::size_t{64} << 20;
  };

  explicit Delivery(Limits limits);
  // Closes every lane and waits up to `linger` for their threads; a thread still inside a call
  // then is left to end on its own (it keeps what it uses alive).
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // A new lane delivering to `observer` for a client of `connection`, its thread started; a
  // closed lane without a thread for an empty observer. Empty, with `why` set, at a bound; the
  // observer is then let go as by LetGo.
  std::shared_ptr<Lane> Open(int connection, std::shared_ptr<Vorlu::IDiagnosticsObserver> observer,
                             LogLine log, std::string* why);
  // Lets go of `observer`, a reference of a client of `connection`, on a thread of its own.
  void LetGo(int connection, std::shared_ptr<Vorlu::IDiagnosticsObserver> observer);
  // Lane threads now, including those still ending; and the threads letting go of references.
  int Threads();
  int LettingGo();

 private:
  struct Books;
  const Limits limits_;
  std::shared_ptr<Books> books_;
  std::shared_ptr<Holdings> holdings_;
};

}  // namespace diagd

#endif
