// Wire encodings of the interface's values and of interface references.
#include <vorlu/valuemarshallers.h>
#include <vorlu/brokers.h>
#include <vorlu/referencemarshallers.h>

#include "methodtable.h"
#include "report.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelk {
namespace iface {
namespace Vorlu {

using zelk::proglibs::narvo::BoolMarshaller;
using zelk::proglibs::narvo::IntMarshaller;
using zelk::proglibs::narvo::StringMarshaller;

namespace {

// An enumeration travels as its 4 raw native bytes; any value is accepted.
template <typename E>
struct EnumWire {
  // The literal 4 used by SizeOf, Encode and Decode holds only while E occupies exactly 4 bytes.
  // An enumeration with another underlying size stops the build here, before it could be cut short
  // or read past its end.
  static_assert(sizeof(E) == 4, "enumerations are 32-bit on the wire");
  static int SizeOf(E) { return 4; }
  static void Encode(const std::shared_ptr<ByteStream>& stream, E value) {
    stream->Write(&value, 4);
  }
  static E Decode(const std::shared_ptr<ByteStream>& stream) {
    E value;
    // Copying the bytes means the position in the stream need not be aligned for E, which reading
    // through a cast pointer would require.
    std::memcpy(&value, stream->Read(4), 4);
    return value;
  }
};

// Writes the one-byte flag that precedes an optional field. Both flags of a TestValue are written
// whether or not the values follow, since the reader has no other way to know.
void WritePresence(const std::shared_ptr<ByteStream>& stream, bool present) {
  unsigned char byte = present ? 1 : 0;
  stream->Write(&byte, 1);
}

// Consumes exactly one byte and takes any nonzero value as present, although WritePresence
// produces only 0 and 1.
bool ReadPresence(const std::shared_ptr<ByteStream>& stream) { return *stream->Read(1) != 0; }

}  // namespace

// Defines the three members of one enumeration's marshaller by forwarding to EnumWire. The handler
// parameters stay unnamed because an enumeration needs nothing from the connection.
#define VORLU_ENUM_MARSHALLER(Marshaller, E)                                              \
  int Marshaller::SizeOf(E value) { return EnumWire<E>::SizeOf(value); }                  \
  void Marshaller::Encode(std::shared_ptr<ByteStream> stream, E value,                    \
                          std::shared_ptr<ConnectionHandler>) {                           \
    EnumWire<E>::Encode(stream, value);                                                   \
  }                                                                                       \
  E Marshaller::Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) { \
    return EnumWire<E>::Decode(stream);                                                   \
  }

VORLU_ENUM_MARSHALLER(TestValueTypeMarshaller, TestValueType)
VORLU_ENUM_MARSHALLER(StartTestResultMarshaller, StartTestResult)
VORLU_ENUM_MARSHALLER(TestEndedReasonMarshaller, TestEndedReason)
#undef VORLU_ENUM_MARSHALLER

// --- TestValue ---

int TestValueMarshaller::SizeOf(const TestValue& value) {
  // The 2 stands for the two presence bytes, which are there even when both values are absent.
  // Such a value takes 4 + 2 = 6 bytes.
  int size = TestValueTypeMarshaller::SizeOf(value.getType()) + 2;
  // The conditions here must match those in Encode, because SendCall allocates the request from
  // the sum of these sizes before anything is written.
  if (value.hasStringValue()) size += StringMarshaller::SizeOf(value.getStringValue());
  if (value.hasIntValue()) size += IntMarshaller::SizeOf(value.getIntValue());
  return size;
}

// Writes the type, the string's flag, the string if present, the integer's flag and the integer if
// present. Decode depends on this order, as nothing in the stream names a field.
void TestValueMarshaller::Encode(std::shared_ptr<ByteStream> stream, const TestValue& value,
                                 std::shared_ptr<ConnectionHandler> handler,
                                 std::shared_ptr<InterfaceBrokers>) {
  TestValueTypeMarshaller::Encode(stream, value.getType(), handler);
  WritePresence(stream, value.hasStringValue());
  // The test also keeps getStringValue from reporting an unassigned optional. The integer below is
  // guarded in the same way.
  if (value.hasStringValue()) StringMarshaller::Encode(stream, value.getStringValue(), handler);
  WritePresence(stream, value.hasIntValue());
  if (value.hasIntValue()) IntMarshaller::Encode(stream, value.getIntValue(), handler);
}

TestValue TestValueMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                      std::shared_ptr<ConnectionHandler> handler,
                                      std::shared_ptr<InterfaceBrokers>) {
  // Starts with both optionals absent, so a zero flag needs no action: the field simply keeps its
  // initial state.
  TestValue value;
  value.setType(TestValueTypeMarshaller::Decode(stream, handler));
  // The flag has to be consumed before the value. When it is zero, no string bytes were written,
  // and the next byte is already the integer's flag.
  if (ReadPresence(stream)) value.setStringValue(StringMarshaller::Decode(stream, handler));
  if (ReadPresence(stream)) value.setIntValue(IntMarshaller::Decode(stream, handler));
  return value;
}

