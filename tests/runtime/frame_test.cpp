// The frame codec (headers, the decoder that cuts frames out of arriving bytes) and the hello
// encodings. No sockets: the decoder is fed the bytes as a socket might split them.
#include "frame.h"
#include "hello.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace narvo = zelk::proglibs::narvo;
using narvo::FrameDecoder;
using narvo::FrameKind;
using narvo::HeaderFault;
using narvo::WireHeader;

namespace {

// Builds the raw bytes of one header with no payload: four 32-bit fields and the 64-bit chain, 24
// bytes copied in host order as WireHeader lays them out. Nothing is checked, so a test can ask
// for a length, kind or reserved value that the decoder must refuse.
std::vector<unsigned char> Header(std::uint32_t length, std::uint32_t kind,
                                  std::uint32_t requestId = 7, std::uint32_t reserved = 0,
                                  std::uint64_t chain = 9) {
  WireHeader h{length, kind, requestId, reserved, chain};
  std::vector<unsigned char> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// Feeds `bytes` in pieces of `step` (0: all at once), collecting every frame.
std::vector<narvo::Frame> Feed(FrameDecoder& decoder, const std::vector<unsigned char>& bytes,
                               std::size_t step, HeaderFault& fault) {
  std::vector<narvo::Frame> frames;
  fault = HeaderFault::kNone;
  std::size_t at = 0;
  // Next is called until it has no further frame before more bytes go in, so several frames that
  // arrived in one piece all come out, and the last piece is decoded too before the return.
  for (;;) {
    narvo::Frame frame;
    const auto result = decoder.Next(frame, fault);
    if (result == FrameDecoder::Result::kFrame) {
      frames.push_back(std::move(frame));
      continue;
    }
    // After kBad the remaining input is never fed; `fault` then tells the caller why the feed
    // stopped short.
    if (result == FrameDecoder::Result::kBad || at == bytes.size()) return frames;
    std::size_t room;
    unsigned char* to = decoder.Room(room);
    EXPECT_GT(room, 0u);
    // A piece never exceeds the room the decoder offered, since the copy writes straight into its
    // buffer. Commit then reports how much of that room was really filled.
    std::size_t n = std::min(bytes.size() - at, step == 0 ? room : std::min(room, step));
    std::memcpy(to, bytes.data() + at, n);
    decoder.Commit(n);
    at += n;
  }
}

// Reads split anywhere (inside a header, between header and payload, several frames at once, a
// frame larger than a read) give back every frame whole and in order.
TEST(FrameDecoderTest, ReassemblesFramesHoweverTheReadsSplitThem) {
  // Empty payloads stand first and in the middle, where a header is a whole frame, and 200000
  // needs many reads at every fixed step.
  const std::size_t payloads[] = {0, 10, 40, 100, 200000, 3, 0, 41};
  std::vector<unsigned char> stream;
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    auto h = Header(static_cast<std::uint32_t>(payloads[i]), 3, static_cast<std::uint32_t>(i + 1),
                    0, 1000 + i);
    stream.insert(stream.end(), h.begin(), h.end());
    // The pattern wraps at 256 and starts 31 higher for each frame (0, 31, 62...), so bytes taken
    // from a neighbouring frame or shifted by one do not match.
    for (std::size_t b = 0; b < payloads[i]; ++b) stream.push_back(static_cast<unsigned char>(i * 31 + b));
  }
  // 24 makes the first read exactly one header, which is the whole first frame; 25 also takes one
  // byte of the next header; 1 splits everywhere; 0 fills whatever room is offered.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{24}, std::size_t{25},
                           std::size_t{4096}, std::size_t{0}}) {
    SCOPED_TRACE(step);
    FrameDecoder decoder(narvo::kDefaultFrameLimit);
    HeaderFault fault;
    auto frames = Feed(decoder, stream, step, fault);
    EXPECT_EQ(fault, HeaderFault::kNone);
    ASSERT_EQ(frames.size(), std::size(payloads));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].header.requestId, i + 1);
      EXPECT_EQ(frames[i].header.chainId, 1000 + i);
      // A decoded frame keeps its header in front of the payload, so payload byte b sits at
      // kHeaderSize + b.
      ASSERT_EQ(frames[i].bytes.size(), narvo::kHeaderSize + payloads[i]);
      for (std::size_t b = 0; b < payloads[i]; ++b) {
        ASSERT_EQ(frames[i].bytes[narvo::kHeaderSize + b], static_cast<unsigned char>(i * 31 + b));
      }
    }
    EXPECT_FALSE(decoder.Partial());
    EXPECT_LE(decoder.Capacity(), 4096u) << "an empty decoder keeps no large buffer";
  }
}

