// The three enumerations: their 4-byte wire form takes any value unchanged, and their text
// forms read any text. Byte 0 picks the enumeration, bytes 1-4 are a wire value, the rest is text.
#include "fuzz_support.h"

#include <cstring>
#include <sstream>

namespace {

using namespace fuzzsupport;

// Takes one enumeration through its wire form and then its text form. With 4 bytes or more, the
// first 4 must survive Decode and Encode, and whatever follows, possibly nothing, is parsed as a
// name. With fewer, Decode must throw and the text half is skipped.
template <typename E, typename Marshaller>
void Exercise(const std::uint8_t* data, std::size_t size) {
  QuietReports reports;
  auto connection = std::make_shared<FakeConnection>(true);
  if (size >= 4) {
    auto in = std::make_shared<ByteStream>(Bytes(data, 4));
    const E value = Marshaller::Decode(in, connection);
    Check(in->Remaining() == 0, "an enumeration did not read 4 bytes");
    Check(Marshaller::SizeOf(value) == 4, "an enumeration's SizeOf is not 4");
    auto out = std::make_shared<ByteStream>(4);
    Marshaller::Encode(out, value, connection);
    Check(out->Size() == 4 && std::memcmp(out->Data(), data, 4) == 0,
          "an enumeration does not encode back to its 4 bytes");
    std::ostringstream text;
    text << value;
    Check(!text.str().empty(), "an enumeration value has no text");
    data += 4;
    size -= 4;
  } else {
    auto in = std::make_shared<ByteStream>(Bytes(data, size));
    bool threw = false;
    try {
      Marshaller::Decode(in, connection);
    } catch (const zelk::proglibs::narvo::StreamError&) {
      threw = true;
    }
    // The read position must not move either: after a refused 3-byte input, Remaining is still 3.
    Check(threw && in->Remaining() == static_cast<int>(size),
          "a short enumeration was not refused whole");
    return;
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  // Taken right before the parse, so that only a report from FromString itself picks the branch
  // below.
  const int before = reports.Fatal();
  const E parsed = zelk::iface::Vorlu::FromString<E>(text);
  if (reports.Fatal() == before) {
    std::ostringstream back;
    back << parsed;
    Check(back.str() == text, "FromString accepted a text that is not the enumerator's name");
  } else {
    // Value 0 is also a real enumerator, so the result alone cannot tell a refusal from a match;
    // the single extra report does.
    Check(parsed == static_cast<E>(0) && reports.Fatal() == before + 1,
          "a refused text did not give the value-0 enumerator with one report");
  }
  std::istringstream stream(text);
  E streamed = static_cast<E>(0);
  stream >> streamed;
  // Holds for refused text too, where both sides must end at value 0.
  Check(streamed == parsed, "operator>> and FromString disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::iface::Vorlu;
  if (size == 0) return 0;
  // A selector byte of 7 gives 7 % 3 = 1, so StartTestResult is exercised on the bytes after it.
  switch (data[0] % 3) {
    case 0: Exercise<TestValueType, TestValueTypeMarshaller>(data + 1, size - 1); break;
    case 1: Exercise<StartTestResult, StartTestResultMarshaller>(data + 1, size - 1); break;
    default: Exercise<TestEndedReason, TestEndedReasonMarshaller>(data + 1, size - 1); break;
  }
  return 0;
}
