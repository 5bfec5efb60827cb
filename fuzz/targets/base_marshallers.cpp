// The runtime's basic decoders, in any order over any bytes. Byte 0 is the number of decodes
// (at most 32), the next bytes say which decoder each one is, the rest is the stream. A decode
// that is refused throws StreamError and moves nothing; one that succeeds encodes back to the
// bytes it consumed (a boolean written as 0 or 1).
#include "fuzz_support.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  using namespace zelk::proglibs::narvo;
  if (size == 0) return 0;
  std::size_t ops = data[0] % 33;
  if (ops > size - 1) ops = size - 1;
  const std::uint8_t* op = data + 1;
  const std::uint8_t* body = data + 1 + ops;
  const std::size_t bodySize = size - 1 - ops;
  auto connection = std::make_shared<FakeConnection>(true);
  auto in = std::make_shared<ByteStream>(Bytes(body, bodySize));

  for (std::size_t i = 0; i < ops; ++i) {
    const int before = in->Remaining();
    const std::uint8_t* at = body + (bodySize - static_cast<std::size_t>(before));
    std::shared_ptr<ByteStream> out;
    std::vector<unsigned char> expected;
    try {
      switch (op[i] % 4) {
        case 0: {
          int value = IntMarshaller::Decode(in, connection);
          out = std::make_shared<ByteStream>(IntMarshaller::SizeOf(value));
          IntMarshaller::Encode(out, value, connection);
          break;
        }
        case 1: {
          unsigned char value = ByteMarshaller::Decode(in, connection);
          out = std::make_shared<ByteStream>(ByteMarshaller::SizeOf(value));
          ByteMarshaller::Encode(out, value, connection);
          break;
        }
        case 2: {
          bool value = BoolMarshaller::Decode(in, connection);
          out = std::make_shared<ByteStream>(BoolMarshaller::SizeOf(value));
          BoolMarshaller::Encode(out, value, connection);
          expected.push_back(*at != 0 ? 1 : 0);
          break;
        }
        default: {
          std::string value = StringMarshaller::Decode(in, connection);
          out = std::make_shared<ByteStream>(StringMarshaller::SizeOf(value));
          StringMarshaller::Encode(out, value, connection);
          break;
        }
      }
    } catch (const StreamError&) {
      Check(in->Remaining() == before, "a refused decode moved the read position");
      continue;
    }
    const std::size_t used = static_cast<std::size_t>(before - in->Remaining());
    if (expected.empty()) expected.assign(at, at + used);
    Check(out->Size() == out->Capacity(), "SizeOf differs from what Encode writes");
    Check(static_cast<std::size_t>(out->Size()) == used && expected.size() == used &&
              std::memcmp(out->Data(), expected.data(), used) == 0,
          "a decoded value does not encode back to the bytes it came from");
  }
  return 0;
}
