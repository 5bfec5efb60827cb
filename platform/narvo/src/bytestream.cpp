/*
 * Keeps a message in one buffer with separate cursors for reading and writing. A stream made from
 * a size starts empty behind its headroom and is filled by Write; one made from bytes starts full
 * and is ready for Read. Reads stop at write_ and writes at end_, and both check before they move,
 * so a StreamError leaves the cursors where they were.
 */
#include <narvo/bytestream.h>
#include <narvo/errors.h>

#include <cstring>
#include <string>
#include <utility>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
std::size_t CheckedSize(int size) {
  // Checked before the cast, which would turn -1 into a huge size to allocate.
  if (size < 0) throw StreamError("stream size " + std::to_string(size) + " is negative");
  return static_cast<std::size_t>(size);
}
}  // namespace

ByteStream::ByteStream(int size) : ByteStream(size, 0) {}

// With size 8 and headroom 16 the buffer has 24 bytes, the cursors start at 16 and end_ is 24.
// end_ reads buffer_, so buffer_ must be declared before it.
ByteStream::ByteStream(int size, std::size_t headroom)
    : buffer_(headroom + CheckedSize(size)),
      begin_(headroom),
      end_(buffer_.size()),
      write_(headroom),
      read_(headroom) {}

ByteStream::ByteStream(std::vector<unsigned char> bytes) : ByteStream(std::move(bytes), 0) {}

ByteStream::ByteStream(std::vector<unsigned char> buffer, std::size_t offset)
    : buffer_(std::move(buffer)) {
  // An offset equal to the size is allowed and gives a stream with nothing to read.
  if (offset > buffer_.size()) throw StreamError("stream offset lies past its bytes");
  begin_ = offset;
  end_ = write_ = buffer_.size();
  read_ = offset;
}

unsigned char* ByteStream::Read(unsigned n) {
  // Comparing with the difference avoids the overflow that read_ + n could meet; read_ never
  // passes write_, so the difference cannot wrap.
  if (n > write_ - read_) {
    throw StreamError("read of " + std::to_string(n) + " bytes with " +
                      std::to_string(write_ - read_) + " left");
  }
  unsigned char* at = buffer_.data() + read_;
  read_ += n;
  return at;
}

void ByteStream::Write(const void* data, unsigned n) {
  if (n > end_ - write_) {
    throw StreamError("write of " + std::to_string(n) + " bytes with room for " +
                      std::to_string(end_ - write_));
  }
  // memcpy must not be given a null pointer even for zero bytes, so an empty write skips it.
  if (n > 0) std::memcpy(buffer_.data() + write_, data, n);
  write_ += n;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
