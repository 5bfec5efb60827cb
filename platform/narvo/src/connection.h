// One connection over a connected stream socket: the concrete ConnectionHandler.
//
// It owns the socket, the stub and proxy registries and the callers waiting for replies, and it
// decides which thread reads the socket. At most one thread reads at a time (the reading role):
// a caller waiting in Send reads for itself and for the others; when nobody waits, a pool thread
// keeps reading for `lingerMs` and then parks the socket on the process poll thread. A thread
// that reads a call passes the role on and runs the call itself, unless the call belongs to a
// chain whose thread is blocked in Send: that thread runs it.
#ifndef NARVO_SRC_CONNECTION_H
#define NARVO_SRC_CONNECTION_H

#include "dispatch.h"
#include "frame.h"

#include <narvo/connectionhandler.h>
#include <narvo/export.h>

#include <atomic>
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

 private:
  struct Waiter;
  enum class Role { kNone, kWaiter, kPool };
  using StubKey = std::pair<void*, std::string>;
  struct StubEntry {
    std::shared_ptr<IStub> stub;
    StubKey key;
  };

  Connection(int fd, ConnectionOptions options, ConnectionEvents events);

  void Wait(Waiter& waiter, bool haveRole);
  bool TryTakeRole();
  void ReleaseRole();
  void PassRoleLocked(const Waiter* except);
  bool OfferToWaiterLocked(const Waiter* except);
  void PostLeadLocked();
  void Lead(std::uint64_t token);
  // Reads and handles one frame while holding the role. Returns false when the frame was a call
  // for no waiting chain: the caller must pass the role on and run `call`.
  enum class Handled { kContinue, kRunCall, kFailed };
  Handled ReadOne(std::function<void()>& call);
  bool DeliverReply(ReadResult& frame);
  void RunCall(ReadResult& frame);
  bool WriteMessage(FrameKind kind, std::uint32_t requestId, std::uint64_t chain,
                    ByteStream& stream);
  bool WriteText(FrameKind kind, std::uint32_t requestId, const std::string& text);
  void Fault(const std::string& why);
  void SignalWake();

  const int fd_;
  const int wakeFd_;
  const ConnectionOptions options_;
  const ConnectionEvents events_;
  bool loopback_ = false;  // the peer is this process
  std::atomic<bool> dead_{false};
  std::atomic<std::uint32_t> nextRequest_{1};
  std::uint64_t pollKey_ = 0;
  std::atomic<bool> polled_{false};

  std::mutex mutex_;  // role_, leadToken_, leadStarted_, waiters_, closer_, torn_
  std::condition_variable closed_;
  std::thread::id closer_;
  bool torn_ = false;
  Role role_ = Role::kPool;
  std::uint64_t leadToken_ = 0;
  bool leadStarted_ = true;
  std::unordered_map<std::uint32_t, Waiter*> waiters_;

  std::mutex writeMutex_;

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
