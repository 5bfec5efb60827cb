// Wire frames of the runtime and whole-frame reads and writes on a stream socket.
//
// A frame is a WireHeader followed by `length` payload bytes. Multi-byte fields are in the
// host's byte order: both ends of a Unix-domain socket run on one machine.
#ifndef NARVO_SRC_FRAME_H
#define NARVO_SRC_FRAME_H

#include <narvo/export.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

enum class FrameKind : std::uint32_t {
  kHello = 1,     // client -> server: version, module names
  kHelloAck = 2,  // server -> client: version, checksum, module ids
  kCall = 3,      // payload: call message from the object id on; request id 0 wants no reply
  kReply = 4,     // payload: the reply stream's bytes
  kNoReply = 5,   // the stub gave no reply; empty payload
  kError = 6,     // payload: the text of what failed at the peer
};

struct WireHeader {
  std::uint32_t length;     // payload bytes after the header
  std::uint32_t kind;       // a FrameKind
  std::uint32_t requestId;  // matches a reply to its call
  std::uint32_t reserved;   // 0
  std::uint64_t chainId;    // call chain of a call, 0 for other kinds
};
static_assert(sizeof(WireHeader) == 24, "the wire header is 24 bytes on every target");

constexpr std::size_t kHeaderSize = sizeof(WireHeader);
constexpr std::uint32_t kDefaultFrameLimit = 16u * 1024u * 1024u;

enum class ReadStatus {
  kOk,
  kEof,        // the peer closed between frames
  kTruncated,  // the peer closed inside a frame
  kOversized,  // the announced length exceeds the limit
  kMalformed,  // unknown kind or non-zero reserved field
  kTimeout,    // no complete frame within the timeout
  kError,      // the socket failed (errno kept in `error`)
};

struct ReadResult {
  ReadStatus status = ReadStatus::kError;
  WireHeader header{};
  // Header and payload, so the payload can be read in place at kHeaderSize.
  std::vector<unsigned char> buffer;
  int error = 0;
};

// Reads one whole frame. The length is checked against `limit` before the payload is allocated.
// `timeoutMs` < 0 waits as long as it takes. Retries on EINTR.
NARVO_API ReadResult ReadFrame(int fd, std::uint32_t limit, int timeoutMs = -1);

// Writes header and payload with one sendmsg where the socket takes it all (MSG_NOSIGNAL).
// When `payload` is preceded by kHeaderSize bytes of room (`headroom` true), the header is
// written there and a single buffer goes out. Returns false when the socket failed; the caller
// serialises writers of one socket.
NARVO_API bool WriteFrame(int fd, WireHeader header, unsigned char* payload, std::size_t size,
                          bool headroom);

// The frames of one socket read through a buffer: one recv may bring a header and its payload,
// or several frames, at once. A frame too large for the buffer is read into its own storage.
// Bytes of an unfinished frame are kept between reads, so readers may take turns. Not
// thread-safe: one reader at a time. The buffer is allocated on the first read.
class NARVO_API FrameReader {
 public:
  enum class Parse { kFrame, kNeedMore, kBad };
  explicit FrameReader(std::uint32_t limit, std::size_t capacity = 1024);

  // kFrame: `out` holds the next whole frame (status kOk). kNeedMore: Fill first. kBad: the
  // buffered header is bad (status kMalformed or kOversized) and stays bad.
  Parse Next(ReadResult& out);
  // One recv into the free room: > 0 bytes read, 0 end of file, -1 with errno (EAGAIN when
  // the socket's receive timeout passed or `wait` is false).
  long Fill(int fd, bool wait);
  // A whole frame, or a bad header, is buffered.
  bool HasFrame() const;
  // Bytes of an unfinished frame are held.
  bool Partial() const { return begin_ != end_ || !large_.empty(); }
  // Frees the buffer unless it holds bytes; the next Fill allocates it again.
  void Trim();

 private:
  std::uint32_t limit_;
  std::size_t capacity_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::vector<unsigned char> large_;  // a frame larger than the buffer, being filled
  std::size_t largeFilled_ = 0;
};

// Writes all of `parts` (at most IOV_MAX) with as few sendmsg calls as the socket takes
// (MSG_NOSIGNAL); `parts` is used up. False when the socket failed.
NARVO_API bool SendAll(int fd, iovec* parts, int count);

// Text for a trace line.
NARVO_API std::string Describe(ReadStatus status);

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
