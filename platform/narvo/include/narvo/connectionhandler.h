// One connection between two processes, as the interface library sees it.
#ifndef NARVO_CONNECTIONHANDLER_H
#define NARVO_CONNECTIONHANDLER_H

#include <narvo/bytestream.h>
#include <narvo/export.h>
#include <narvo/iproxy.h>
#include <narvo/istub.h>

#include <functional>
#include <memory>
#include <string>

namespace zelk {
namespace proglibs {
namespace narvo {

class ConnectionHandler;

// Makes the stub of `object` under the object id the runtime assigned.
using StubFactory =
    std::function<std::shared_ptr<IStub>(void* object, int objectId,
                                         std::shared_ptr<ConnectionHandler> handler)>;
// Makes a proxy for the remote object `objectId`.
using ProxyFactory =
    std::function<std::shared_ptr<IProxy>(int objectId, std::shared_ptr<ConnectionHandler> handler)>;

// Every operation may be called from any thread. The registries and the counting of each stub
// are serialised by the handler; stub and proxy factories may be called under its registry lock
// and may call GetModuleId and IsServer, which take no lock.
class NARVO_API ConnectionHandler {
 public:
  ConnectionHandler();
  virtual ~ConnectionHandler();
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // A stream for writing exactly `size` bytes (0 allowed).
  virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;
  // Sends a call message (object id first) and waits for the reply, positioned at its payload.
  // Returns an empty pointer when the connection is or becomes lost. Throws RemoteError when the
  // peer's stub threw or gave no reply.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> stream, bool waitForReply) = 0;
  // Takes back a read reply or a decoded request; an empty pointer is allowed.
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;

  // The id this connection gives the module name (0 for a name it does not know).
  virtual unsigned char GetModuleId(std::string moduleName) = 0;
  // True at the serving end of the connection.
  virtual bool IsServer() const = 0;

  // The stub registered under `objectId`, or empty.
  virtual std::shared_ptr<IStub> GetStub(int objectId) = 0;
  // The stub of `object` for `interfaceName` after one IncreaseReferenceCount, or a new one made
  // by `factory` under a fresh object id.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                                 StubFactory factory) = 0;
  // The live proxy of `objectId` after one IncreaseReferenceCount, or a new one made by
  // `factory`. The handler does not own proxies.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) = 0;
  // Drops the entry of `objectId` unless it belongs to a proxy that is still alive.
  virtual void RemoveProxy(int objectId) = 0;
  // Lowers the stub's count by `count`; the stub leaves the registry when it reaches 0.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                          std::string interfaceName) = 0;
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