// Only the header is fed, so the verdict cannot depend on payload bytes. The second Next, with
// nothing new committed, must report kBad again.
TEST(FrameDecoderTest, BadHeadersAreRecognisedBeforeTheirPayloadAndStayBad) {
  struct Case {
    const char* name;
    std::uint32_t length, kind, reserved;
    HeaderFault fault;
  };
  // Each row breaks one rule and keeps the other fields acceptable. With the limit at 1024, 1025
  // is the smallest oversized length; 0xFFFFFFFF would wrap to 23 if the 24 header bytes were
  // added in 32 bits.
  const Case cases[] = {
      {"oversized", 1025, 3, 0, HeaderFault::kOversized},
      {"far oversized", 0xFFFFFFFFu, 3, 0, HeaderFault::kOversized},
      {"unknown kind", 4, 99, 0, HeaderFault::kMalformed},
      {"kind zero", 4, 0, 0, HeaderFault::kMalformed},
      {"reserved set", 4, 3, 1, HeaderFault::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder(1024);
    HeaderFault fault;
    EXPECT_TRUE(Feed(decoder, Header(c.length, c.kind, 1, c.reserved), 0, fault).empty());
    EXPECT_EQ(fault, c.fault);
    narvo::Frame frame;
    EXPECT_EQ(decoder.Next(frame, fault), FrameDecoder::Result::kBad);
    EXPECT_NE(narvo::Describe(fault).find(c.fault == HeaderFault::kOversized ? "oversized" : "malformed"),
              std::string::npos);
  }
}

// A header that announces 16 MiB costs nothing until the bytes come: the buffer follows what
// arrived, not the length field.
TEST(FrameDecoderTest, TheBufferGrowsWithTheBytesNotWithTheLengthField) {
  FrameDecoder decoder(narvo::kDefaultFrameLimit);
  auto bytes = Header(narvo::kDefaultFrameLimit, 3);
  bytes.push_back(1);
  HeaderFault fault;
  EXPECT_TRUE(Feed(decoder, bytes, 0, fault).empty());
  EXPECT_TRUE(decoder.Partial());
  EXPECT_LT(decoder.Capacity(), 2 * FrameDecoder::kReadChunk + 4096);
  // As a megabyte arrives, the buffer stays within about twice what is held.
  std::vector<unsigned char> more(1 << 20, 2);
  // The same decoder goes on from the 25 bytes it already holds, so it ends with 25 + 1048576
  // bytes held and still no whole frame.
  EXPECT_TRUE(Feed(decoder, more, 8192, fault).empty());
  EXPECT_EQ(decoder.Held(), bytes.size() + more.size());
  EXPECT_LT(decoder.Capacity(), 2 * decoder.Held() + 2 * FrameDecoder::kReadChunk);
}

// The first decoder returns the 27-byte frame and is left with the second frame's bare header.
// Those 24 bytes move to another decoder, which must finish the frame once its two payload bytes
// follow.
TEST(FrameDecoderTest, HeldBytesCanBeTakenAndAppendedElsewhere) {
  auto stream = Header(3, 4);
  stream.insert(stream.end(), {1, 2, 3});
  auto next = Header(2, 5);
  stream.insert(stream.end(), next.begin(), next.end());  // a second frame, begun
  FrameDecoder first(1024);
  HeaderFault fault;
  auto frames = Feed(first, stream, 0, fault);
  ASSERT_EQ(frames.size(), 1u);
  auto held = first.TakeHeld();
  EXPECT_EQ(held.size(), 24u);
  EXPECT_FALSE(first.Partial());
  FrameDecoder second(1024);
  second.Append(held.data(), held.size());
  const unsigned char rest[] = {8, 9};
  second.Append(rest, 2);
  narvo::Frame frame;
  ASSERT_EQ(second.Next(frame, fault), FrameDecoder::Result::kFrame);
  EXPECT_EQ(frame.Kind(), FrameKind::kNoReply);
  EXPECT_EQ(frame.bytes.back(), 9);
}

TEST(FrameDecoderTest, EncodedFramesDecodeToTheSameHeaderAndPayload) {
  const unsigned char payload[] = {'a', 'b', 'c'};
  // The payload size is given only to EncodeFrame, so the length of 3 checked below must have been
  // filled in there.
  auto bytes = narvo::EncodeFrame(narvo::MakeHeader(FrameKind::kCall, 0, 5, 77), payload, 3);
  FrameDecoder decoder(1024);
  HeaderFault fault;
  auto frames = Feed(decoder, bytes, 0, fault);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.length, 3u);
  EXPECT_EQ(frames[0].header.requestId, 5u);
  EXPECT_EQ(frames[0].header.chainId, 77u);
  EXPECT_EQ(frames[0].bytes, bytes);
}

TEST(HelloTest, RoundTrips) {
  narvo::Hello hello;
  // The empty name checks that a zero-length string keeps its place in the list.
  hello.modules = {"vorlu", "other", ""};
  auto bytes = narvo::EncodeHello(hello);
  auto back = narvo::DecodeHello(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, narvo::kRuntimeVersion);
  EXPECT_EQ(back->modules, hello.modules);

  narvo::HelloAck ack;
  ack.checksum = "0123456789abcdef0123456789abcdef";
  // Ids count from 1 in order of first appearance; the repeated "vorlu" keeps 1 and uses up no
  // number.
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
  // Every proper prefix, from no bytes to all but the last, so the input ends once inside or right
  // after each field.
  for (std::size_t n = 0; n < good.size(); ++n) bad.emplace_back(good.begin(), good.begin() + n);
  auto longer = good;
  longer.push_back(0);  // trailing garbage
  bad.push_back(longer);
  auto hugeCount = good;
  std::uint32_t many = 0x7FFFFFFF;
  // Offset 4 holds the module count and offset 8 the first name's length. Each is overwritten in
  // its own copy, so the other fields stay valid and the claimed size far exceeds the bytes
  // present.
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
