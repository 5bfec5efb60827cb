// Wire encodings of interface references: 4 bytes, the object id in native byte order.
//
// Encode at the interface's home side publishes the object through a stub on the connection
// (one more reference counted there); away from home the reference must be a proxy, and its
// remote id is written. Encoding an empty reference, or away from home an object that is not a
// proxy, throws std::invalid_argument and writes nothing.
// Decode at home gives back the implementation object itself; away from home it gives the
// connection's proxy for the id (one more reference counted on it). A failed decode is reported
// and gives an empty reference.
// Home sides: IDiagnosticsManagement and IDiagnostics at the serving end, IDiagnosticsObserver
// at the connecting end.
#ifndef VORLU_REFERENCEMARSHALLERS_H
#define VORLU_REFERENCEMARSHALLERS_H

#include <vorlu/export.h>
#include <vorlu/interfaces.h>
#include <vorlu/runtimetypes.h>

#include <memory>

namespace zelk {
namespace iface {
namespace Vorlu {

class VORLU_API DiagnosticsManagementMarshaller {
 public:
  static int SizeOf(std::shared_ptr<IDiagnosticsManagement> reference);
  static void Encode(std::shared_ptr<ByteStream> stream,
                     std::shared_ptr<IDiagnosticsManagement> reference,
                     std::shared_ptr<ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static std::shared_ptr<IDiagnosticsManagement> Decode(std::shared_ptr<ByteStream> stream,
                                                        std::shared_ptr<ConnectionHandler> handler,
                                                        std::shared_ptr<InterfaceBrokers> brokers);
};

class VORLU_API DiagnosticsMarshaller {
 public:
  static int SizeOf(std::shared_ptr<IDiagnostics> reference);
  static void Encode(std::shared_ptr<ByteStream> stream, std::shared_ptr<IDiagnostics> reference,
                     std::shared_ptr<ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static std::shared_ptr<IDiagnostics> Decode(std::shared_ptr<ByteStream> stream,
                                              std::shared_ptr<ConnectionHandler> handler,
                                              std::shared_ptr<InterfaceBrokers> brokers);
};

class VORLU_API DiagnosticsObserverMarshaller {
 public:
  static int SizeOf(std::shared_ptr<IDiagnosticsObserver> reference);
  static void Encode(std::shared_ptr<ByteStream> stream,
                     std::shared_ptr<IDiagnosticsObserver> reference,
                     std::shared_ptr<ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static std::shared_ptr<IDiagnosticsObserver> Decode(std::shared_ptr<ByteStream> stream,
                                                      std::shared_ptr<ConnectionHandler> handler,
                                                      std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
