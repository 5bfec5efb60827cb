// One open connection over a connected, non-blocking stream socket: the concrete
// ConnectionHandler. Its life, what the loop watches and its end are in connection.cpp; calls out
// (Send and its wait) in connection_calls.cpp; reading, routing, running calls and writing in
// connection_io.cpp.
//
// Reading. The socket sits in the process's event loop; a loop thread that sees it readable
// reads what is there, cuts whole frames out and routes them: a reply to its waiting caller, a
// call of a chain whose thread is blocked in Send to that thread's mailbox, any other call to
// the pool (fairly across connections). A caller in Send that finds nobody reading for it takes
// the socket out of the loop and reads it itself, so a lone caller sleeps once per reply, as a
// plain blocking socket would (where its replies came slowly lately, it takes it right after
// writing its call, off the call's way out; a reply quicker than that is read by the loop); when
// its reply is in, it hands the socket to another waiting caller or back to the loop. Where this
// end's calls came back to back lately, it leaves the socket out of the loop instead (parked), so
// that the next call takes it at no cost; the loop reads it again after kCallerParkFor. A caller
// about to run a call of its chain hands it on first.
// Likewise a pool thread that answered a call, where the peer's next call came within
// microseconds lately (the lookout), takes the socket out of the loop and waits on it for that
// call (polling briefly if it has the turn, then sleeping for up to kLookoutFor), and runs it
// itself, as a thread of the peer's own would; calls read with it wait in the pool for the
// lookout to run next, unless it is held up (ThreadPool::PostNext). It keeps the socket while
// it runs calls, so a busy peer's calls cost the loop nothing, however many of its threads
// call; a caller here may take the socket from it then, and should a call take longer than
// kParkedFor, the loop reads the socket again.
// Nobody ever blocks on the socket while holding it: reads and writes never block. A loop thread
// reads a turn of kReadTurn bytes; the rest is read by a task in the connection's fair queue.
//
// Writing. A frame is written at once when nothing waits before it; what the socket does not
// take is queued and written by the loop. A lookout that runs several calls read together holds
// their answers back until the last has run (up to kCorkLimit bytes, and while they all run
// short), and sends them in one write; any other frame written meanwhile takes them along
// first, and should a call run longer than kParkedFor, they go out when the loop takes the
// socket back. Answers of calls nested in those are never held back: the peer may wait for one
// to answer the lookout's own call.
// While more than kPauseReadingAt bytes wait and no caller here waits on the peer, the peer's
// further calls are left in its socket: a peer that never reads its replies cannot pile them
// up, and two ends that both write never both stop.
//
// Calls waiting to run. Calls read and not yet started count with their bytes (and what their
// task costs): in mailBytes_ those in a thread's mailbox, in queuedBytes_ those in the pool's
// queue. While more than kPauseReadingAt bytes wait in mailboxes, the peer's socket is not read
// and nobody holds it; reading goes on once less than half that waits. Every such thread takes
// its mail before it waits for anything, so this never stops a reply it needs; and a peer whose
// own threads wait on their calls has one call at a time on a chain: only a peer that floods a
// chain meets it. Calls for the pool are paced by the loop's turns, but a caller waiting here
// reads on whatever they hold (the calls running may be waiting on this very peer): more than
// kMaxWaitingCalls bytes of them disconnect the peer.
//
// Bounds. A frame once begun must be complete within kFrameTime; queued output must move at
// least every kWriteProgressTime and may not exceed kMaxQueuedOutput. A peer that misses one is
// disconnected with a trace line.
//
// End. When the connection ends (peer gone, fault, Close), waiting calls return empty at once
// and later ones at once too (as do calls in a child forked since it was made: its socket is
// the parent's); its stubs are released and `disconnected` runs on a pool thread
// once the calls running on it have returned, never inside an application's call.
//
// Thread rules: every public member may be called from any thread; Close and the handler's
// operations may also be called from inside calls and notifications.
// Locks: see lockorder.h. readMutex_ is taken before mutex_; writeMutex_ before handMutex_. No
// lock is held while a call, a factory outside the registry, or a notification runs.
#ifndef NARVO_SRC_CONNECTION_H
#define NARVO_SRC_CONNECTION_H

#include "eventloop.h"
#include "forkguard.h"
#include "frame.h"
#include "outqueue.h"
#include "registry.h"
#include "spin.h"

