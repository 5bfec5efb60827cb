/*
 * Writes and reads single call values on a ByteStream: SizeOf gives the bytes a value takes,
 * Encode writes them and Decode reads them back, so the three must agree for each type. Integers
 * go out in the host's own layout, bytes and bools as one byte, strings as an int length and then
 * their bytes without a terminator. The ConnectionHandler is not used by these types. Only the
 * string code checks the space itself, and it throws StreamError before it moves the stream.
 */
#include <narvo/errors.h>
#include <narvo/marshallers.h>

#include <cstring>
#include <utility>

namespace zelk {
namespace proglibs {
namespace narvo {

int IntMarshaller::SizeOf(int) { return static_cast<int>(sizeof(int)); }

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, int value,
                           std::shared_ptr<ConnectionHandler>) {
  stream->Write(&value, sizeof value);
}

int IntMarshaller::Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
  int value;
  std::memcpy(&value, stream->Read(sizeof value), sizeof value);
  return value;
}

int ByteMarshaller::SizeOf(unsigned char) { return 1; }

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                            std::shared_ptr<ConnectionHandler>) {
  stream->Write(&value, 1);
}

unsigned char ByteMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  return *stream->Read(1);
}

int BoolMarshaller::SizeOf(bool) { return 1; }

void BoolMarshaller::Encode(std::shared_ptr<ByteStream> stream, bool value,
                            std::shared_ptr<ConnectionHandler>) {
  // Encoding sends exactly 1 or 0, while Decode takes any nonzero byte as true.
  unsigned char byte = value ? 1 : 0;
  stream->Write(&byte, 1);
}

bool BoolMarshaller::Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
  return *stream->Read(1) != 0;
}

int StringMarshaller::SizeOf(std::string value) {
  return static_cast<int>(sizeof(int) + value.size());
}

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::string value,
                              std::shared_ptr<ConnectionHandler>) {
  // Check the room for length and bytes first, so a string that does not fit writes nothing.
  std::size_t room = static_cast<std::size_t>(stream->Capacity() - stream->Size());
  // The first test keeps the subtraction from wrapping below zero. Comparing with room -
  // sizeof(int), instead of adding to the string's size, cannot overflow: with 10 bytes of room
  // and a 4-byte int, 6 characters still fit.
  if (room < sizeof(int) || value.size() > room - sizeof(int)) {
    throw StreamError("string of " + std::to_string(value.size()) + " bytes does not fit");
  }
  int length = static_cast<int>(value.size());
  stream->Write(&length, sizeof length);
  stream->Write(value.data(), static_cast<unsigned>(value.size()));
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  // The length is looked at in place and the string taken with one Read, so a refused string
  // leaves the read position where it was.
  int length;
  const int left = stream->Remaining();
  if (left < static_cast<int>(sizeof length)) {
    throw StreamError("string length truncated: " + std::to_string(left) + " bytes left");
  }
  // The unread bytes are the last ones, so the read position is Size() - left: with 20 bytes in
  // the stream and 12 left, the length is at offset 8.
  const unsigned char* at = stream->Data() + (stream->Size() - left);
  std::memcpy(&length, at, sizeof length);
  // The casts keep the comparison signed. With 12 bytes left and a 4-byte int, lengths 0 to 8
  // pass; a negative one must be refused before it is used as a size below.
  if (length < 0 || length > left - static_cast<int>(sizeof length)) {
    throw StreamError("string length " + std::to_string(length) + " with " +
                      std::to_string(left - static_cast<int>(sizeof length)) + " bytes left");
  }
  const unsigned char* bytes = stream->Read(static_cast<unsigned>(sizeof length + length)) +
                               sizeof length;
  // Built from pointer and length, so zero bytes inside the string survive.
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
