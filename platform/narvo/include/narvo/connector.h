// Opening connections to a server, and serving clients.
//
// Thread rules: the Connector's operations and the free functions below may be called from any
// thread; DetachNotifications not from inside the connector's own notifications.
//
// What the runtime trusts: it serves or connects in the socket directory only when that is a
// directory (not a symlink) owned by this process's user id with no group or other permission
// bits; a client sends nothing to a server that runs as neither its own user id nor root; one
// server per name and directory, which holds DIR/NAME.lock while it serves. Every refusal writes
// a trace line, and LastRefusal gives its reason.
//
// Forks: a child forked without exec keeps none of the runtime's sockets or locks (the parent's
// peers see the parent's end, a successor can take its name), calls on the parent's connections
// return empty there at once, and unregistering or destroying the parent's connector there (as
// the static objects of a child that exits are destroyed) leaves the parent's socket, clients
// and calls alone.
#ifndef NARVO_CONNECTOR_H
#define NARVO_CONNECTOR_H

#include <narvo/connectionhandler.h>
#include <narvo/export.h>

#include <memory>
#include <string>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

// Notified of what happens on the connections this process opened.
class NARVO_API IReceiver {
 public:
  virtual ~IReceiver();
  // Called for every incoming call before it is dispatched, with the object id it addresses and
  // the size of its message. The default writes a trace line when trace level 3 is on.
  virtual void LogCall(std::shared_ptr<ConnectionHandler> handler, int objectId, int size);
  // Called for an incoming call whose object id names no stub. The default gives no reply, which
  // the caller sees as a RemoteError.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> message,
                                              std::shared_ptr<ConnectionHandler> handler);
  // Called once when a connection this process opened has ended.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler);
};

namespace Ipc {

// Notified of the clients of a registered server.
class NARVO_API IServerListener {
 public:
  virtual ~IServerListener();
  // Called when a client has connected and passed the hello, before its first call is read.
  virtual void ClientConnected(std::shared_ptr<ConnectionHandler> handler);
  // Called once when a client's connection has ended.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler);
};

}  // namespace Ipc

// The runtime's entry points. Where a server listens: DIR/NAME.sock, with DIR from
// $NARVO_SOCKET_DIR, else $XDG_RUNTIME_DIR/narvo, else /tmp/narvo-UID, worked out at each call.
class NARVO_API Connector : public IReceiver,
                            public Ipc::IServerListener,
                            public std::enable_shared_from_this<Connector> {
 public:
  Connector();
  virtual ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

 protected:
  // Connects to the server registered as `serverName` (or to the socket path `target` when it is
  // not empty; its directory is then not judged) and passes the hello, announcing `modules`.
  // Returns an empty handler, at once, when no server is listening, the socket directory or the
  // server is not trusted, or the hello fails.
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string serverName, std::string target,
                                                 std::vector<std::string> modules);
  // Starts serving as `serverName`. Each client connection gets a root stub from `rootFactory`
  // for `object` under object id 0. `exclusive` has no effect in this runtime. Serving fails,
  // with a trace line, when the socket directory is not trusted or cannot be made, another
  // server holds the name's lock in that directory, or the socket cannot be made; IsServing
  // tells.
  void RegisterServerImpl(std::string serverName, bool exclusive, std::string interfaceName,
                          void* object, StubFactory rootFactory, std::vector<std::string> modules);
  // Stops accepting, removes the socket, releases the name's lock and closes the connections it
  // served.
  void UnregisterServerImpl();
  // The checksum the server announces in its hello.
  void SetProtocolChecksum(const std::string& checksum);
  // Stops serving and stops the notifications (the virtual operations above), waiting for those
  // in progress on other threads. A derived class whose overrides may still be called calls it
  // first in its destructor; the base destructor calls it too. Not from inside a notification.
  void DetachNotifications();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True while this process serves under `serverName`: a RegisterServerImpl of that name succeeded
// and was not undone.
NARVO_API bool IsServing(const std::string& serverName);

// Why this process's last attempt to serve or to connect under `serverName` failed, as its trace
// line said (the socket directory refused, the server not trusted, the name served by another
// server, ...); empty when that attempt succeeded or found no server listening.
NARVO_API std::string LastRefusal(const std::string& serverName);

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