#include <narvo/connectionhandler.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

class ThreadPool;
class TaskQueue;
struct ThreadSlot;

struct ConnectionOptions {
  bool isServer = false;
  // Fixed at the hello; read without a lock.
  std::map<std::string, unsigned char> moduleIds;
  std::uint32_t frameLimit = kDefaultFrameLimit;
  // Names the peer in trace lines.
  std::string peerName;
};

// Run on pool threads, with no runtime lock held.
struct ConnectionEvents {
  std::function<void(const std::shared_ptr<ConnectionHandler>&, int objectId, int size)> logCall;
  // A call to an object id with no stub; an empty result answers "no reply".
  std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>,
                                            std::shared_ptr<ConnectionHandler>)>
      unknownObject;
  // Once, when the connection ended (not when it is destroyed while still open).
  std::function<void(const std::shared_ptr<ConnectionHandler>&)> disconnected;
};

class Connection final : public ConnectionHandler,
                         public IoSource,
                         public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::size_t kMaxQueuedOutput = 32u * 1024u * 1024u;
  static constexpr std::size_t kPauseReadingAt = 512u * 1024u;
  static constexpr std::size_t kMaxWaitingCalls = 32u * 1024u * 1024u;
  // A loop thread reads at most this much of one peer in a turn (see Reading).
  static constexpr std::size_t kReadTurn = 64u * 1024u;
  // Answers held back while a lookout runs calls read together are sent once this much waits.
  static constexpr std::size_t kCorkLimit = 64u * 1024u;
  static constexpr std::chrono::seconds kFrameTime{10};
  static constexpr std::chrono::seconds kWriteProgressTime{10};
  // How long a lookout waits for the peer's next call, and how long a call it runs may leave
  // the socket unread (see Reading).
  static constexpr std::chrono::milliseconds kLookoutFor{1};
  static constexpr std::chrono::milliseconds kParkedFor{10};
  // How long a socket a caller let go waits for that end's next call (see Reading).
  static constexpr std::chrono::milliseconds kCallerParkFor{1};

  // `doing` + `what`; when even that cannot be had, a reason short enough to need no memory.
  static std::string Reason(const char* doing, const char* what) noexcept;
  // Inside a handler of std::bad_alloc: an allocation made for this connection failed, so the
  // references counted at its two ends can no longer be trusted. The connection ends (the peer
  // then drops what it held for this end), and the exception goes on to the caller.
  [[noreturn]] void EndForMemory(const char* doing, const std::bad_alloc& failure);
  // Takes ownership of the connected socket `fd` (made non-blocking here), also when it throws
  // (no memory): the socket is closed then. `received`: bytes already read from it (after the
  // hello). Nothing is read until Start.
  static std::shared_ptr<Connection> Create(int fd, ConnectionOptions options,
                                            ConnectionEvents events,
                                            std::vector<unsigned char> received = {});
  ~Connection() override;

  // Registers the stub that object id 0 reaches; it stays until the connection ends.
  void SetRootStub(std::shared_ptr<IStub> stub, const std::string& interfaceName);
  // Writes a frame that is not a call, ahead of any call (the server's hello answer).
  bool SendFrame(FrameKind kind, const std::vector<unsigned char>& payload);
  // Joins the event loop. False, and the connection closed with a trace line, when no loop
  // thread can be had.
  bool Start();
  // Ends the connection (see the end above). Returns at once; `why` goes into a trace line when
  // `trace`, else at trace level 2.
  void Close(const std::string& why, bool trace);
  // Waits up to `limit` until the end is done: stubs released and `disconnected` run. True when
  // it is. Not from inside a call of this connection.
  bool WaitEnded(std::chrono::milliseconds limit);
  // True while this thread runs a call of this connection (or a call nested in one).
  bool RunningHere() const;
  // False once ended, and in a child forked since it was made (forkguard.h).
  bool IsAlive() const { return !dead_.load() && generation_ == ForkGeneration(); }
  // For tests: registered stubs (root included) and proxy-table entries.
  std::size_t StubCount() { return registry_.StubCount(); }
  std::size_t ProxyEntryCount() { return registry_.ProxyEntryCount(); }

  // ConnectionHandler
  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> stream, bool waitForReply) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  unsigned char GetModuleId(std::string moduleName) override;
  bool IsServer() const override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                         StubFactory factory) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override;

  // IoSource
  void OnEvents(std::uint32_t events) override;
  void OnDeadline() override;
  void OnFailure(const char* what) override;

 private:
  // A caller blocked in Send. Lives on that caller's stack. Its fields are written under mutex_;
  // `done` is also read without it (set last, after the reply). A waker holds `slot` by its
  // pointer, so it may wake it after the waiter is gone.
  struct Waiter {
    std::shared_ptr<ThreadSlot> slot;
    std::uint32_t id = 0;
    Waiter* next = nullptr;
    std::atomic<bool> done{false};
    bool gotReply = false;
    bool active = true;  // false while it runs a call of its chain: it cannot read then
    bool crowded = false;  // other callers waited on the connection when this one came
    // Used by the connection's lookout alone (LookForNextCall, lookout_), never a waiter. Written
    // by the lookout's own thread alone (it reads as `self`): a call came, and the first one, for
    // it to run (`kept`); calls after it were left in the pool for it (`leftAny`). Under mutex_: it
    // holds the socket but runs a call (`parked`), so a caller may take the socket from it; a
    // thread is the lookout (`taken`).
    bool callCame = false;
    std::function<void()> kept;
    bool leftAny = false;
    bool parked = false;
    bool taken = false;
    Frame reply;
  };
  struct PendingCall;

  Connection(int fd, ConnectionOptions options, ConnectionEvents events);

  // A trace line of the connection's files, naming `file` and `line` where it was raised.
  static void Trace(const char* file, int line, const char* function, const std::string& text);

  // Waits until `waiter` is done, reading the socket while it holds it and running calls of its
  // chain that reach its mailbox.
  void Wait(Waiter& waiter);
  // Takes mutex_: the loop's key of the connection while `waiter` is the only caller waiting on
  // it; 0 when others wait too or the connection has ended (key_ changes under mutex_ alone).
  std::uint64_t KeyIfAloneWaiting(const Waiter& waiter);
  // Under mutex_: `waiter` reads the socket itself if nobody does. True when it does now.
  bool TakeSocketLocked(Waiter& waiter);
  // Under mutex_: the holder lets the socket go, to another waiting caller or to the loop (or,
  // where this end's calls come back to back, parks it).
  void ReleaseSocketLocked(Waiter& holder);
  // Under mutex_: the socket stays out of the loop with nobody reading it, for a caller to take,
  // for `limit` at most; then the loop reads it again (OnDeadline).
  void ParkLocked(std::chrono::milliseconds limit);

  // Reads what the socket has and routes the whole frames; `self` is the caller reading, if one
  // is; `toEnd`: read until the socket is empty (its end was signalled). Returns at once when
  // another thread reads (it reads again for this one). Ends the connection on end of file, a
  // socket error or a bad frame.
  void ReadAvailable(Waiter* self, bool toEnd = false);
  // The same, under readMutex_.
  void ReadLocked(Waiter* self, bool toEnd);
  void Route(Frame& frame, Waiter* self);
  void DeliverReply(Frame& frame, Waiter* self);
  // A task that runs `frame`'s call; empty when the connection has ended.
  std::function<void()> CallTask(Frame&& frame);
  // True when it answered the call.
  bool RunCall(Frame& frame);
  // After a pool thread answered a call: reads the socket for the peer's next call while it
  // is due soon (see Reading), leaving it to this thread.
  void LookForNextCall();
  void CallDone();
  // A call counted in mailBytes_ or queuedBytes_ left its mailbox or queue (it starts, or is
  // dropped); any thread, no lock held.
  void CallLeftQueue(std::size_t mail, std::size_t queued);
  // Puts a call read, which costs `cost`, in the pool's queue (next: for the lookout to run
  // next); faults the connection when no thread can be had or too much waits.
  void Queue(std::function<void()>&& task, std::size_t cost, bool next);
  // Before a read: true when mail waiting here is to leave the rest in the socket for now
  // (see Calls waiting to run). Under readMutex_.
  bool PauseForMail();

  // Writes one frame (see Writing above). False when the connection failed or ended.
  bool Write(FrameKind kind, std::uint32_t requestId, std::uint64_t chain,
             std::shared_ptr<ByteStream> stream, std::vector<unsigned char> bytes = {});
  // Writes `item` (null: none) after the frames handed over and held back.
  bool WriteOut(OutputQueue::Item* item);
  // Writes the answers held back (see Writing).
  bool FlushCorked();
  void FlushOutput();

  // Under mutex_: what the loop watches, from the state.
  void RefreshInterestLocked();
  // Under mutex_: the loop's deadline for this connection, from the frame and output clocks.
  void RefreshDeadlineLocked();

  void Fault(const std::string& why);
  // A write failed with `error`: the peer is gone (closed quietly), or a fault.
  void WriteFailed(int error);
  void MaybeEnd();
  void End();

  const int fd_;
  const unsigned generation_;  // the fork generation of the process that made it
  const ConnectionOptions options_;
  const ConnectionEvents events_;
  EventLoop& loop_;
  ThreadPool& pool_;
  const std::shared_ptr<TaskQueue> tasks_;
  bool loopback_ = false;  // the peer is this process
  ObjectRegistry registry_;
  WaitHistory history_;
  // How soon the peer's next call came after a pool thread's answer, lately; the last such
  // answer (a steady_clock count, 0 once a call came after it).
  WaitHistory callGaps_;
  std::atomic<Clock::rep> answeredAt_{0};
  std::atomic<bool> dead_{false};
  std::atomic<std::uint32_t> nextRequest_{1};
  std::atomic<std::size_t> outBytes_{0};  // a glance at out_.Bytes() for the reader

  SpinningMutex readMutex_;
  std::atomic<bool> readAgain_{false};  // a reader is wanted (see ReadAvailable)
  std::atomic<bool> readToEnd_{false};  // ...and must read to the socket's end
  FrameDecoder decoder_;       // under readMutex_
  bool frameTiming_ = false;   // under readMutex_: frameSince_ is set

  SpinningMutex mutex_;
  std::uint64_t key_ = 0;         // the loop's key; 0 before Start and after the end
  std::uint32_t interest_ = 0;    // what the loop watches
  Waiter* waiters_ = nullptr;     // callers waiting for replies, a list through Waiter::next
  // The caller reading the socket itself; changed under mutex_, glanced at without it.
  std::atomic<Waiter*> holder_{nullptr};
  // The pool thread that answered a call, looking for the peer's next one (LookForNextCall);
  // also the holder of a parked socket (ParkLocked).
  const std::unique_ptr<Waiter> lookout_;
  Clock::time_point parkedUntil_{};  // under mutex_: when the loop takes a parked socket back
  // How soon this end's next call came after a caller let the socket go, lately; the last such
  // time (a steady_clock count, 0 once a call came after it).
  WaitHistory callerGaps_;
  std::atomic<Clock::rep> releasedAt_{0};
  bool readPaused_ = false;       // output piled up: the peer's calls wait in its socket
  // Too much waits in mailboxes: the socket is not read (see Calls waiting to run); written
  // under mutex_, glanced at without it.
  std::atomic<bool> mailPaused_{false};
  // What waits in mailboxes and in the pool's queue, changed by any thread without a lock.
  std::atomic<long long> mailBytes_{0};
  std::atomic<std::size_t> queuedBytes_{0};
  Clock::time_point frameSince_{};  // a frame begun and not complete, since
  Clock::time_point deadline_{};    // what the loop has as this connection's deadline
  std::atomic<int> callsInFlight_{0};  // calls read and not done
  bool endPosted_ = false;
  bool ended_ = false;
  std::condition_variable_any endedWake_;

  // A thread is writing (see Write); the frames handed to it are under handMutex_, a leaf, and
  // handedAny_ says that there are some.
  std::atomic<bool> writing_{false};
  std::atomic<bool> handedAny_{false};
  SpinningMutex handMutex_;
  std::vector<OutputQueue::Item> handed_;
  // Answers held back (see Writing), also under handMutex_; corkedAny_ says that there are some.
  std::vector<OutputQueue::Item> corked_;
  std::size_t corkedBytes_ = 0;
  std::atomic<bool> corkedAny_{false};

  SpinningMutex writeMutex_;
  OutputQueue out_;  // under writeMutex_
  // Written under writeMutex_, read without it: output waits, and its last progress (a
  // steady_clock count).
  std::atomic<bool> outPending_{false};
  std::atomic<Clock::rep> writeSince_{0};
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