// --- MediaId ---

int MediaIdMarshaller::SizeOf(const MediaId& value) {
  // Adds up all ten fields without presence bytes, since none of them is optional. A field added
  // to Encode must be added here and to Decode as well.
  return StringMarshaller::SizeOf(value.getName()) + StringMarshaller::SizeOf(value.getType()) +
         BoolMarshaller::SizeOf(value.getIsTab()) + BoolMarshaller::SizeOf(value.getIsInsert()) +
         IntMarshaller::SizeOf(value.getWidth()) + IntMarshaller::SizeOf(value.getLength()) +
         IntMarshaller::SizeOf(value.getWeight()) +
         StringMarshaller::SizeOf(value.getColorName()) +
         IntMarshaller::SizeOf(value.getPunchCount()) +
         IntMarshaller::SizeOf(value.getCycleLength());
}

// Writes the fields in the order of MediaIdImpl::Fields. Swapping two neighbours of one type here
// but not in Decode, say width and length, would still decode without an error but exchange their
// values.
void MediaIdMarshaller::Encode(std::shared_ptr<ByteStream> stream, const MediaId& value,
                               std::shared_ptr<ConnectionHandler> handler,
                               std::shared_ptr<InterfaceBrokers>) {
  StringMarshaller::Encode(stream, value.getName(), handler);
  StringMarshaller::Encode(stream, value.getType(), handler);
  BoolMarshaller::Encode(stream, value.getIsTab(), handler);
  BoolMarshaller::Encode(stream, value.getIsInsert(), handler);
  IntMarshaller::Encode(stream, value.getWidth(), handler);
  IntMarshaller::Encode(stream, value.getLength(), handler);
  IntMarshaller::Encode(stream, value.getWeight(), handler);
  StringMarshaller::Encode(stream, value.getColorName(), handler);
  IntMarshaller::Encode(stream, value.getPunchCount(), handler);
  IntMarshaller::Encode(stream, value.getCycleLength(), handler);
}

MediaId MediaIdMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                  std::shared_ptr<ConnectionHandler> handler,
                                  std::shared_ptr<InterfaceBrokers>) {
  // Each field is read in a statement of its own, which fixes the order of the reads. Passing ten
  // Decode calls as constructor arguments would leave that order to the compiler.
  MediaId value;
  value.setName(StringMarshaller::Decode(stream, handler));
  value.setType(StringMarshaller::Decode(stream, handler));
  value.setIsTab(BoolMarshaller::Decode(stream, handler));
  value.setIsInsert(BoolMarshaller::Decode(stream, handler));
  value.setWidth(IntMarshaller::Decode(stream, handler));
  value.setLength(IntMarshaller::Decode(stream, handler));
  value.setWeight(IntMarshaller::Decode(stream, handler));
  value.setColorName(StringMarshaller::Decode(stream, handler));
  value.setPunchCount(IntMarshaller::Decode(stream, handler));
  value.setCycleLength(IntMarshaller::Decode(stream, handler));
  return value;
}

// --- Interface references ---

