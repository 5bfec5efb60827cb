#include "frame.h"

#include <algorithm>
#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
// Buffers up to this size are kept when they fall empty; larger ones are given back.
constexpr std::size_t kKeptCapacity = 4096;
}  // namespace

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
  // What the frame being read still needs, when its header is here: reading more than that
  // into this buffer would only copy the next frame's bytes around.
  std::size_t want = kReadChunk;
  if (held >= kHeaderSize) {
    WireHeader header;
    std::memcpy(&header, buffer_.data() + begin_, kHeaderSize);
    const std::size_t whole = kHeaderSize + header.length;
    if (whole > held) want = std::max(std::min(whole - held, kReadChunk), kHeaderSize);
  }
  if (buffer_.size() - end_ < want) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, held);
      end_ = held;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < want) {
      // Grow with what arrived: at most doubling, at least the room asked for.
      const std::size_t grown = std::max(end_ + want, std::min(2 * buffer_.size(), end_ + want + held));
      buffer_.resize(std::max(grown, std::min<std::size_t>(kKeptCapacity, end_ + kReadChunk)));
    }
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
  if (fault != HeaderFault::kNone) return Result::kBad;
  const std::size_t whole = kHeaderSize + header.length;
  if (held < whole) return Result::kNeedMore;
  out.header = header;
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
    if (buffer_.size() > kKeptCapacity) std::vector<unsigned char>().swap(buffer_);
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
  WireHeader header{};
  header.length = length;
  header.kind = static_cast<std::uint32_t>(kind);
  header.requestId = requestId;
  header.chainId = chainId;
  return header;
}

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
