// The proxies: local stand-ins for objects at the other end of a connection. Internal.
#ifndef VORLU_SRC_VORLUPROXY_H
#define VORLU_SRC_VORLUPROXY_H

#include "methodtable.h"
#include "report.h"

#include <vorlu/brokers.h>
#include <vorlu/interfaces.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zelk {
namespace iface {
namespace Vorlu {

// One call message out: the header (object id, module id, method id) and then `args` in order,
// in one request of exactly 9 + the sum of their sizes, sent and waited for. Returns the reply,
// empty when the connection was lost. The request is never handed to Free: after Send only this
// frame's reference to it is dropped, as it is when an encoder or Send throws.
template <typename... Args>
std::shared_ptr<ByteStream> SendCall(const std::shared_ptr<ConnectionHandler>& handler,
                                     const std::shared_ptr<InterfaceBrokers>& brokers,
                                     int objectId, unsigned char moduleId, int methodId,
                                     const Args&... args) {
  using proglibs::narvo::ByteMarshaller;
  using proglibs::narvo::IntMarshaller;
  const int size = kCallHeaderSize + (0 + ... + Wire<Args>::SizeOf(args));
  std::shared_ptr<ByteStream> request = handler->Allocate(size);
  IntMarshaller::Encode(request, objectId, handler);
  ByteMarshaller::Encode(request, moduleId, handler);
  IntMarshaller::Encode(request, methodId, handler);
  (Wire<Args>::Encode(request, args, handler, brokers), ...);
  return handler->Send(std::move(request), true);
}

// Runs `read` on a reply that is there, then hands the reply back to the connection, also when
// `read` throws (the exception goes on unchanged).
template <typename Read>
auto ReadReply(const std::shared_ptr<ConnectionHandler>& handler,
               const std::shared_ptr<ByteStream>& reply, Read read) {
  std::optional<decltype(read())> result;
  try {
    result.emplace(read());
  } catch (...) {
    handler->Free(reply);
    throw;
  }
  handler->Free(reply);
  return std::move(*result);
}

// What the three proxies share: the fields, the counting of the references the proxy stands
// for, the release message sent from the destructor, and the call frame. Methods take no lock
// and may be called from any number of threads; `mutex` guards only `referenceCount`.
template <typename I>
class Proxy : public I, public IProxy {
 public:
  Proxy(int remoteObjectId, std::shared_ptr<ConnectionHandler> handler,
        std::shared_ptr<InterfaceBrokers> brokerRecord)
      : objectId(remoteObjectId),
        connectionHandler(handler),
        brokers(std::move(brokerRecord)),
        moduleId(handler->GetModuleId(kModuleName)),
        referenceCount(1) {}

  // Gives back every reference the proxy stands for. Never throws: a failed release is dropped.
  ~Proxy() override {
    try {
      SendRelease();
    } catch (...) {
    }
  }

  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  virtual std::shared_ptr<ConnectionHandler> GetConnectionHandler() { return connectionHandler; }

  // The release message (the call header with the interface's release id and the count), then
  // the proxy leaves the connection's table. Only the destructor calls it, so the count is read
  // without the lock.
  virtual void SendRelease() final {
    connectionHandler->Free(SendCall(connectionHandler, brokers, objectId, moduleId,
                                     InterfaceInfo<I>::releaseId, referenceCount));
    connectionHandler->RemoveProxy(objectId);
  }

  // IProxy
  int GetObjectId() override { return objectId; }
  void IncreaseReferenceCount() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++referenceCount;
  }

 protected:
  // A call whose reply carries nothing: the reply, empty or not, goes straight back.
  template <typename... Args>
  void Call(int methodId, const Args&... args) {
    connectionHandler->Free(SendCall(connectionHandler, brokers, objectId, moduleId, methodId,
                                     args...));
  }

  // A call whose reply carries an R. A lost connection is reported at `lost` and gives an empty
  // R; the absent reply is not read.
  template <typename R, typename... Args>
  R CallForResult(int methodId, const ReportSite& lost, const Args&... args) {
    std::shared_ptr<ByteStream> reply =
        SendCall(connectionHandler, brokers, objectId, moduleId, methodId, args...);
    if (!reply) {
      detail::ReportFatal(lost.file, lost.line, lost.function, lost.message);
      connectionHandler->Free(reply);
      return R();
    }
    return ReadReply(connectionHandler, reply,
                     [&] { return Wire<R>::Decode(reply, connectionHandler, brokers); });
  }

  const int objectId;
  const std::shared_ptr<ConnectionHandler> connectionHandler;
  const std::shared_ptr<InterfaceBrokers> brokers;
  const unsigned char moduleId;
  int referenceCount;
  std::mutex mutex;
};

class DiagnosticsManagementProxy final : public Proxy<IDiagnosticsManagement> {
 public:
  using Proxy::Proxy;

  std::shared_ptr<IDiagnostics> registerClient(
      std::shared_ptr<IDiagnosticsObserver> observer) override;
};

class DiagnosticsProxy final : public Proxy<IDiagnostics> {
 public:
  using Proxy::Proxy;

  void unregisterClient(std::shared_ptr<IDiagnosticsObserver> observer) override;
  void startTest(const std::string& testGroup, const std::string& testName, bool flag,
                 const TestValue& parameter) override;
  void stopTest(const std::string& testGroup, const std::string& testName) override;
  void sendTestInput(const std::string& testGroup, const std::string& testName,
                     const std::string& input) override;
  void setTestValue(const std::string& testGroup, const std::string& testName,
                    const std::string& valueName, const TestValue& value) override;
  void setTestMedia(const std::string& testGroup, const std::string& testName,
                    const MediaId& media) override;
};

class DiagnosticsObserverProxy final : public Proxy<IDiagnosticsObserver> {
 public:
  using Proxy::Proxy;

  void testStartResult(const std::string& testGroup, const std::string& testName,
                       StartTestResult result) override;
  void testStarted(const std::string& testGroup, const std::string& testName) override;
  void testMessage(const std::string& testGroup, const std::string& testName,
                   const std::string& message) override;
  void testValueChanged(const std::string& testGroup, const std::string& testName,
                        const std::string& valueName, const TestValue& value) override;
  void testStopped(const std::string& testGroup, const std::string& testName) override;
  void testValueRequested(const std::string& testGroup, const std::string& testName,
                          const std::string& valueName, const TestValue& value) override;
  void testEnded(const std::string& testGroup, const std::string& testName,
                 TestEndedReason reason) override;
};

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
