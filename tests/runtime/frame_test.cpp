// Whole-frame reads and writes and the hello encodings, over a socketpair.
#include "frame.h"
#include "hello.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <map>
#include <thread>
#include <string>
#include <vector>

namespace narvo = zelk::proglibs::narvo;
using narvo::FrameKind;
using narvo::ReadStatus;
using narvo::WireHeader;

namespace {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void Raw(const void* data, std::size_t n) {
    ASSERT_EQ(::write(fds_[0], data, n), static_cast<ssize_t>(n));
  }
  void RawHeader(std::uint32_t length, std::uint32_t kind, std::uint32_t reserved = 0) {
    WireHeader h{length, kind, 7, reserved, 9};
    Raw(&h, sizeof h);
  }
  void CloseWriter() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  // On a fresh socket pair: a header, `payloadSent` bytes of payload, then the writer closes.
  void SendBadStart(std::uint32_t length, std::uint32_t kind, std::uint32_t reserved,
                    std::size_t payloadSent) {
    TearDown();
    SetUp();
    RawHeader(length, kind, reserved);
    std::vector<unsigned char> some(payloadSent, 0xAB);
    if (!some.empty()) Raw(some.data(), some.size());
    CloseWriter();
  }
  int fds_[2] = {-1, -1};
};

TEST_F(FrameTest, FramesArriveWholeWithTheirHeader) {
  struct Case {
    FrameKind kind;
    std::string payload;
    bool headroom;
  };
  const Case cases[] = {
      {FrameKind::kCall, "call bytes", true},
      {FrameKind::kReply, "", true},
      {FrameKind::kError, "text", false},
      {FrameKind::kNoReply, "", false},
      {FrameKind::kReply, std::string(200000, 'x'), true},  // more than one socket buffer
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> buffer(narvo::kHeaderSize + c.payload.size());
    std::memcpy(buffer.data() + narvo::kHeaderSize, c.payload.data(), c.payload.size());
    WireHeader h{};
    h.kind = static_cast<std::uint32_t>(c.kind);
    h.requestId = 42;
    h.chainId = 0x1234567890ull;
    std::thread writer([&] {
      unsigned char* payload = buffer.data() + narvo::kHeaderSize;
      EXPECT_TRUE(narvo::WriteFrame(fds_[0], h, payload, c.payload.size(), c.headroom));
    });
    narvo::ReadResult r = narvo::ReadFrame(fds_[1], narvo::kDefaultFrameLimit);
    writer.join();
    ASSERT_EQ(r.status, ReadStatus::kOk);
    EXPECT_EQ(r.header.kind, static_cast<std::uint32_t>(c.kind));
    EXPECT_EQ(r.header.requestId, 42u);
    EXPECT_EQ(r.header.chainId, 0x1234567890ull);
    EXPECT_EQ(r.header.length, c.payload.size());
    EXPECT_EQ(std::string(r.buffer.begin() + narvo::kHeaderSize, r.buffer.end()), c.payload);
  }
}

TEST_F(FrameTest, BadInputIsRecognisedBeforeAnythingIsAllocated) {
  // Each case feeds the reader a different bad start and expects its status.
  struct Case {
    const char* name;
    std::uint32_t length, kind, reserved;
    std::size_t payloadSent;  // then the writer closes
    ReadStatus expected;
  };
  const Case cases[] = {
      {"oversized", 0xFFFFFFFFu, 3, 0, 0, ReadStatus::kOversized},
      {"just over the limit", 1025, 3, 0, 0, ReadStatus::kOversized},
      {"unknown kind", 4, 99, 0, 4, ReadStatus::kMalformed},
      {"kind zero", 4, 0, 0, 4, ReadStatus::kMalformed},
      {"reserved set", 4, 3, 1, 4, ReadStatus::kMalformed},
      {"payload cut short", 100, 3, 0, 10, ReadStatus::kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendBadStart(c.length, c.kind, c.reserved, c.payloadSent);
    narvo::ReadResult r = narvo::ReadFrame(fds_[1], 1024);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_TRUE(r.buffer.empty());
  }
}

TEST_F(FrameTest, EndOfStreamBetweenAndInsideHeaders) {
  CloseWriter();
  EXPECT_EQ(narvo::ReadFrame(fds_[1], 1024).status, ReadStatus::kEof);
  TearDown();
  SetUp();
  Raw("abc", 3);
  CloseWriter();
  EXPECT_EQ(narvo::ReadFrame(fds_[1], 1024).status, ReadStatus::kTruncated);
}

TEST_F(FrameTest, TimedReadGivesUpOnASilentOrStallingPeer) {
  EXPECT_EQ(narvo::ReadFrame(fds_[1], 1024, 50).status, ReadStatus::kTimeout);
  RawHeader(10, 3);
  EXPECT_EQ(narvo::ReadFrame(fds_[1], 1024, 50).status, ReadStatus::kTimeout);
}

// Reads every frame the socket holds through a FrameReader; `limit` frames at most.
std::vector<narvo::ReadResult> ReadAll(int fd, narvo::FrameReader& reader, std::size_t limit) {
  std::vector<narvo::ReadResult> frames;
  while (frames.size() < limit) {
    narvo::ReadResult frame;
    auto parse = reader.Next(frame);
    if (parse == narvo::FrameReader::Parse::kFrame) {
      frames.push_back(std::move(frame));
      continue;
    }
    if (parse == narvo::FrameReader::Parse::kBad || reader.Fill(fd, true) <= 0) break;
  }
  return frames;
}

// Buffers smaller and larger than the frames split them at every kind of place: inside a header,
// between header and payload, several frames in one read, a frame larger than the buffer.
TEST_F(FrameTest, BufferedReaderReassemblesFramesHoweverTheReadsSplitThem) {
  const std::size_t payloads[] = {0, 10, 40, 100, 5000, 3, 0, 41};
  std::vector<unsigned char> stream;
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    WireHeader h{static_cast<std::uint32_t>(payloads[i]), 3, static_cast<std::uint32_t>(i + 1), 0,
                 1000 + i};
    const auto* raw = reinterpret_cast<const unsigned char*>(&h);
    stream.insert(stream.end(), raw, raw + sizeof h);
    for (std::size_t b = 0; b < payloads[i]; ++b) stream.push_back(static_cast<unsigned char>(i * 31 + b));
  }
  for (std::size_t capacity : {48u, 64u, 100u, 1024u}) {
    SCOPED_TRACE(capacity);
    TearDown();
    SetUp();
    Raw(stream.data(), stream.size());
    narvo::FrameReader reader(narvo::kDefaultFrameLimit, capacity);
    auto frames = ReadAll(fds_[1], reader, std::size(payloads));
    ASSERT_EQ(frames.size(), std::size(payloads));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].status, ReadStatus::kOk);
      EXPECT_EQ(frames[i].header.requestId, i + 1);
      EXPECT_EQ(frames[i].header.chainId, 1000 + i);
      ASSERT_EQ(frames[i].buffer.size(), narvo::kHeaderSize + payloads[i]);
      for (std::size_t b = 0; b < payloads[i]; ++b) {
        ASSERT_EQ(frames[i].buffer[narvo::kHeaderSize + b], static_cast<unsigned char>(i * 31 + b));
      }
    }
    EXPECT_FALSE(reader.Partial());
    EXPECT_FALSE(reader.HasFrame());
  }
}

