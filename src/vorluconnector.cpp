// The entry points of IDiagnosticsManagement and the connector behind them: connecting with the
// handshake and version check, and registering the server with the runtime.
#include <vorlu/brokers.h>
#include <vorlu/interfaces.h>
#include <vorlu/referencemarshallers.h>

#include "methodtable.h"
#include "report.h"
#include "vorluproxy.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelk {
namespace iface {
namespace Vorlu {

const std::string interfaceVersion = "2.1.0";

// The interfaces' destructors are their first out-of-line members, so their type information
// has its one home in this library.
IDiagnosticsObserver::~IDiagnosticsObserver() = default;
IDiagnostics::~IDiagnostics() = default;
IDiagnosticsManagement::~IDiagnosticsManagement() = default;

namespace {

constexpr const char* kServerName = "VORLU";
constexpr const char* kRootInterfaceName = "DiagnosticsManagement";
constexpr const char* kProtocolChecksum = "C25EF9AB36F92140232FA584B7CB6102";

constexpr int kUnregisterServerLine = 38;
constexpr int kConnectLine = 44;
constexpr int kConnectUsingBrokersLine = 50;
constexpr int kVersionMismatchLine = 101;

// The one connector of the process. Takes no lock: registration calls must not run
// concurrently with one another, while Connect keeps all its state in locals.
class IDiagnosticsManagementConnector : public proglibs::narvo::Connector {
 public:
  // The runtime's notifications run on its threads, also while the process exits: they stop
  // (and those under way finish) before this object starts to go.
  ~IDiagnosticsManagementConnector() override {
    DetachNotifications();
    serverInstance.reset();
  }

  std::shared_ptr<IDiagnosticsManagement> Connect(std::shared_ptr<InterfaceBrokers> brokers) {
    return Connect(std::string(), std::move(brokers));
  }

  // Opens a connection and asks the server's root stub for its management reference and its
  // interface version. Empty when no server answers.
  std::shared_ptr<IDiagnosticsManagement> Connect(std::string target,
                                                  std::shared_ptr<InterfaceBrokers> brokers) {
    std::shared_ptr<ConnectionHandler> handler =
        ConnectImpl(kServerName, std::move(target), std::vector<std::string>{kModuleName});
    if (!handler) return nullptr;

    // Object id, module id and method id all 0: the root stub, whatever id "vorlu" has.
    std::shared_ptr<ByteStream> reply = SendCall(handler, brokers, 0, 0, methods::kHandshake);
    if (!reply) {
      handler->Free(reply);
      return nullptr;
    }
    struct Answer {
      std::shared_ptr<IDiagnosticsManagement> server;
      std::string version;
    };
    Answer answer = ReadReply(handler, reply, [&] {
      Answer read;
      read.server = DiagnosticsManagementMarshaller::Decode(reply, handler, brokers);
      read.version = proglibs::narvo::StringMarshaller::Decode(reply, handler);
      return read;
    });

    if (answer.version != interfaceVersion) {
      const std::string message = "Server version differs from client version (" +
                                  answer.version + " != " + interfaceVersion + ")";
      detail::ReportFatal(__FILE__, kVersionMismatchLine,
                          "zelk::iface::Vorlu::IDiagnosticsManagementConnector::Connect",
                          message.c_str());
    }
    return answer.server;
  }

  void RegisterServer(std::shared_ptr<IDiagnosticsManagement> server, bool flag,
                      std::shared_ptr<InterfaceBrokers> brokers) {
    serverInstance = std::move(server);
    SetProtocolChecksum(kProtocolChecksum);
    // Reads serverInstance each time a client connects, not now.
    proglibs::narvo::StubFactory rootFactory =
        [this, brokers = std::move(brokers)](void* object, int objectId,
                                             std::shared_ptr<ConnectionHandler> handler) {
          return brokers->broker->makeDiagnosticsManagementStub(object, objectId,
                                                                std::move(handler), brokers,
                                                                serverInstance);
        };
    RegisterServerImpl(kServerName, flag, kRootInterfaceName,
                       static_cast<void*>(serverInstance.get()), std::move(rootFactory),
                       std::vector<std::string>{kModuleName});
  }

  // The runtime stops serving before the implementation is let go.
  void UnregisterServer() {
    UnregisterServerImpl();
    serverInstance.reset();
  }

 private:
  std::shared_ptr<IDiagnosticsManagement> serverInstance;
};

std::shared_ptr<IDiagnosticsManagementConnector> globalConnector(
    new IDiagnosticsManagementConnector);

}  // namespace

std::shared_ptr<IDiagnosticsManagement> IDiagnosticsManagement::Connect() {
  detail::TraceEntry(__FILE__, kConnectLine, "zelk::iface::Vorlu::IDiagnosticsManagement::Connect");
  return globalConnector->Connect(MakeInterfaceBrokers());
}

std::shared_ptr<IDiagnosticsManagement> IDiagnosticsManagement::ConnectUsingBrokers(
    std::shared_ptr<InterfaceBrokers> brokers) {
  detail::TraceEntry(__FILE__, kConnectUsingBrokersLine,
                     "zelk::iface::Vorlu::IDiagnosticsManagement::ConnectUsingBrokers");
  return globalConnector->Connect(std::move(brokers));
}

void IDiagnosticsManagement::RegisterServer(std::shared_ptr<IDiagnosticsManagement> server) {
  globalConnector->RegisterServer(std::move(server), false, MakeInterfaceBrokers());
}

void IDiagnosticsManagement::RegisterServerUsingBrokers(
    std::shared_ptr<IDiagnosticsManagement> server, std::shared_ptr<InterfaceBrokers> brokers) {
  globalConnector->RegisterServer(std::move(server), false, std::move(brokers));
}

void IDiagnosticsManagement::UnregisterServer() {
  detail::TraceEntry(__FILE__, kUnregisterServerLine,
                     "zelk::iface::Vorlu::IDiagnosticsManagement::UnregisterServer");
  globalConnector->UnregisterServer();
}

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk
