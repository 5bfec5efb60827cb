// Builds the interface's values, prints them and sends one through its wire encoding.
#include <vorlu/vorlu.h>

#include <iostream>
#include <memory>

namespace V = zelk::iface::Vorlu;
namespace narvo = zelk::proglibs::narvo;

int main() {
  // The optional text comes before the optional number; this value carries only the number 42.
  V::TestValue progress(V::TESTVALUETYPE_INT_TYPE, std::nullopt, 42);
  V::MediaId paper("A4", "plain", false, false, 210, 297, 80, "white", 0, 0);

  std::cout << V::ToString(progress) << '\n' << paper << '\n';
  std::cout << V::ToString(V::TESTENDEDREASON_TIMEOUT) << '\n';

  auto stream = std::make_shared<narvo::ByteStream>(V::TestValueMarshaller::SizeOf(progress));
  V::TestValueMarshaller::Encode(stream, progress, nullptr, nullptr);
  // Decoding reads a second stream over a copy of the encoded bytes, so the result can come only
  // from the wire form, not from state left in the first stream.
  auto back = std::make_shared<narvo::ByteStream>(
      std::vector<unsigned char>(stream->Data(), stream->Data() + stream->Size()));
  V::TestValue decoded = V::TestValueMarshaller::Decode(back, nullptr, nullptr);
  std::cout << (decoded == progress ? "round trip ok" : "round trip FAILED") << '\n';
  // A mismatch also fails the process, so a script can use this as a check.
  return decoded == progress ? 0 : 1;
}
