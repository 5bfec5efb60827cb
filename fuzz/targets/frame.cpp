// The runtime's frame reader on any byte stream: the bytes arrive on a socket that is then
// closed, and frames are read until the reader stops. Every frame it accepts has a known kind, a
// zero reserved field, a length within the limit and exactly that many payload bytes; it stops
// at the end of the bytes at the latest.
#include "fuzz_support.h"

#include "frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  using namespace zelk::proglibs::narvo;
  if (size > 65536) return 0;  // more than the socket buffer holds unread
  // Byte 0 picks the limit: the default, or a small one that the bytes can exceed.
  if (size == 0) return 0;
  const std::uint32_t limit = (data[0] & 1) != 0 ? 64u : kDefaultFrameLimit;
  ++data;
  --size;

  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
  int sndbuf = 256 * 1024;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fds[0], data + written, size - written);
    Check(n > 0, "writing the input to the socket failed");
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);

  std::size_t consumed = 0;
  for (int frames = 0;; ++frames) {
    Check(frames <= static_cast<int>(size / kHeaderSize), "more frames read than the bytes hold");
    ReadResult frame = ReadFrame(fds[1], limit, 1000);
    if (frame.status != ReadStatus::kOk) {
      Check(frame.status != ReadStatus::kTimeout, "the reader waited on a closed socket");
      if (frame.status == ReadStatus::kEof) Check(consumed == size, "end of stream inside the bytes");
      if (frame.status == ReadStatus::kOversized) {
        Check(frame.header.length > limit, "a frame within the limit was called oversized");
      }
      Check(!Describe(frame.status).empty(), "a read status has no description");
      break;
    }
    Check(frame.header.kind >= 1 && frame.header.kind <= 6, "a frame of unknown kind was accepted");
    Check(frame.header.reserved == 0, "a frame with a reserved field set was accepted");
    Check(frame.header.length <= limit, "a frame over the limit was accepted");
    Check(frame.buffer.size() == kHeaderSize + frame.header.length,
          "a frame's buffer does not hold header and payload");
    Check(std::memcmp(frame.buffer.data(), data + consumed, frame.buffer.size()) == 0,
          "a frame's bytes differ from those sent");
    consumed += frame.buffer.size();
  }
  ::close(fds[1]);
  return 0;
}
