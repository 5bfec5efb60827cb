// A message being written or read.
#ifndef NARVO_BYTESTREAM_H
#define NARVO_BYTESTREAM_H

#include <narvo/export.h>

#include <cstddef>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

// A bounded byte buffer with a write position and a read position. A stream made for writing
// holds exactly the size it was made with; a stream made for reading holds the given bytes.
// Reading past the written bytes or writing past the size throws StreamError and changes nothing.
// Not thread-safe: one call builds or reads a stream at a time.
class NARVO_API ByteStream {
 public:
  // For writing exactly `size` bytes (a negative size throws StreamError).
  explicit ByteStream(int size);
  // For reading `bytes`.
  explicit ByteStream(std::vector<unsigned char> bytes);
  // For writing `size` bytes after `headroom` bytes that the owner fills in later (a frame header).
  ByteStream(int size, std::size_t headroom);
  // For reading `buffer` from `offset` on, with no copy.
  ByteStream(std::vector<unsigned char> buffer, std::size_t offset);

  // The next `n` bytes, moving the read position past them.
  unsigned char* Read(unsigned n);
  // Appends `n` bytes at the write position.
  void Write(const void* data, unsigned n);

  // The payload: the bytes written so far, or the bytes held for reading.
  const unsigned char* Data() const { return buffer_.data() + begin_; }
  int Size() const { return static_cast<int>(write_ - begin_); }
  int Remaining() const { return static_cast<int>(write_ - read_); }
  // The size the stream was made for.
  int Capacity() const { return static_cast<int>(end_ - begin_); }

  // Runtime access: the whole buffer, headroom included, and where the payload starts.
  std::vector<unsigned char>& Buffer() { return buffer_; }
  std::size_t Offset() const { return begin_; }

 private:
  std::vector<unsigned char> buffer_;
  std::size_t begin_;  // start of the payload in buffer_
  std::size_t end_;    // end of the room for the payload
  std::size_t write_;  // write position
  std::size_t read_;   // read position
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