namespace {

// Per interface: home side, name, the broker's three operations and the decode failure report.
template <typename I>
struct ReferenceTraits;

// The home side and the name that ReferenceWire uses come from the InterfaceInfo base. What is
// added here are the broker operations and the texts for errors.
template <>
struct ReferenceTraits<IDiagnosticsManagement> : InterfaceInfo<IDiagnosticsManagement> {
  static constexpr const char* marshaller = "DiagnosticsManagementMarshaller";
  // These are pointers to members of InterfaceBroker, so the one ReferenceWire template can call a
  // differently named operation for each interface. They are applied to the broker held in the
  // brokers record.
  static constexpr auto makeStub = &InterfaceBroker::makeDiagnosticsManagementStub;
  static constexpr auto getInstance = &InterfaceBroker::getDiagnosticsManagementInstance;
  static constexpr auto makeProxy = &InterfaceBroker::makeDiagnosticsManagementProxy;
  static constexpr ReportSite decodeFailed{
      __FILE__, 200, "zelk::iface::Vorlu::DiagnosticsManagementMarshaller::Decode",
      "Failed to decode DiagnosticsManagement"};
};

// Has the same members as the specialization above, because ReferenceWire looks them up by these
// names.
template <>
struct ReferenceTraits<IDiagnostics> : InterfaceInfo<IDiagnostics> {
  static constexpr const char* marshaller = "DiagnosticsMarshaller";
  static constexpr auto makeStub = &InterfaceBroker::makeDiagnosticsStub;
  static constexpr auto getInstance = &InterfaceBroker::getDiagnosticsInstance;
  static constexpr auto makeProxy = &InterfaceBroker::makeDiagnosticsProxy;
  static constexpr ReportSite decodeFailed{__FILE__, 246,
                                           "zelk::iface::Vorlu::DiagnosticsMarshaller::Decode",
                                           "Failed to decode Diagnostics"};
};

// An interface without such a specialization cannot be used with ReferenceWire, as the primary
// template is only declared.
template <>
struct ReferenceTraits<IDiagnosticsObserver> : InterfaceInfo<IDiagnosticsObserver> {
  static constexpr const char* marshaller = "DiagnosticsObserverMarshaller";
  static constexpr auto makeStub = &InterfaceBroker::makeDiagnosticsObserverStub;
  static constexpr auto getInstance = &InterfaceBroker::getDiagnosticsObserverInstance;
  static constexpr auto makeProxy = &InterfaceBroker::makeDiagnosticsObserverProxy;
  static constexpr ReportSite decodeFailed{
      __FILE__, 292, "zelk::iface::Vorlu::DiagnosticsObserverMarshaller::Decode",
      "Failed to decode DiagnosticsObserver"};
};

// A reference travels as the 4 native bytes of its object id, with no tag: the receiver knows
// the interface from the method.
template <typename I>
struct ReferenceWire {
  using Traits = ReferenceTraits<I>;

  // True on the side where the interface's real objects live, and so where stubs rather than
  // proxies are used. With homeIsServer false, the client end gives false == false, which is true,
  // and the server end gives false.
  static bool AtHome(const std::shared_ptr<ConnectionHandler>& handler) {
    return handler->IsServer() == Traits::homeIsServer;
  }

  static void Encode(const std::shared_ptr<ByteStream>& stream,
                     const std::shared_ptr<I>& reference,
                     const std::shared_ptr<ConnectionHandler>& handler,
                     const std::shared_ptr<InterfaceBrokers>& brokers) {
    // An empty reference has no object id, and the format has no value for "none". The check comes
    // first, so nothing is written for this reference and no stub is requested.
    if (!reference) {
      throw std::invalid_argument(std::string(Traits::marshaller) +
                                  "::Encode: an empty reference cannot be sent");
    }
    int objectId;
    if (AtHome(handler)) {
      // Publishes the object: the runtime reuses its stub (one more reference) or makes one.
      auto factory = [reference, brokers](void* object, int newId,
                                          std::shared_ptr<ConnectionHandler> stubHandler) {
        // The factory captures the reference and the brokers by value, so it shares ownership of
        // both while it exists. The parentheses around the member access are needed because a call
        // binds more tightly than the .* operator.
        return ((*brokers->broker).*Traits::makeStub)(object, newId, std::move(stubHandler),
                                                      brokers, reference);
      };
      objectId = handler
                     ->GetOrCreateStub(static_cast<void*>(reference.get()), Traits::name,
                                       factory)
                     ->GetObjectId();
    } else {
      // Casts across from the interface to IProxy, which Proxy inherits beside it. A local
      // implementation that is not a proxy gives null here and is refused below.
      std::shared_ptr<IProxy> proxy = std::dynamic_pointer_cast<IProxy>(reference);
      if (!proxy) {
        throw std::invalid_argument(std::string(Traits::marshaller) +
                                    "::Encode: away from its home side a reference must be a "
                                    "proxy, and this object is not one, so it has no object id "
                                    "on this connection");
      }
      // This is the id of the object at the other end. Sent back to the home side, it lets Decode
      // there look up the stub and return the real object.
      objectId = proxy->GetObjectId();
    }
    stream->Write(&objectId, sizeof objectId);
  }