TEST_F(FrameTest, BufferedReaderRejectsBadHeadersAndTellsATruncatedEnd) {
  struct Case {
    const char* name;
    std::uint32_t length, kind, reserved;
    std::size_t payloadSent;  // then the writer closes
    ReadStatus bad;           // kOk: the header is good and the end comes early
  };
  const Case cases[] = {
      {"oversized", 1025, 3, 0, 0, ReadStatus::kOversized},
      {"unknown kind", 4, 99, 0, 4, ReadStatus::kMalformed},
      {"reserved set", 4, 3, 1, 4, ReadStatus::kMalformed},
      {"payload cut short", 100, 3, 0, 10, ReadStatus::kOk},
      {"large payload cut short", 900, 3, 0, 500, ReadStatus::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendBadStart(c.length, c.kind, c.reserved, c.payloadSent);
    narvo::FrameReader reader(1024, 256);
    EXPECT_TRUE(ReadAll(fds_[1], reader, 1).empty());
    narvo::ReadResult frame;
    if (c.bad != ReadStatus::kOk) {
      EXPECT_TRUE(reader.HasFrame()) << "a bad header is reported at once";
      EXPECT_EQ(reader.Next(frame), narvo::FrameReader::Parse::kBad);
      EXPECT_EQ(frame.status, c.bad);
    } else {
      EXPECT_EQ(reader.Next(frame), narvo::FrameReader::Parse::kNeedMore);
      EXPECT_TRUE(reader.Partial());
      EXPECT_EQ(reader.Fill(fds_[1], true), 0);
    }
  }
  TearDown();
  SetUp();
  CloseWriter();
  narvo::FrameReader reader(1024);
  EXPECT_EQ(reader.Fill(fds_[1], true), 0);
  EXPECT_FALSE(reader.Partial()) << "the end between frames is a clean end";
}

TEST(HelloTest, RoundTrips) {
  narvo::Hello hello;
  hello.modules = {"vorlu", "other", ""};
  auto bytes = narvo::EncodeHello(hello);
  auto back = narvo::DecodeHello(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, narvo::kRuntimeVersion);
  EXPECT_EQ(back->modules, hello.modules);

  narvo::HelloAck ack;
  ack.checksum = "0123456789abcdef0123456789abcdef";
  ack.moduleIds = narvo::AssignModuleIds({"vorlu", "second", "vorlu"});
  auto ackBytes = narvo::EncodeHelloAck(ack);
  auto ackBack = narvo::DecodeHelloAck(ackBytes.data(), ackBytes.size());
  ASSERT_TRUE(ackBack);
  EXPECT_EQ(ackBack->checksum, ack.checksum);
  EXPECT_EQ(ackBack->moduleIds, (std::map<std::string, unsigned char>{{"vorlu", 1}, {"second", 2}}));
}

TEST(HelloTest, UntrustedBytesNeverReadPastTheEnd) {
  narvo::Hello hello;
  hello.modules = {"vorlu"};
  const auto good = narvo::EncodeHello(hello);
  std::vector<std::vector<unsigned char>> bad;
  for (std::size_t n = 0; n < good.size(); ++n) bad.emplace_back(good.begin(), good.begin() + n);
  auto longer = good;
  longer.push_back(0);  // trailing garbage
  bad.push_back(longer);
  auto hugeCount = good;
  std::uint32_t many = 0x7FFFFFFF;
  std::memcpy(hugeCount.data() + 4, &many, 4);
  bad.push_back(hugeCount);
  auto hugeName = good;
  std::memcpy(hugeName.data() + 8, &many, 4);
  bad.push_back(hugeName);
  for (const auto& bytes : bad) {
    EXPECT_FALSE(narvo::DecodeHello(bytes.data(), bytes.size())) << bytes.size() << " bytes";
    EXPECT_FALSE(narvo::DecodeHelloAck(bytes.data(), bytes.size())) << bytes.size() << " bytes";
  }
}

}  // namespace
