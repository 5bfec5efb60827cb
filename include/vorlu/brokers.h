// Where every proxy and stub of a connection comes from.
//
// The default InterfaceBroker makes the library's own proxies and stubs. An application may
// derive from it, override any operation, and pass its broker in an InterfaceBrokers record to
// ConnectUsingBrokers or RegisterServerUsingBrokers; every proxy and stub of those connections
// is then made by that broker. Operations may be called from the runtime's threads, several at
// once: a derived broker that keeps state guards it itself.
#ifndef VORLU_BROKERS_H
#define VORLU_BROKERS_H

#include <vorlu/export.h>
#include <vorlu/interfaces.h>
#include <vorlu/runtimetypes.h>

#include <memory>

namespace zelk {
namespace iface {
namespace Vorlu {

class VORLU_API InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();

  // Each interface has three operations:
  //  - make...Proxy: a new proxy for the remote object `objectId` on `handler` (not registered;
  //    the runtime enters it in the connection's proxy table);
  //  - make...Stub: a new stub, owned by a shared pointer from the start, that serves `instance`
  //    (whose address is `object`) under `objectId` on `handler`;
  //  - get...Instance: the implementation that `stub` serves, or empty when `stub` is empty or
  //    serves another interface.
  // Makers pass `brokers` on to what they make.

  virtual std::shared_ptr<IProxy> makeDiagnosticsManagementProxy(
      int objectId, std::shared_ptr<ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeDiagnosticsManagementStub(
      void* object, int objectId, std::shared_ptr<ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDiagnosticsManagement> instance);
  virtual std::shared_ptr<IDiagnosticsManagement> getDiagnosticsManagementInstance(
      std::shared_ptr<IStub> stub);

  virtual std::shared_ptr<IProxy> makeDiagnosticsProxy(int objectId,
                                                       std::shared_ptr<ConnectionHandler> handler,
                                                       std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeDiagnosticsStub(void* object, int objectId,
                                                     std::shared_ptr<ConnectionHandler> handler,
                                                     std::shared_ptr<InterfaceBrokers> brokers,
                                                     std::shared_ptr<IDiagnostics> instance);
  virtual std::shared_ptr<IDiagnostics> getDiagnosticsInstance(std::shared_ptr<IStub> stub);

  virtual std::shared_ptr<IProxy> makeDiagnosticsObserverProxy(
      int objectId, std::shared_ptr<ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeDiagnosticsObserverStub(
      void* object, int objectId, std::shared_ptr<ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDiagnosticsObserver> instance);
  virtual std::shared_ptr<IDiagnosticsObserver> getDiagnosticsObserverInstance(
      std::shared_ptr<IStub> stub);
};

// The broker of a set of connections. Held by std::shared_ptr and kept by every proxy, stub and
// factory made with it; not changed once filled.
struct VORLU_API InterfaceBrokers {
  std::unique_ptr<InterfaceBroker> broker;
};

// A new record holding a new default broker.
VORLU_API std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