  static std::shared_ptr<I> Decode(const std::shared_ptr<ByteStream>& stream,
                                   const std::shared_ptr<ConnectionHandler>& handler,
                                   const std::shared_ptr<InterfaceBrokers>& brokers) {
    int objectId;
    // The id is read before the sides are told apart, so the same 4 bytes are consumed either way
    // and the next argument starts in the right place.
    std::memcpy(&objectId, stream->Read(sizeof objectId), sizeof objectId);
    std::shared_ptr<I> result;
    if (AtHome(handler)) {
      // At home the id names a stub on this connection, and the broker turns that stub into the
      // object behind it, so the caller gets the object and not a proxy.
      result = ((*brokers->broker).*Traits::getInstance)(handler->GetStub(objectId));
    } else {
      // Captures only the brokers, because the id and the handler arrive as arguments when a new
      // proxy is needed.
      auto factory = [brokers](int newId, std::shared_ptr<ConnectionHandler> proxyHandler) {
        return ((*brokers->broker).*Traits::makeProxy)(newId, std::move(proxyHandler), brokers);
      };
      // The cast gives an empty pointer if the proxy found under this id does not implement I.
      // That case ends in the report below.
      result = std::dynamic_pointer_cast<I>(handler->GetOrCreateProxy(objectId, factory));
    }
    // Covers failures of both branches. If ReportFatal returns, the caller receives the empty
    // pointer, so code using the result must allow for that.
    if (!result) {
      const ReportSite& site = Traits::decodeFailed;
      detail::ReportFatal(site.file, site.line, site.function, site.message);
    }
    return result;
  }
};

}  // namespace

// SizeOf answers 4 without looking at the reference, even for an empty one. The refusal therefore
// comes only from Encode, when a request has already been allocated.
#define VORLU_REFERENCE_MARSHALLER(Marshaller, I)                                              \
  int Marshaller::SizeOf(std::shared_ptr<I>) { return 4; }                                     \
  void Marshaller::Encode(std::shared_ptr<ByteStream> stream, std::shared_ptr<I> reference,    \
                          std::shared_ptr<ConnectionHandler> handler,                          \
                          std::shared_ptr<InterfaceBrokers> brokers) {                         \
    ReferenceWire<I>::Encode(stream, reference, handler, brokers);                             \
  }                                                                                            \
  std::shared_ptr<I> Marshaller::Decode(std::shared_ptr<ByteStream> stream,                    \
                                        std::shared_ptr<ConnectionHandler> handler,            \
                                        std::shared_ptr<InterfaceBrokers> brokers) {           \
    return ReferenceWire<I>::Decode(stream, handler, brokers);                                 \
  }

// Each line needs a matching ReferenceTraits specialization above, since the generated bodies
// instantiate ReferenceWire for the interface.
VORLU_REFERENCE_MARSHALLER(DiagnosticsManagementMarshaller, IDiagnosticsManagement)
VORLU_REFERENCE_MARSHALLER(DiagnosticsMarshaller, IDiagnostics)
VORLU_REFERENCE_MARSHALLER(DiagnosticsObserverMarshaller, IDiagnosticsObserver)
#undef VORLU_REFERENCE_MARSHALLER

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk
