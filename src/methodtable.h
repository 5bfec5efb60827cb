// What proxies, stubs and the connector agree on: the method ids of module "vorlu", the facts of
// each interface, and the marshaller of every type that crosses the wire.
#ifndef VORLU_SRC_METHODTABLE_H
#define VORLU_SRC_METHODTABLE_H

#include <vorlu/interfaces.h>
#include <vorlu/referencemarshallers.h>
#include <vorlu/valuemarshallers.h>

#include <memory>
#include <string>
#include <type_traits>

namespace zelk {
namespace iface {
namespace Vorlu {

// Module-wide method ids: per interface its release message, then its methods in table order.
namespace methods {
constexpr int kHandshake = 0;

constexpr int kDiagnosticsManagementRelease = 1;
constexpr int kRegisterClient = 2;

constexpr int kDiagnosticsRelease = 3;
constexpr int kUnregisterClient = 4;
constexpr int kStartTest = 5;
constexpr int kStopTest = 6;
constexpr int kSendTestInput = 7;
constexpr int kSetTestValue = 8;
constexpr int kSetTestMedia = 9;

constexpr int kDiagnosticsObserverRelease = 10;
constexpr int kTestStartResult = 11;
constexpr int kTestStarted = 12;
constexpr int kTestMessage = 13;
constexpr int kTestValueChanged = 14;
constexpr int kTestStopped = 15;
constexpr int kTestValueRequested = 16;
constexpr int kTestEnded = 17;
}  // namespace methods

// Object id (4), module id (1), method id (4).
constexpr int kCallHeaderSize = 9;
constexpr const char* kModuleName = "vorlu";
// "2.1.0": what the management stub answers to the handshake and the connector expects.
extern const std::string interfaceVersion;

// Where and what a fatal report says.
struct ReportSite {
  const char* file;
  int line;
  const char* function;
  const char* message;
};

// Per interface: the name the runtime knows its stubs by, its release method id, and whether
// its implementations live at the serving end.
template <typename I>
struct InterfaceInfo;

template <>
struct InterfaceInfo<IDiagnosticsManagement> {
  static constexpr const char* name = "DiagnosticsManagement";
  static constexpr int releaseId = methods::kDiagnosticsManagementRelease;
  static constexpr bool homeIsServer = true;
};

template <>
struct InterfaceInfo<IDiagnostics> {
  static constexpr const char* name = "Diagnostics";
  static constexpr int releaseId = methods::kDiagnosticsRelease;
  static constexpr bool homeIsServer = true;
};

template <>
struct InterfaceInfo<IDiagnosticsObserver> {
  static constexpr const char* name = "DiagnosticsObserver";
  static constexpr int releaseId = methods::kDiagnosticsObserverRelease;
  static constexpr bool homeIsServer = false;
};

// Wire<T>: SizeOf, Encode and Decode of the argument or result type T, all with the same
// signature whatever marshaller does the work. Types match exactly: an argument of any other
// type fails to compile instead of being converted.
template <typename T>
struct Wire {
  static_assert(!std::is_same<T, T>::value,
                "no wire marshaller for this argument type: add a Wire<T> specialisation");
};

// Marshallers whose operations take no brokers.
template <typename Marshaller, typename T>
struct PlainWire {
  static int SizeOf(const T& value) { return Marshaller::SizeOf(value); }
  static void Encode(const std::shared_ptr<ByteStream>& stream, const T& value,
                     const std::shared_ptr<ConnectionHandler>& handler,
                     const std::shared_ptr<InterfaceBrokers>&) {
    Marshaller::Encode(stream, value, handler);
  }
  static T Decode(const std::shared_ptr<ByteStream>& stream,
                  const std::shared_ptr<ConnectionHandler>& handler,
                  const std::shared_ptr<InterfaceBrokers>&) {
    return Marshaller::Decode(stream, handler);
  }
};

// Marshallers of records and references, which take the brokers.
template <typename Marshaller, typename T>
struct BrokeredWire {
  static int SizeOf(const T& value) { return Marshaller::SizeOf(value); }
  static void Encode(const std::shared_ptr<ByteStream>& stream, const T& value,
                     const std::shared_ptr<ConnectionHandler>& handler,
                     const std::shared_ptr<InterfaceBrokers>& brokers) {
    Marshaller::Encode(stream, value, handler, brokers);
  }
  static T Decode(const std::shared_ptr<ByteStream>& stream,
                  const std::shared_ptr<ConnectionHandler>& handler,
                  const std::shared_ptr<InterfaceBrokers>& brokers) {
    return Marshaller::Decode(stream, handler, brokers);
  }
};

template <>
struct Wire<int> : PlainWire<proglibs::narvo::IntMarshaller, int> {};
template <>
struct Wire<bool> : PlainWire<proglibs::narvo::BoolMarshaller, bool> {};
template <>
struct Wire<std::string> : PlainWire<proglibs::narvo::StringMarshaller, std::string> {};
template <>
struct Wire<StartTestResult> : PlainWire<StartTestResultMarshaller, StartTestResult> {};
template <>
struct Wire<TestEndedReason> : PlainWire<TestEndedReasonMarshaller, TestEndedReason> {};
template <>
struct Wire<TestValue> : BrokeredWire<TestValueMarshaller, TestValue> {};
template <>
struct Wire<MediaId> : BrokeredWire<MediaIdMarshaller, MediaId> {};
template <>
struct Wire<std::shared_ptr<IDiagnosticsManagement>>
    : BrokeredWire<DiagnosticsManagementMarshaller, std::shared_ptr<IDiagnosticsManagement>> {};
template <>
struct Wire<std::shared_ptr<IDiagnostics>>
    : BrokeredWire<DiagnosticsMarshaller, std::shared_ptr<IDiagnostics>> {};
template <>
struct Wire<std::shared_ptr<IDiagnosticsObserver>>
    : BrokeredWire<DiagnosticsObserverMarshaller, std::shared_ptr<IDiagnosticsObserver>> {};

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
