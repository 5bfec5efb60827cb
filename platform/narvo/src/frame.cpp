#include "frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `n` bytes. Returns the bytes read before EOF, or -1 on error or timeout
// (errno ETIMEDOUT for the timeout).
long ReadExactly(int fd, unsigned char* at, std::size_t n, Clock::time_point deadline,
                 bool timed) {
  std::size_t done = 0;
  while (done < n) {
    if (timed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) continue;
    }
    ssize_t got = ::recv(fd, at + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

bool KnownKind(std::uint32_t kind) {
  return kind >= static_cast<std::uint32_t>(FrameKind::kHello) &&
         kind <= static_cast<std::uint32_t>(FrameKind::kError);
}

}  // namespace

ReadResult ReadFrame(int fd, std::uint32_t limit, int timeoutMs) {
  ReadResult result;
  bool timed = timeoutMs >= 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timed ? timeoutMs : 0);
  unsigned char raw[kHeaderSize];
  long got = ReadExactly(fd, raw, kHeaderSize, deadline, timed);
  if (got < 0) {
    result.error = errno;
    result.status = errno == ETIMEDOUT ? ReadStatus::kTimeout : ReadStatus::kError;
    return result;
  }
  if (got == 0) {
    result.status = ReadStatus::kEof;
    return result;
  }
  if (static_cast<std::size_t>(got) < kHeaderSize) {
    result.status = ReadStatus::kTruncated;
    return result;
  }
  std::memcpy(&result.header, raw, kHeaderSize);
  if (!KnownKind(result.header.kind) || result.header.reserved != 0) {
    result.status = ReadStatus::kMalformed;
    return result;
  }
  if (result.header.length > limit) {
    result.status = ReadStatus::kOversized;
    return result;
  }
  result.buffer.resize(kHeaderSize + result.header.length);
  std::memcpy(result.buffer.data(), raw, kHeaderSize);
  got = ReadExactly(fd, result.buffer.data() + kHeaderSize, result.header.length, deadline, timed);
  if (got < 0) {
    result.error = errno;
    result.status = errno == ETIMEDOUT ? ReadStatus::kTimeout : ReadStatus::kError;
    result.buffer.clear();
    return result;
  }
  if (static_cast<std::size_t>(got) < result.header.length) {
    result.status = ReadStatus::kTruncated;
    result.buffer.clear();
    return result;
  }
  result.status = ReadStatus::kOk;
  return result;
}

bool WriteFrame(int fd, WireHeader header, unsigned char* payload, std::size_t size,
                bool headroom) {
  header.length = static_cast<std::uint32_t>(size);
  iovec parts[2];
  int count;
  if (headroom) {
    std::memcpy(payload - kHeaderSize, &header, kHeaderSize);
    parts[0].iov_base = payload - kHeaderSize;
    parts[0].iov_len = kHeaderSize + size;
    count = 1;
  } else {
    parts[0].iov_base = &header;
    parts[0].iov_len = kHeaderSize;
    parts[1].iov_base = payload;
    parts[1].iov_len = size;
    count = size > 0 ? 2 : 1;
  }
  return SendAll(fd, parts, count);
}

bool SendAll(int fd, iovec* parts, int count) {
  iovec* next = parts;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<unsigned char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

FrameReader::FrameReader(std::uint32_t limit, std::size_t capacity)
    : limit_(limit), capacity_(capacity < 2 * kHeaderSize ? 2 * kHeaderSize : capacity) {}

bool FrameReader::HasFrame() const {
  if (!large_.empty()) return largeFilled_ == large_.size();
  if (end_ - begin_ < kHeaderSize) return false;
  WireHeader header;
  std::memcpy(&header, buffer_.data() + begin_, kHeaderSize);
  if (!KnownKind(header.kind) || header.reserved != 0 || header.length > limit_) return true;
  return end_ - begin_ >= kHeaderSize + header.length;
}

FrameReader::Parse FrameReader::Next(ReadResult& out) {
  if (!large_.empty()) {
    if (largeFilled_ < large_.size()) return Parse::kNeedMore;
    std::memcpy(&out.header, large_.data(), kHeaderSize);
    out.buffer = std::move(large_);
    large_.clear();
    largeFilled_ = 0;
    out.status = ReadStatus::kOk;
    return Parse::kFrame;
  }
  std::size_t held = end_ - begin_;
  if (held < kHeaderSize) return Parse::kNeedMore;
  const unsigned char* at = buffer_.data() + begin_;
  std::memcpy(&out.header, at, kHeaderSize);
  if (!KnownKind(out.header.kind) || out.header.reserved != 0) {
    out.status = ReadStatus::kMalformed;
    return Parse::kBad;
  }
  if (out.header.length > limit_) {
    out.status = ReadStatus::kOversized;
    return Parse::kBad;
  }
  const std::size_t whole = kHeaderSize + out.header.length;
  if (whole > capacity_) {
    // Too large for the buffer: what is buffered moves to the frame's own storage.
    large_.resize(whole);
    largeFilled_ = held < whole ? held : whole;
    std::memcpy(large_.data(), at, largeFilled_);
    begin_ += largeFilled_;
    if (begin_ == end_) begin_ = end_ = 0;
    return Next(out);
  }
  if (held < whole) return Parse::kNeedMore;
  out.buffer.assign(at, at + whole);
  begin_ += whole;
  if (begin_ == end_) begin_ = end_ = 0;
  out.status = ReadStatus::kOk;
  return Parse::kFrame;
}

void FrameReader::Trim() {
  if (!Partial()) std::vector<unsigned char>().swap(buffer_);
}

long FrameReader::Fill(int fd, bool wait) {
  const int flags = wait ? 0 : MSG_DONTWAIT;
  unsigned char* at;
  std::size_t room;
  if (!large_.empty()) {
    at = large_.data() + largeFilled_;
    room = large_.size() - largeFilled_;
  } else {
    if (buffer_.empty()) buffer_.resize(capacity_);
    if (begin_ > 0 && capacity_ - end_ < kHeaderSize + 64) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    at = buffer_.data() + end_;
    room = capacity_ - end_;
  }
  for (;;) {
    ssize_t got = ::recv(fd, at, room, flags);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      if (!large_.empty()) {
        largeFilled_ += static_cast<std::size_t>(got);
      } else {
        end_ += static_cast<std::size_t>(got);
      }
    }
    return static_cast<long>(got);
  }
}

std::string Describe(ReadStatus status) {
  switch (status) {
    case ReadStatus::kOk: return "frame read";
    case ReadStatus::kEof: return "peer closed the connection";
    case ReadStatus::kTruncated: return "peer closed the connection inside a frame (truncated frame)";
    case ReadStatus::kOversized: return "frame length exceeds the frame limit (oversized frame)";
    case ReadStatus::kMalformed: return "malformed frame header";
    case ReadStatus::kTimeout: return "no complete frame in time";
    case ReadStatus::kError: return "socket error";
  }
  return "unknown read status";
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
