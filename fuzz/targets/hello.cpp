// The connection hello in both directions, decoded from any bytes. Byte 0 picks the direction.
// A decoded client hello encodes back to exactly its bytes; a decoded server answer survives a
// round trip; neither exceeds the runtime's bounds on module count and name length.
#include "fuzz_support.h"

#include "hello.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  using namespace zelk::proglibs::narvo;
  if (size == 0) return 0;
  const bool ack = (data[0] & 1) != 0;
  ++data;
  --size;
  if (!ack) {
    std::optional<Hello> hello = DecodeHello(data, size);
    if (!hello) return 0;
    Check(hello->modules.size() <= kMaxModules, "a hello with too many modules was accepted");
    for (const auto& name : hello->modules) {
      Check(name.size() <= kMaxNameBytes, "a hello with a too long module name was accepted");
    }
    std::vector<unsigned char> back = EncodeHello(*hello);
    Check(back.size() == size && std::memcmp(back.data(), data, size) == 0,
          "a decoded hello does not encode back to its bytes");
    Check(!AssignModuleIds(hello->modules).empty() || hello->modules.empty(),
          "modules of a hello got no ids");
  } else {
    std::optional<HelloAck> answer = DecodeHelloAck(data, size);
    if (!answer) return 0;
    Check(answer->checksum.size() <= kMaxNameBytes, "a too long checksum was accepted");
    Check(answer->moduleIds.size() <= kMaxModules, "an answer with too many modules was accepted");
    std::vector<unsigned char> back = EncodeHelloAck(*answer);
    std::optional<HelloAck> again = DecodeHelloAck(back.data(), back.size());
    Check(again && again->version == answer->version && again->checksum == answer->checksum &&
              again->moduleIds == answer->moduleIds,
          "a decoded server answer does not survive a round trip");
  }
  return 0;
}
