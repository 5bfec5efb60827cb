/*
 * Cuts whole frames out of a byte stream and builds frames to send. A reader asks Room for space,
 * writes there, reports the count through Commit, then calls Next until it wants more bytes; the
 * bytes held lie between begin_ and end_. Room and Next can move or replace the buffer, so a
 * pointer from Room is good only until the next such call. Next runs CheckHeader before it uses a
 * length to cut a frame.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

// Kind and reserved are tested before length, so a header wrong in both ways counts as malformed.
// A length equal to limit passes.
HeaderFault CheckHeader(const WireHeader& header, std::uint32_t limit) {
  if (header.kind < static_cast<std::uint32_t>(FrameKind::kHello) ||
      header.kind > static_cast<std::uint32_t>(FrameKind::kError) || header.reserved != 0) {
    return HeaderFault::kMalformed;
  }
  if (header.length > limit) return HeaderFault::kOversized;
  return HeaderFault::kNone;
}

std::string Describe(HeaderFault fault) {
  switch (fault) {
    case HeaderFault::kNone: return "frame header is good";
    case HeaderFault::kMalformed: return "malformed frame header";
    case HeaderFault::kOversized: return "frame length exceeds the frame limit (oversized frame)";
  }
  return "unknown header fault";
}

unsigned char* FrameDecoder::Room(std::size_t& size) {
  const std::size_t held = end_ - begin_;
  // The room the frame being read needs: a small buffer's worth until its header says more.
  std::size_t need = kKeptCapacity;
  if (held >= kHeaderSize) {
    WireHeader header;
    // Copied because begin_ can be at an offset not aligned for a WireHeader.
    std::memcpy(&header, buffer_.data() + begin_, kHeaderSize);
    need = std::max(need, kHeaderSize + static_cast<std::size_t>(header.length));
  }
  // In a 4096-byte buffer the second test holds for any begin_ above 0, since need is at least
  // 4096. Source and target can overlap, hence memmove.
  if (begin_ > 0 && (end_ == buffer_.size() || buffer_.size() - begin_ < need)) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, held);
    end_ = held;
    begin_ = 0;
  }
  if (buffer_.size() < kKeptCapacity) buffer_.resize(kKeptCapacity);
  // With 1000024 bytes needed, a full buffer of 4096 grows to 69632 (one read chunk more), and
  // when that is full to 139264 (doubled).
  if (end_ == buffer_.size() && buffer_.size() < need) {
    // Full, and the frame needs more: grow with what arrived, at most doubling, never beyond
    // the frame.
    buffer_.resize(std::min(need, std::max(2 * buffer_.size(), end_ + kReadChunk)));
  }
  size = buffer_.size() - end_;
  return buffer_.data() + end_;
}

void FrameDecoder::Append(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    std::size_t room;
    unsigned char* at = Room(room);
    const std::size_t take = std::min(room, n);
    std::memcpy(at, data, take);
    Commit(take);
    data += take;
    n -= take;
  }
}

FrameDecoder::Result FrameDecoder::Next(Frame& out, HeaderFault& fault) {
  const std::size_t held = end_ - begin_;
  fault = HeaderFault::kNone;
  if (held < kHeaderSize) return Result::kNeedMore;
  const unsigned char* at = buffer_.data() + begin_;
  WireHeader header;
  std::memcpy(&header, at, kHeaderSize);
  fault = CheckHeader(header, limit_);
  // begin_ stays where it is, so another call finds the same header and the same fault.
  if (fault != HeaderFault::kNone) return Result::kBad;
  const std::size_t whole = kHeaderSize + header.length;
  if (held < whole) return Result::kNeedMore;
  out.header = header;
  // The frame must start at the first byte of out.bytes, so begin_ has to be 0; held must equal
  // whole, or bytes of the next frame would leave with this one.
  if (begin_ == 0 && held == whole && buffer_.size() > kKeptCapacity) {
    // A large frame alone in the buffer: hand the buffer over instead of copying it.
    buffer_.resize(whole);
    out.bytes = std::move(buffer_);
    buffer_ = std::vector<unsigned char>();
  } else {
    out.bytes.assign(at, at + whole);
  }
  begin_ += whole;
  if (begin_ >= end_) {
    begin_ = end_ = 0;
    // Swapping in a new vector frees the large block, which a resize would keep.
    if (buffer_.size() > kKeptCapacity) std::vector<unsigned char>(kKeptCapacity).swap(buffer_);
  }
  return Result::kFrame;
}

std::vector<unsigned char> FrameDecoder::TakeHeld() {
  std::vector<unsigned char> held(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
  begin_ = end_ = 0;
  return held;
}

WireHeader MakeHeader(FrameKind kind, std::uint32_t length, std::uint32_t requestId,
                      std::uint64_t chainId) {
  // Zeroing the struct sets reserved to 0, which CheckHeader demands.
  WireHeader header{};
  header.length = length;
  header.kind = static_cast<std::uint32_t>(kind);
  header.requestId = requestId;
  header.chainId = chainId;
  return header;
}

// The length sent comes from size; the one in header is ignored.
std::vector<unsigned char> EncodeFrame(const WireHeader& header, const unsigned char* payload,
                                       std::size_t size) {
  std::vector<unsigned char> out(kHeaderSize + size);
  WireHeader copy = header;
  copy.length = static_cast<std::uint32_t>(size);
  std::memcpy(out.data(), &copy, kHeaderSize);
  if (size > 0) std::memcpy(out.data() + kHeaderSize, payload, size);
  return out;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
