// The stubs: make one local implementation reachable over one connection. Internal.
#ifndef VORLU_SRC_VORLUSTUB_H
#define VORLU_SRC_VORLUSTUB_H

#include "methodtable.h"

#include <vorlu/brokers.h>
#include <vorlu/interfaces.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace zelk {
namespace iface {
namespace Vorlu {

// What the three stubs share: the fields, the count of the references the peer holds, and the
// release of counted references through the stub's own connection. The stub takes no lock; the
// runtime serialises the counting of one stub. Must be owned by a std::shared_ptr (Release
// needs one); the brokers make every stub that way.
template <typename Self, typename I>
class Stub : public IStub, public std::enable_shared_from_this<Self> {
 public:
  Stub(void* objectAddress, int stubObjectId, std::shared_ptr<ConnectionHandler> handler,
       std::shared_ptr<InterfaceBrokers> brokerRecord, std::shared_ptr<I> implementation)
      : object(objectAddress),
        objectId(stubObjectId),
        instance(std::move(implementation)),
        connectionHandler(handler),
        brokers(std::move(brokerRecord)),
        referenceCount(1),
        moduleId(handler->GetModuleId(kModuleName)) {}

  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  // IStub
  int GetObjectId() override { return objectId; }
  void* GetObjectPointer() override { return object; }
  void IncreaseReferenceCount() override { ++referenceCount; }
  // Lowers the count by `count` and returns it; a count below 0 is reported and kept.
  int DecreaseReferenceCount(int count) override;
  bool Accepts(std::int32_t) override { return true; }

  // The implementation this stub serves.
  std::shared_ptr<I> GetInstance() { return instance; }

  // Passes `count` released references to the runtime, unchecked.
  void Release(int count) {
    connectionHandler->DecreaseStubReferenceCount(this->shared_from_this(), count,
                                                  InterfaceInfo<I>::name);
  }

 protected:
  void* const object;
  const int objectId;
  const std::shared_ptr<I> instance;
  const std::shared_ptr<ConnectionHandler> connectionHandler;
  const std::shared_ptr<InterfaceBrokers> brokers;
  int referenceCount;
  const unsigned char moduleId;
};

class DiagnosticsManagementStub final
    : public Stub<DiagnosticsManagementStub, IDiagnosticsManagement> {
 public:
  using Stub::Stub;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> message,
                                      std::shared_ptr<ConnectionHandler> handler) override;
};

class DiagnosticsStub final : public Stub<DiagnosticsStub, IDiagnostics> {
 public:
  using Stub::Stub;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> message,
                                      std::shared_ptr<ConnectionHandler> handler) override;
};

class DiagnosticsObserverStub final : public Stub<DiagnosticsObserverStub, IDiagnosticsObserver> {
 public:
  using Stub::Stub;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> message,
                                      std::shared_ptr<ConnectionHandler> handler) override;
};

// DecreaseReferenceCount is defined, and the three bases instantiated, in vorlustub.cpp.
extern template class Stub<DiagnosticsManagementStub, IDiagnosticsManagement>;
extern template class Stub<DiagnosticsStub, IDiagnostics>;
extern template class Stub<DiagnosticsObserverStub, IDiagnosticsObserver>;

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
