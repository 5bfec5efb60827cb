// TestValueMarshaller::Decode on any bytes. What decodes must encode back to the bytes it came
// from (presence bytes other than 0 read as present and are written as 1), with SizeOf equal to
// what Encode writes, and decode again to an equal record.
#include "fuzz_support.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  using zelk::iface::Vorlu::TestValueMarshaller;
  QuietReports reports;
  auto connection = std::make_shared<FakeConnection>(true);
  auto brokers = zelk::iface::Vorlu::MakeInterfaceBrokers();
  auto in = std::make_shared<ByteStream>(Bytes(data, size));
  TestValue value;
  try {
    value = TestValueMarshaller::Decode(in, connection, brokers);
  } catch (const zelk::proglibs::narvo::StreamError&) {
    return 0;
  }
  const std::size_t used = size - static_cast<std::size_t>(in->Remaining());

  // The bytes as the encoder writes them: presence bytes at 4 and after the string.
  std::vector<unsigned char> expected(data, data + used);
  std::size_t at = 4;
  if (expected[at] != 0) {
    expected[at] = 1;
    std::int32_t length;
    std::memcpy(&length, &expected[at + 1], 4);
    at += 4 + static_cast<std::size_t>(length);
  }
  ++at;
  if (expected[at] != 0) expected[at] = 1;

  const int sized = TestValueMarshaller::SizeOf(value);
  auto out = std::make_shared<ByteStream>(sized);
  TestValueMarshaller::Encode(out, value, connection, brokers);
  Check(out->Size() == sized, "TestValue SizeOf differs from what Encode writes");
  Check(static_cast<std::size_t>(sized) == used, "TestValue encodes to another length");
  Check(std::memcmp(out->Data(), expected.data(), used) == 0, "TestValue encodes other bytes");

  auto again = std::make_shared<ByteStream>(std::vector<unsigned char>(out->Data(), out->Data() + sized));
  Check(TestValueMarshaller::Decode(again, connection, brokers).equals(value),
        "TestValue does not survive a round trip");
  Check(again->Remaining() == 0, "TestValue decode left bytes of its own encoding");
  Check(reports.Fatal() == 0, "TestValue decode or encode made a report");
  return 0;
}
