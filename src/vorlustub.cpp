// The stubs' counting and dispatch: each case of a stub is one call of the dispatch frame.
#include "vorlustub.h"

#include "report.h"

#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zelk {
namespace iface {
namespace Vorlu {

using proglibs::narvo::IntMarshaller;
using proglibs::narvo::StringMarshaller;
using namespace methods;

namespace {

// The reports of each stub.
template <typename S>
struct StubReports;

template <>
struct StubReports<DiagnosticsManagementStub> {
  static constexpr ReportSite unsupported{
      __FILE__, 105, "zelk::iface::Vorlu::DiagnosticsManagementStub::Receive",
      "Unsupported method"};
  static constexpr ReportSite negativeCount{
      __FILE__, 123, "zelk::iface::Vorlu::DiagnosticsManagementStub::DecreaseReferenceCount",
      "Negative reference count"};
};

template <>
struct StubReports<DiagnosticsStub> {
  static constexpr ReportSite unsupported{
      __FILE__, 284, "zelk::iface::Vorlu::DiagnosticsStub::Receive", "Unsupported method"};
  static constexpr ReportSite negativeCount{
      __FILE__, 302, "zelk::iface::Vorlu::DiagnosticsStub::DecreaseReferenceCount",
      "Negative reference count"};
};

template <>
struct StubReports<DiagnosticsObserverStub> {
  static constexpr ReportSite unsupported{
      __FILE__, 481, "zelk::iface::Vorlu::DiagnosticsObserverStub::Receive",
      "Unsupported method"};
  static constexpr ReportSite negativeCount{
      __FILE__, 499, "zelk::iface::Vorlu::DiagnosticsObserverStub::DecreaseReferenceCount",
      "Negative reference count"};
};

void Report(const ReportSite& site) {
  detail::ReportFatal(site.file, site.line, site.function, site.message);
}

// One incoming call: the request (read past the object id), the connection it came on, and the
// brokers of the stub that serves it.
struct Incoming {
  const std::shared_ptr<ByteStream>& message;
  const std::shared_ptr<ConnectionHandler>& handler;
  const std::shared_ptr<InterfaceBrokers>& brokers;
};

// Skips the module id, which the stubs do not use, and reads the method id.
int ReadMethodId(const std::shared_ptr<ByteStream>& message) {
  message->Read(1);
  int methodId;
  std::memcpy(&methodId, message->Read(sizeof methodId), sizeof methodId);
  return methodId;
}

// An ordinary method: decodes the arguments of `member` in wire order (a braced initialiser
// evaluates left to right), gives the request back, calls the implementation and returns the
// reply: empty for a method without result, else the encoded result. The decoded arguments are
// moved into the call, so a reference the implementation does not keep is let go where the
// implementation lets go of it, not here after it returned.
template <typename I, typename R, typename... Params>
std::shared_ptr<ByteStream> Serve(const Incoming& in, I& implementation,
                                  R (I::*member)(Params...)) {
  std::tuple<std::decay_t<Params>...> args{
      Wire<std::decay_t<Params>>::Decode(in.message, in.handler, in.brokers)...};
  in.handler->Free(in.message);
  auto call = [&](auto&... decoded) { return (implementation.*member)(std::move(decoded)...); };
  if constexpr (std::is_void<R>::value) {
    std::apply(call, args);
    return in.handler->Allocate(0);
  } else {
    R result = std::apply(call, args);
    std::shared_ptr<ByteStream> reply = in.handler->Allocate(Wire<R>::SizeOf(result));
    Wire<R>::Encode(reply, result, in.handler, in.brokers);
    return reply;
  }
}

// The release message: the count goes to the runtime through the stub's own connection.
template <typename S>
std::shared_ptr<ByteStream> ServeRelease(const Incoming& in, S& stub) {
  const int count = IntMarshaller::Decode(in.message, in.handler);
  stub.Release(count);
  std::shared_ptr<ByteStream> reply = in.handler->Allocate(0);
  in.handler->Free(in.message);
  return reply;
}

// The connector's handshake: the reference to the served implementation and the version text.
std::shared_ptr<ByteStream> ServeHandshake(const Incoming& in,
                                           const std::shared_ptr<IDiagnosticsManagement>& server) {
  using Reference = Wire<std::shared_ptr<IDiagnosticsManagement>>;
  std::shared_ptr<ByteStream> reply = in.handler->Allocate(
      Reference::SizeOf(server) + StringMarshaller::SizeOf(interfaceVersion));
  in.handler->Free(in.message);
  Reference::Encode(reply, server, in.handler, in.brokers);
  StringMarshaller::Encode(reply, interfaceVersion, in.handler);
  return reply;
}

template <typename S>
std::shared_ptr<ByteStream> Unsupported() {
  Report(StubReports<S>::unsupported);
  return nullptr;
}

}  // namespace

template <typename Self, typename I>
int Stub<Self, I>::DecreaseReferenceCount(int count) {
  // Wraps instead of overflowing on a count no peer can have been handed.
  referenceCount = static_cast<int>(static_cast<unsigned>(referenceCount) -
                                    static_cast<unsigned>(count));
  if (referenceCount < 0) Report(StubReports<Self>::negativeCount);
  return referenceCount;
}

template class Stub<DiagnosticsManagementStub, IDiagnosticsManagement>;
template class Stub<DiagnosticsStub, IDiagnostics>;
template class Stub<DiagnosticsObserverStub, IDiagnosticsObserver>;

std::shared_ptr<ByteStream> DiagnosticsManagementStub::Receive(
    std::shared_ptr<ByteStream> message, std::shared_ptr<ConnectionHandler> handler) {
  using I = IDiagnosticsManagement;
  const Incoming in{message, handler, brokers};
  switch (ReadMethodId(message)) {
    case kHandshake: return ServeHandshake(in, instance);
    case kDiagnosticsManagementRelease: return ServeRelease(in, *this);
    case kRegisterClient: return Serve(in, *instance, &I::registerClient);
    default: return Unsupported<DiagnosticsManagementStub>();
  }
}

std::shared_ptr<ByteStream> DiagnosticsStub::Receive(std::shared_ptr<ByteStream> message,
                                                     std::shared_ptr<ConnectionHandler> handler) {
  using I = IDiagnostics;
  const Incoming in{message, handler, brokers};
  switch (ReadMethodId(message)) {
    case kDiagnosticsRelease: return ServeRelease(in, *this);
    case kUnregisterClient: return Serve(in, *instance, &I::unregisterClient);
    case kStartTest: return Serve(in, *instance, &I::startTest);
    case kStopTest: return Serve(in, *instance, &I::stopTest);
    case kSendTestInput: return Serve(in, *instance, &I::sendTestInput);
    case kSetTestValue: return Serve(in, *instance, &I::setTestValue);
    case kSetTestMedia: return Serve(in, *instance, &I::setTestMedia);
    default: return Unsupported<DiagnosticsStub>();
  }
}

std::shared_ptr<ByteStream> DiagnosticsObserverStub::Receive(
    std::shared_ptr<ByteStream> message, std::shared_ptr<ConnectionHandler> handler) {
  using I = IDiagnosticsObserver;
  const Incoming in{message, handler, brokers};
  switch (ReadMethodId(message)) {
    case kDiagnosticsObserverRelease: return ServeRelease(in, *this);
    case kTestStartResult: return Serve(in, *instance, &I::testStartResult);
    case kTestStarted: return Serve(in, *instance, &I::testStarted);
    case kTestMessage: return Serve(in, *instance, &I::testMessage);
    case kTestValueChanged: return Serve(in, *instance, &I::testValueChanged);
    case kTestStopped: return Serve(in, *instance, &I::testStopped);
    case kTestValueRequested: return Serve(in, *instance, &I::testValueRequested);
    case kTestEnded: return Serve(in, *instance, &I::testEnded);
    default: return Unsupported<DiagnosticsObserverStub>();
  }
}

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk
