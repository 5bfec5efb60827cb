// Wire encodings of the enumerations, TestValue and MediaId.
#ifndef VORLU_VALUEMARSHALLERS_H
#define VORLU_VALUEMARSHALLERS_H

#include <vorlu/enums.h>
#include <vorlu/export.h>
#include <vorlu/mediaid.h>
#include <vorlu/runtimetypes.h>
#include <vorlu/testvalue.h>

#include <memory>

namespace zelk {
namespace iface {
namespace Vorlu {

// An enumeration as its 4 native bytes, any value accepted.
class VORLU_API TestValueTypeMarshaller {
 public:
  // A stream for writing has a fixed capacity and throws StreamError beyond it, so this must equal
  // what Encode writes.
  static int SizeOf(TestValueType value);
  // Native order means a value of 2 is 02 00 00 00 on a little-endian machine; both ends must
  // agree on it.
  static void Encode(std::shared_ptr<ByteStream> stream, TestValueType value,
                     std::shared_ptr<ConnectionHandler> handler);
  // The result may match no enumerator, so a switch over it needs a default case.
  static TestValueType Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler> handler);
};

// The 4 bytes carry no mark of which enumeration they hold, so the reader must pick the same
// marshaller as the writer.
class VORLU_API StartTestResultMarshaller {
 public:
  static int SizeOf(StartTestResult value);
  static void Encode(std::shared_ptr<ByteStream> stream, StartTestResult value,
                     std::shared_ptr<ConnectionHandler> handler);
  static StartTestResult Decode(std::shared_ptr<ByteStream> stream,
                                std::shared_ptr<ConnectionHandler> handler);
};

class VORLU_API TestEndedReasonMarshaller {
 public:
  static int SizeOf(TestEndedReason value);
  static void Encode(std::shared_ptr<ByteStream> stream, TestEndedReason value,
                     std::shared_ptr<ConnectionHandler> handler);
  // Reading moves the stream's position, so values must be decoded in the order they were encoded.
  static TestEndedReason Decode(std::shared_ptr<ByteStream> stream,
                                std::shared_ptr<ConnectionHandler> handler);
};

// type (4 bytes), string presence byte, string, integer presence byte, integer.
class VORLU_API TestValueMarshaller {
 public:
  // Depends on the string's length, so the value must not change between sizing and encoding.
  static int SizeOf(const TestValue& value);
  static void Encode(std::shared_ptr<ByteStream> stream, const TestValue& value,
                     std::shared_ptr<ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // The presence bytes let an absent string stay distinct from an empty one, and an absent integer
  // from 0.
  static TestValue Decode(std::shared_ptr<ByteStream> stream,
                          std::shared_ptr<ConnectionHandler> handler,
                          std::shared_ptr<InterfaceBrokers> brokers);
};

// The ten fields in order, each in its basic encoding.
class VORLU_API MediaIdMarshaller {
 public:
  // Varies with three strings: name, type and colour name.
  static int SizeOf(const MediaId& value);
  // Unlike TestValue there are no presence bytes, so position alone identifies a field; a change
  // of order must be made in Decode at both ends too.
  static void Encode(std::shared_ptr<ByteStream> stream, const MediaId& value,
                     std::shared_ptr<ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static MediaId Decode(std::shared_ptr<ByteStream> stream,
                        std::shared_ptr<ConnectionHandler> handler,
                        std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
