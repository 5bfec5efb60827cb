// The frames waiting to be written to one socket, in order, each with the bytes it owns until it
// is written. Writes never block: what the socket does not take stays queued for the loop to
// finish when the socket becomes writable.
//
// Thread rules: not thread-safe; its connection serialises access (its write lock).
#ifndef NARVO_SRC_OUTQUEUE_H
#define NARVO_SRC_OUTQUEUE_H

#include "frame.h"

#include <narvo/bytestream.h>
#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

class OutputQueue {
 public:
  // One frame: its header, and its payload in `stream` (written from the stream's headroom in
  // one piece when it has room for the header) or else in `bytes`.
  struct Item {
    WireHeader header{};
    std::shared_ptr<ByteStream> stream;
    std::vector<unsigned char> bytes;
    std::size_t sent = 0;  // bytes of header and payload already written

    std::size_t Size() const;
    // The parts still to write (at most 2); fills in the header's length.
    int Parts(iovec* parts);
  };

  // Writes `item` at once when nothing waits before it; what the socket does not take is queued.
  // False when the socket failed (errno set); the item is dropped then.
  bool Put(int fd, Item item);
  // Queues `item` behind the others without writing.
  void Queue(Item item);
  // Writes queued frames until the socket is full or the queue empty. False when the socket
  // failed (errno set). `wrote`: some bytes went out.
  bool Flush(int fd, bool& wrote);

  bool Empty() const { return items_.empty(); }
  // Bytes queued and not yet written.
  std::size_t Bytes() const { return bytes_; }

 private:
  // Marks `sent` bytes written from the front of the queue.
  void Advance(std::size_t sent);

  std::deque<Item> items_;
  std::size_t bytes_ = 0;
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
