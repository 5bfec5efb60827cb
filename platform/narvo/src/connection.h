// One connection over a connected stream socket: the concrete ConnectionHandler.
//
// It owns the socket, the stub and proxy registries and the callers waiting for replies, and it
// decides which thread reads the socket. At most one thread reads at a time (the reading role),
// through one buffer. A caller waiting in Send reads for itself and for the others. A thread that
// reads a call gives the role up before it runs the call: to another waiting caller, else to a
// pool thread when a further frame is already buffered or a pool thread spins for work, else to
// nobody, and then the process poll thread watches the socket and starts a pool reader only when
// data arrives. The pool thread that read a call runs it itself and takes the role back
// afterwards if nobody took it, reading on for up to `lingerMs`. A call of a chain whose thread
// is blocked in Send is run by that thread.
//
// A thread put to sleep and woken again costs about a whole round trip on these machines, so
// where more than two processors are usable, threads about to sleep look for work a little
// first: a waiter spins for its reply or the role, a waiter holding the role polls the socket,
// both for a little longer than calls on the connection took lately; a pool reader polls while
// calls of its connection are queued or running.
#ifndef NARVO_SRC_CONNECTION_H
#define NARVO_SRC_CONNECTION_H

#include "dispatch.h"
#include "frame.h"

#include <narvo/connectionhandler.h>
#include <narvo/export.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zelk {
namespace proglibs {
namespace narvo {

struct ConnectionOptions {
  bool isServer = false;
  // Fixed at the hello; read without a lock.
  std::map<std::string, unsigned char> moduleIds;
  std::uint32_t frameLimit = kDefaultFrameLimit;
  // How long a pool thread keeps reading a connection nobody waits on; 0 parks it at once.
  int lingerMs = 0;
  // Names the peer in trace lines.
  std::string peerName;
};

// Called with no runtime lock held, on the thread that met the event.
struct ConnectionEvents {
  std::function<void(const std::shared_ptr<ConnectionHandler>&, int objectId, int size)> logCall;
  // A call to an object id with no stub; an empty result answers "no reply".
  std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>,
                                            std::shared_ptr<ConnectionHandler>)>
      unknownObject;
  // Once, when the connection ended (not when it is destroyed while still open).
  std::function<void(const std::shared_ptr<ConnectionHandler>&)> disconnected;
};

class NARVO_API Connection final : public ConnectionHandler,
                                   public PollTarget,
                                   public std::enable_shared_from_this<Connection> {
 public:
  // Takes ownership of the connected socket `fd`. Nothing is read until Start.
  static std::shared_ptr<Connection> Create(int fd, ConnectionOptions options,
                                            ConnectionEvents events);
  ~Connection() override;

  // Registers the stub that object id 0 reaches; it stays until the connection ends.
  void SetRootStub(std::shared_ptr<IStub> stub, const std::string& interfaceName);
  // Starts reading incoming frames.
  void Start();
  // Ends the connection: waiting and later Sends return empty, both registries are emptied (the
  // stubs are destroyed on this thread, outside every lock), the peer sees the socket close, and
  // `disconnected` runs. A call while another thread closes waits until that is done. `why` goes
  // into a trace line when `trace`.
  void Close(const std::string& why, bool trace);
  bool IsAlive() const { return !dead_.load(); }
  // For tests: registered stubs (root included) and proxy-table entries.
  std::size_t StubCount();
  std::size_t ProxyEntryCount();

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

  // PollTarget
  void OnReadable() override;
  bool OnTick() override;

 private:
  struct Waiter;
  enum class Role { kNone, kWaiter, kPool };
  using StubKey = std::pair<void*, std::string>;
  struct StubEntry {
    std::shared_ptr<IStub> stub;
    StubKey key;
    // References handed to the peer and not yet released: a release may give back no more.
    int outstanding = 1;
  };

  Connection(int fd, ConnectionOptions options, ConnectionEvents events);

  void Wait(Waiter& waiter, bool haveRole);
  // How long a waiter spins or polls, at most `limit` µs: 0 where calls took long lately.
  int SpinBudgetUs(int limit) const;
  void SpinUntilWoken(const Waiter& waiter);
  // Adds how long a call took since `began` to typicalWaitUs_.
  void NoteWait(std::chrono::steady_clock::time_point began);
  // Takes the role when nobody holds it; then disarms the poll thread if it was watching.
  bool TryTakeRole(Role as);
  // The same under mutex_; `disarm` tells the new holder to disarm the poll thread.
  bool TakeRoleLocked(Role as, bool& disarm);
  // Gives the role up. `briefly`: the holder expects to be back soon (it runs a call, or returns
  // to its caller between calls), so the poll thread is armed only if the socket stays without a
  // reader for a whole tick; otherwise it is armed at once.
  void ReleaseRole(bool briefly);
  // What PassRoleLocked leaves to do once mutex_ is released: wake a waiter that was given the
  // role, or start a pool reader.
  struct Handoff {
    ThreadSlot* wake = nullptr;
    std::uint64_t lead = 0;
  };
  Handoff PassRoleLocked(bool briefly);
  void Complete(const Handoff& handoff);
  bool OfferToWaiterLocked(Handoff& handoff);
  std::uint64_t PostLeadLocked();
  void Lead(std::uint64_t token);
  // Holding the role as a pool reader: reads and runs calls until the role goes elsewhere or
  // the connection stays quiet.
  void ReadOn();
  // Holding the role: the next whole frame. kIdle when none came in time (the receive timeout,
  // or at once when `wait` is false), kWoken when `wakeFd` became readable, kFailed when the
  // connection ended (it is closed by then). A waiting read polls for `spinUs` first.
  enum class Got { kFrame, kIdle, kWoken, kFailed };
  Got ReadAsRole(ReadResult& frame, int wakeFd, bool wait, int spinUs);
  long PollFill(int spinUs);
  // Holding the role: delivers a reply, or a call of a chain blocked in Send on another thread.
  // kRunCall: a call of no waiting chain, for the caller to run or hand on (as `task` when that
  // is set, else still in `frame`). kOwnChain: a call of the chain of `self`.
  enum class Handled { kDone, kRunCall, kOwnChain, kFailed };
  Handled Route(ReadResult& frame, const ThreadSlot* self, std::function<void()>& task);
  // Holding the role and done waiting: hands on the whole frames already buffered, so that
  // their waiters need not wait for the next reader.
  void DrainBuffered(ThreadSlot& slot);
  bool DeliverReply(ReadResult& frame);
  void RunCall(ReadResult& frame);
  struct PendingCall;
  std::function<void()> CallTask(ReadResult& frame);
  // Writes one frame. A writer that finds another one writing queues its frame and returns; the
  // thread writing sends what is queued before it stops. Frames of one thread keep their order.
  bool WriteMessage(FrameKind kind, std::uint32_t requestId, std::uint64_t chain,
                    const std::shared_ptr<ByteStream>& stream);
  bool WriteText(FrameKind kind, std::uint32_t requestId, const std::string& text);
  struct Outgoing;
  bool Write(Outgoing& frame);
  void Fault(const std::string& why);

  const int fd_;
  const ConnectionOptions options_;
  const ConnectionEvents events_;
  bool loopback_ = false;  // the peer is this process
  std::atomic<bool> dead_{false};
  std::atomic<std::uint32_t> nextRequest_{1};
  // How long calls out on this connection took lately, in µs: how long the next waiter spins.
  std::atomic<int> typicalWaitUs_{50};
  // Calls of this connection read and not yet done (queued or running).
  std::atomic<int> callsInProgress_{0};
  std::uint64_t pollKey_ = 0;
  std::atomic<bool> polled_{false};
  bool counted_ = false;  // in the process's count of live connections

  std::mutex mutex_;  // role_, armed_, leadToken_, leadStarted_, waiters_, closer_, torn_
  std::condition_variable closed_;
  std::thread::id closer_;
  bool torn_ = false;
  Role role_ = Role::kPool;
  bool armed_ = false;  // the poll thread watches the socket
  // Brief releases and what the poll thread's ticks last saw of them.
  std::uint64_t releases_ = 0;
  std::uint64_t releasesSeen_ = 0;
  int quietTicks_ = 0;
  bool ticked_ = false;  // the poll thread ticks this connection
  std::uint64_t leadToken_ = 0;
  bool leadStarted_ = true;
  Waiter* waiters_ = nullptr;  // a list through Waiter::next

  FrameReader reader_;  // used by the role holder only

  std::mutex writeMutex_;  // writing_ and the queue
  bool writing_ = false;
  Outgoing* queued_ = nullptr;
  Outgoing* queuedLast_ = nullptr;

  std::mutex registryMutex_;  // the registries; taken before the counting calls and factories
  std::map<int, StubEntry> stubs_;
  std::map<StubKey, int> stubIds_;
  std::unordered_map<int, std::weak_ptr<IProxy>> proxies_;
  int nextObjectId_ = 1;
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
