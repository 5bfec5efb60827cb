// The default broker: makes the library's own proxies and stubs.
#include <vorlu/brokers.h>

#include "vorluproxy.h"
#include "vorlustub.h"

#include <memory>
#include <utility>

namespace zelk {
namespace iface {
namespace Vorlu {

namespace {

// A new proxy in one allocation with its control block.
template <typename P>
std::shared_ptr<IProxy> MakeProxy(int objectId, std::shared_ptr<ConnectionHandler> handler,
                                  std::shared_ptr<InterfaceBrokers> brokers) {
  // The result shares its control block with the shared_ptr<P> it is converted from, so the proxy
  // is destroyed as a P whatever type the last owner holds.
  return std::make_shared<P>(objectId, std::move(handler), std::move(brokers));
}

// A new stub, owned by a shared pointer from the start, which binds its shared_from_this.
template <typename S, typename I>
std::shared_ptr<IStub> MakeStub(void* object, int objectId,
                                std::shared_ptr<ConnectionHandler> handler,
                                std::shared_ptr<InterfaceBrokers> brokers,
                                std::shared_ptr<I> instance) {
  return std::make_shared<S>(object, objectId, std::move(handler), std::move(brokers),
                             std::move(instance));
}

// The return type is whatever S::GetInstance returns; it has to accept nullptr for the failing
// case.
template <typename S>
auto InstanceOf(const std::shared_ptr<IStub>& stub) -> decltype(std::declval<S&>().GetInstance()) {
  // An empty `stub` and a stub of another class both come out of the cast empty, so the caller
  // gets an empty instance in either case, with no report. `own` also keeps the stub alive during
  // the call.
  std::shared_ptr<S> own = std::dynamic_pointer_cast<S>(stub);
  if (!own) return nullptr;
  return own->GetInstance();
}

}  // namespace

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

std::shared_ptr<IProxy> InterfaceBroker::makeDiagnosticsManagementProxy(
    int objectId, std::shared_ptr<ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return MakeProxy<DiagnosticsManagementProxy>(objectId, std::move(handler), std::move(brokers));
}

std::shared_ptr<IStub> InterfaceBroker::makeDiagnosticsManagementStub(
    void* object, int objectId, std::shared_ptr<ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDiagnosticsManagement> instance) {
  // The connector's root factory comes here for each client that connects, so each connection has
  // a stub of its own around the one registered implementation.
  return MakeStub<DiagnosticsManagementStub>(object, objectId, std::move(handler),
                                             std::move(brokers), std::move(instance));
}

std::shared_ptr<IDiagnosticsManagement> InterfaceBroker::getDiagnosticsManagementInstance(
    std::shared_ptr<IStub> stub) {
  // Has to name the same class that makeDiagnosticsManagementStub creates; with another one the
  // cast would fail for this broker's own stubs and the result would be empty. The same holds for
  // the two getters below.
  return InstanceOf<DiagnosticsManagementStub>(stub);
}

std::shared_ptr<IProxy> InterfaceBroker::makeDiagnosticsProxy(
    int objectId, std::shared_ptr<ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return MakeProxy<DiagnosticsProxy>(objectId, std::move(handler), std::move(brokers));
}

std::shared_ptr<IStub> InterfaceBroker::makeDiagnosticsStub(
    void* object, int objectId, std::shared_ptr<ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDiagnostics> instance) {
  // `object` is a raw pointer and owns nothing; of the two, only `instance` is an owning pointer.
  return MakeStub<DiagnosticsStub>(object, objectId, std::move(handler), std::move(brokers),
                                   std::move(instance));
}

std::shared_ptr<IDiagnostics> InterfaceBroker::getDiagnosticsInstance(
    std::shared_ptr<IStub> stub) {
  return InstanceOf<DiagnosticsStub>(stub);
}

std::shared_ptr<IProxy> InterfaceBroker::makeDiagnosticsObserverProxy(
    int objectId, std::shared_ptr<ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  // Observers are implemented at the client's end (homeIsServer is false), so this proxy serves
  // the server's calls to a client, the reverse of the other two interfaces.
  return MakeProxy<DiagnosticsObserverProxy>(objectId, std::move(handler), std::move(brokers));
}

std::shared_ptr<IStub> InterfaceBroker::makeDiagnosticsObserverStub(
    void* object, int objectId, std::shared_ptr<ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDiagnosticsObserver> instance) {
  // The counterpart at the client's end, wrapping the observer that the client implements.
  return MakeStub<DiagnosticsObserverStub>(object, objectId, std::move(handler),
                                           std::move(brokers), std::move(instance));
}

std::shared_ptr<IDiagnosticsObserver> InterfaceBroker::getDiagnosticsObserverInstance(
    std::shared_ptr<IStub> stub) {
  return InstanceOf<DiagnosticsObserverStub>(stub);
}

// Builds a new set on each call, so two calls of Connect or RegisterServer without brokers of
// their own share none. The set is handed on by shared pointer to the proxies and stubs made with
// it.
std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  // Must be filled in before the set is used, as the connector's root factory calls through
  // `broker` without testing it. The set owns the broker.
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk
