// MediaIdMarshaller::Decode on any bytes: what decodes encodes back to the bytes it came from
// (the two booleans written as 0 or 1), SizeOf matches, and a round trip gives an equal record.
#include "fuzz_support.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  using zelk::iface::Vorlu::MediaIdMarshaller;
  QuietReports reports;
  auto connection = std::make_shared<FakeConnection>(false);
  auto brokers = zelk::iface::Vorlu::MakeInterfaceBrokers();
  auto in = std::make_shared<ByteStream>(Bytes(data, size));
  MediaId media;
  try {
    media = MediaIdMarshaller::Decode(in, connection, brokers);
  } catch (const zelk::proglibs::narvo::StreamError&) {
    return 0;
  }
  const std::size_t used = size - static_cast<std::size_t>(in->Remaining());

  // name and type strings, then is_tab and is_insert.
  std::vector<unsigned char> expected(data, data + used);
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    std::int32_t length;
    std::memcpy(&length, &expected[at], 4);
    at += 4 + static_cast<std::size_t>(length);
  }
  expected[at] = expected[at] != 0 ? 1 : 0;
  expected[at + 1] = expected[at + 1] != 0 ? 1 : 0;

  const int sized = MediaIdMarshaller::SizeOf(media);
  auto out = std::make_shared<ByteStream>(sized);
  MediaIdMarshaller::Encode(out, media, connection, brokers);
  Check(out->Size() == sized, "MediaId SizeOf differs from what Encode writes");
  Check(static_cast<std::size_t>(sized) == used, "MediaId encodes to another length");
  Check(std::memcmp(out->Data(), expected.data(), used) == 0, "MediaId encodes other bytes");

  auto again = std::make_shared<ByteStream>(std::vector<unsigned char>(out->Data(), out->Data() + sized));
  Check(MediaIdMarshaller::Decode(again, connection, brokers).equals(media),
        "MediaId does not survive a round trip");
  Check(!media.toString().empty(), "MediaId has no text form");
  Check(reports.Fatal() == 0, "MediaId decode or encode made a report");
  return 0;
}
