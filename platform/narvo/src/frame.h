// Wire frames of the runtime: the header, and a decoder that cuts whole frames out of the bytes
// a socket gave. No I/O here.
//
// A frame is a WireHeader followed by `length` payload bytes. Multi-byte fields are in the
// host's byte order: both ends of a Unix-domain socket run on one machine.
//
// Thread rules: a FrameDecoder belongs to one reader at a time (its owner serialises access).
#ifndef NARVO_SRC_FRAME_H
#define NARVO_SRC_FRAME_H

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

// What is wrong with a header, if anything.
enum class HeaderFault { kNone, kMalformed, kOversized };
HeaderFault CheckHeader(const WireHeader& header, std::uint32_t limit);
// Text for a trace line.
std::string Describe(HeaderFault fault);

// One whole frame: header and payload in `bytes`, the payload at kHeaderSize.
struct Frame {
  WireHeader header{};
  std::vector<unsigned char> bytes;
  FrameKind Kind() const { return static_cast<FrameKind>(header.kind); }
};

// Collects bytes as they arrive and cuts whole frames out of them. Its buffer grows only with
// the bytes that arrived (it grows only when full, at most doubling), never from a length field,
// so a header announcing 16 MiB costs nothing until the bytes come. When it holds nothing it
// shrinks back to kKeptCapacity, so an idle connection keeps no large buffer.
class FrameDecoder {
 public:
  enum class Result { kFrame, kNeedMore, kBad };
  explicit FrameDecoder(std::uint32_t limit) : limit_(limit) {}

  // Room for the next read; at least one byte. May allocate.
  unsigned char* Room(std::size_t& size);
  // `n` bytes were written at Room().
  void Commit(std::size_t n) { end_ += n; }
  // Appends bytes read elsewhere.
  void Append(const unsigned char* data, std::size_t n);

  // kFrame: `out` holds the next whole frame. kNeedMore: read first. kBad: the buffered header
  // is bad (`fault` says how) and stays bad.
  Result Next(Frame& out, HeaderFault& fault);
  // Bytes of an unfinished frame are held.
  bool Partial() const { return end_ != begin_; }
  // Bytes held (for the tests and the memory bounds).
  std::size_t Held() const { return end_ - begin_; }
  std::size_t Capacity() const { return buffer_.capacity(); }
  // Takes the bytes held, e.g. to hand them to another decoder.
  std::vector<unsigned char> TakeHeld();

  // A buffer grows by at most this much beyond doubling.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  // A buffer up to this size is kept while its connection lives; a larger one goes once empty.
  static constexpr std::size_t kKeptCapacity = 4096;

 private:
  std::uint32_t limit_;
  std::vector<unsigned char> buffer_;  // size() is the room allocated
  std::size_t begin_ = 0, end_ = 0;
};

// Fills `header` for a frame of `kind` with `length` payload bytes.
WireHeader MakeHeader(FrameKind kind, std::uint32_t length, std::uint32_t requestId = 0,
                      std::uint64_t chainId = 0);
// Header and payload in one buffer.
std::vector<unsigned char> EncodeFrame(const WireHeader& header, const unsigned char* payload,
                                       std::size_t size);

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
