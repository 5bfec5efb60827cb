// The runtime's frame decoder on any bytes, fed in pieces of sizes the input picks, as reads
// from a socket might split them. Every frame it gives has a known kind, a zero reserved field,
// a length within the limit and exactly the bytes that were fed for it, in order; a bad header
// stops it for good; its buffer never grows beyond about twice what it holds.
#include "fuzz_support.h"

#include "frame.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  using namespace zelk::proglibs::narvo;
  if (size < 2 || size > 65536) return 0;
  // Byte 0 picks the limit (the default, or a small one the bytes can exceed), byte 1 the
  // size of the pieces.
  const std::uint32_t limit = (data[0] & 1) != 0 ? 64u : kDefaultFrameLimit;
  const std::size_t piece = 1 + data[1] * 7u;
  data += 2;
  size -= 2;

  FrameDecoder decoder(limit);
  std::size_t fed = 0, consumed = 0;
  bool bad = false;
  while (!bad) {
    Frame frame;
    HeaderFault fault;
    const FrameDecoder::Result result = decoder.Next(frame, fault);
    if (result == FrameDecoder::Result::kBad) {
      Check(fault != HeaderFault::kNone, "a bad header without a fault");
      Check(decoder.Next(frame, fault) == FrameDecoder::Result::kBad, "a bad header turned good");
      bad = true;
      break;
    }
    if (result == FrameDecoder::Result::kFrame) {
      Check(frame.header.kind >= 1 && frame.header.kind <= 6, "a frame of unknown kind");
      Check(frame.header.reserved == 0, "a frame with a reserved field set");
      Check(frame.header.length <= limit, "a frame over the limit");
      Check(frame.bytes.size() == kHeaderSize + frame.header.length,
            "a frame's bytes do not hold header and payload");
      Check(consumed + frame.bytes.size() <= fed, "a frame of bytes not fed yet");
      Check(std::memcmp(frame.bytes.data(), data + consumed, frame.bytes.size()) == 0,
            "a frame's bytes differ from those fed");
      consumed += frame.bytes.size();
      continue;
    }
    if (fed == size) break;
    std::size_t room;
    unsigned char* at = decoder.Room(room);
    Check(room > 0, "no room to read into");
    const std::size_t n = std::min({room, piece, size - fed});
    std::memcpy(at, data + fed, n);
    decoder.Commit(n);
    fed += n;
    Check(decoder.Held() == fed - consumed, "the decoder lost or made up bytes");
    Check(decoder.Capacity() <= 2 * decoder.Held() + 2 * FrameDecoder::kReadChunk + 4096,
          "the buffer grew beyond the bytes that arrived");
  }
  if (!bad) Check(decoder.Partial() == (consumed < fed), "held bytes and Partial disagree");
  return 0;
}
