// Wire encodings of the interface's values and of interface references.
#include <vorlu/valuemarshallers.h>

#include "report.h"

#include <cstring>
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
  static_assert(sizeof(E) == 4, "enumerations are 32-bit on the wire");
  static int SizeOf(E) { return 4; }
  static void Encode(const std::shared_ptr<ByteStream>& stream, E value) {
    stream->Write(&value, 4);
  }
  static E Decode(const std::shared_ptr<ByteStream>& stream) {
    E value;
    std::memcpy(&value, stream->Read(4), 4);
    return value;
  }
};

void WritePresence(const std::shared_ptr<ByteStream>& stream, bool present) {
  unsigned char byte = present ? 1 : 0;
  stream->Write(&byte, 1);
}

bool ReadPresence(const std::shared_ptr<ByteStream>& stream) { return *stream->Read(1) != 0; }

}  // namespace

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
  int size = TestValueTypeMarshaller::SizeOf(value.getType()) + 2;
  if (value.hasStringValue()) size += StringMarshaller::SizeOf(value.getStringValue());
  if (value.hasIntValue()) size += IntMarshaller::SizeOf(value.getIntValue());
  return size;
}

void TestValueMarshaller::Encode(std::shared_ptr<ByteStream> stream, const TestValue& value,
                                 std::shared_ptr<ConnectionHandler> handler,
                                 std::shared_ptr<InterfaceBrokers>) {
  TestValueTypeMarshaller::Encode(stream, value.getType(), handler);
  WritePresence(stream, value.hasStringValue());
  if (value.hasStringValue()) StringMarshaller::Encode(stream, value.getStringValue(), handler);
  WritePresence(stream, value.hasIntValue());
  if (value.hasIntValue()) IntMarshaller::Encode(stream, value.getIntValue(), handler);
}

TestValue TestValueMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                      std::shared_ptr<ConnectionHandler> handler,
                                      std::shared_ptr<InterfaceBrokers>) {
  TestValue value;
  value.setType(TestValueTypeMarshaller::Decode(stream, handler));
  if (ReadPresence(stream)) value.setStringValue(StringMarshaller::Decode(stream, handler));
  if (ReadPresence(stream)) value.setIntValue(IntMarshaller::Decode(stream, handler));
  return value;
}

// --- MediaId ---

int MediaIdMarshaller::SizeOf(const MediaId& value) {
  return StringMarshaller::SizeOf(value.getName()) + StringMarshaller::SizeOf(value.getType()) +
         BoolMarshaller::SizeOf(value.getIsTab()) + BoolMarshaller::SizeOf(value.getIsInsert()) +
         IntMarshaller::SizeOf(value.getWidth()) + IntMarshaller::SizeOf(value.getLength()) +
         IntMarshaller::SizeOf(value.getWeight()) +
         StringMarshaller::SizeOf(value.getColorName()) +
         IntMarshaller::SizeOf(value.getPunchCount()) +
         IntMarshaller::SizeOf(value.getCycleLength());
}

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

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk
