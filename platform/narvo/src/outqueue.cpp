/*
 * Sends frames over a non-blocking socket and keeps what it did not take. Put tries an immediate
 * write only when the queue is empty; Flush later gathers up to kBatch frames into one SendSome
 * call, and Advance takes the written bytes off the front. Each Item remembers its progress in
 * sent, and bytes_ stays equal to the unsent bytes of all queued items.
 */
#include "outqueue.h"

#include "socketops.h"

#include <cerrno>
#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
// Frames written with one sendmsg at most.
constexpr int kBatch = 32;
}  // namespace

std::size_t OutputQueue::Item::Size() const {
  return kHeaderSize + (stream ? static_cast<std::size_t>(stream->Size()) : bytes.size());
}

// The parts point into this item and its payload, so the item must not move or change until the
// write is done.
int OutputQueue::Item::Parts(iovec* parts) {
  unsigned char* payload;
  std::size_t size;
  bool headroom = false;
  if (stream) {
    payload = stream->Buffer().data() + stream->Offset();
    size = static_cast<std::size_t>(stream->Size());
    headroom = stream->Offset() >= kHeaderSize;
  } else {
    payload = bytes.data();
    size = bytes.size();
  }
  header.length = static_cast<std::uint32_t>(size);
  int count = 0;
  if (headroom) {
    // Later calls resume inside the header or payload, so the header goes into the headroom only
    // before the first byte is sent.
    if (sent == 0) std::memcpy(payload - kHeaderSize, &header, kHeaderSize);
    parts[count++] = {payload - kHeaderSize + sent, kHeaderSize + size - sent};
    return count;
  }
  if (sent < kHeaderSize) {
    parts[count++] = {reinterpret_cast<unsigned char*>(&header) + sent, kHeaderSize - sent};
    if (size > 0) parts[count++] = {payload, size};
  } else {
    parts[count++] = {payload + (sent - kHeaderSize), size - (sent - kHeaderSize)};
  }
  return count;
}

bool OutputQueue::Put(int fd, Item item) {
  // Writing while others wait would put this frame ahead of them, or into the middle of one partly
  // sent.
  if (items_.empty()) {
    iovec parts[2];
    const int count = item.Parts(parts);
    const long sent = SendSome(fd, parts, count);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (sent > 0) item.sent = static_cast<std::size_t>(sent);
    if (item.sent == item.Size()) return true;
  }
  Queue(std::move(item));
  return true;
}

void OutputQueue::Queue(Item item) {
  // Counted before the move, which can empty the payload that Size() measures.
  bytes_ += item.Size() - item.sent;
  items_.push_back(std::move(item));
}

// The count may span frames: with 30 and 50 bytes left in the first two, 40 sent removes the first
// and adds 10 to the second's sent. It must not exceed bytes_.
void OutputQueue::Advance(std::size_t sent) {
  bytes_ -= sent;
  while (sent > 0) {
    Item& front = items_.front();
    const std::size_t left = front.Size() - front.sent;
    if (sent < left) {
      front.sent += sent;
      return;
    }
    sent -= left;
    items_.pop_front();
  }
}

bool OutputQueue::Flush(int fd, bool& wrote) {
  wrote = false;
  while (!items_.empty()) {
    iovec parts[2 * kBatch];
    int count = 0;
    std::size_t want = 0;
    for (std::size_t i = 0; i < items_.size() && i < static_cast<std::size_t>(kBatch); ++i) {
      const int added = items_[i].Parts(parts + count);
      for (int p = count; p < count + added; ++p) want += parts[p].iov_len;
      count += added;
    }
    const long sent = SendSome(fd, parts, count);
    // A full socket is no failure. Either way the queue stays as it was, and wrote still tells of
    // earlier rounds.
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (sent > 0) wrote = true;
    Advance(static_cast<std::size_t>(sent));
    if (static_cast<std::size_t>(sent) < want) return true;  // the socket is full
  }
  return true;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
