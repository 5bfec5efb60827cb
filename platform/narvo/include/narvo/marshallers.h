// Wire encodings of the basic types. An int is its 4 native bytes, a byte is 1 byte, a bool is
// one byte 0 or 1 (any non-zero byte reads as true), a string is a 4-byte length followed by all
// its bytes. Decoders throw StreamError when the stream holds too few bytes, before they
// allocate anything.
#ifndef NARVO_MARSHALLERS_H
#define NARVO_MARSHALLERS_H

#include <narvo/bytestream.h>
#include <narvo/connectionhandler.h>
#include <narvo/export.h>

#include <memory>
#include <string>

namespace zelk {
namespace proglibs {
namespace narvo {

class NARVO_API IntMarshaller {
 public:
  static int SizeOf(int value);
  static void Encode(std::shared_ptr<ByteStream> stream, int value,
                     std::shared_ptr<ConnectionHandler> handler);
  static int Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler> handler);
};

class NARVO_API ByteMarshaller {
 public:
  static int SizeOf(unsigned char value);
  static void Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                     std::shared_ptr<ConnectionHandler> handler);
  static unsigned char Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler> handler);
};

class NARVO_API BoolMarshaller {
 public:
  static int SizeOf(bool value);
  static void Encode(std::shared_ptr<ByteStream> stream, bool value,
                     std::shared_ptr<ConnectionHandler> handler);
  static bool Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler> handler);
};

class NARVO_API StringMarshaller {
 public:
  static int SizeOf(std::string value);
  static void Encode(std::shared_ptr<ByteStream> stream, std::string value,
                     std::shared_ptr<ConnectionHandler> handler);
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> handler);
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
