// The value marshallers against exact bytes, with SizeOf equal to what Encode appends.
#include <vorlu/valuemarshallers.h>

#include <reports.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zelk::iface::Vorlu;
using zelk::proglibs::narvo::StreamError;
using Bytes = std::vector<unsigned char>;

// These empty pointers stand in for the connection's handler and brokers in the marshaller calls
// here, so the values tested must encode and decode without either.
const std::shared_ptr<ConnectionHandler> kNoHandler;
const std::shared_ptr<InterfaceBrokers> kNoBrokers;
const TestValueType INT = TESTVALUETYPE_INT_TYPE;
const TestValueType STR = TESTVALUETYPE_STRING_TYPE;

// Joins the parts in the order given. An empty part adds nothing, which is how Str("") comes out
// as a bare length.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Four bytes, lowest first. The cast to unsigned keeps the shifts well defined for negative input:
// -2 becomes FE FF FF FF.
Bytes Int(int v) {
  auto u = static_cast<unsigned>(v);
  return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
          static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}
// A four-byte length, then the characters with no terminator. The length comes from size(), so
// embedded zero bytes count: "ab" gives 02 00 00 00 61 62.
Bytes Str(const std::string& s) {
  return Cat({Int(static_cast<int>(s.size())), Bytes(s.begin(), s.end())});
}
Bytes Bool(bool b) { return {static_cast<unsigned char>(b ? 1 : 0)}; }

std::shared_ptr<ByteStream> Reading(const Bytes& bytes) {
  return std::make_shared<ByteStream>(bytes);
}

// One value: how to size it, write it, and read it back and compare.
struct Case {
  std::string name;
  std::function<int()> sizeOf;
  std::function<void(std::shared_ptr<ByteStream>)> encode;
  // Tells whether the decoded value equals the original. The stream is left where Decode stopped,
  // so the caller can check what remains.
  std::function<bool(std::shared_ptr<ByteStream>)> decodesBack;
  Bytes bytes;
};

// Only M has to be named at the call; E is deduced. The lambdas capture by copy because the Case
// outlives this call's parameters.
template <typename M, typename E>
Case EnumCase(const std::string& name, E value, Bytes bytes) {
  return {name, [=] { return M::SizeOf(value); },
          [=](auto s) { M::Encode(s, value, kNoHandler); },
          [=](auto s) { return M::Decode(s, kNoHandler) == value; }, std::move(bytes)};
}

// The record counterpart of EnumCase: record marshallers also take the brokers, and V needs an
// operator== for the comparison after decoding.
template <typename M, typename V>
Case RecordCase(const std::string& name, V value, Bytes bytes) {
  return {name, [=] { return M::SizeOf(value); },
          [=](auto s) { M::Encode(s, value, kNoHandler, kNoBrokers); },
          [=](auto s) { return M::Decode(s, kNoHandler, kNoBrokers) == value; }, std::move(bytes)};
}

// A TestValue is a four-byte type, a presence byte with the string if present, then a presence
// byte with the int if present. The default therefore takes 4 + 1 + 1 = 6 bytes, and "both" takes
// 4 + 1 + 6 + 1 + 4 = 16. A MediaId has no presence bytes: its default is 34 bytes of zero
// lengths, flags and numbers. Enum values outside the named ones must pass through unchanged.
// Strings holding zero bytes are built with an explicit length, since the plain literal
// constructor stops at the first zero.
std::vector<Case> Cases() {
  return {
      EnumCase<StartTestResultMarshaller>("StartTestResult 7", static_cast<StartTestResult>(7),
                                          {7, 0, 0, 0}),
      EnumCase<StartTestResultMarshaller>("StartTestResult no connection",
                                          STARTTESTRESULT_NO_CONNECTION, {3, 0, 0, 0}),
      EnumCase<TestValueTypeMarshaller>("TestValueType string", STR, {1, 0, 0, 0}),
      EnumCase<TestValueTypeMarshaller>("TestValueType -1", static_cast<TestValueType>(-1),
                                        {0xFF, 0xFF, 0xFF, 0xFF}),
      EnumCase<TestEndedReasonMarshaller>("TestEndedReason restart", TESTENDEDREASON_RESTART_TEST,
                                          {3, 0, 0, 0}),
      EnumCase<TestEndedReasonMarshaller>("TestEndedReason max",
                                          static_cast<TestEndedReason>(INT_MAX),
                                          {0xFF, 0xFF, 0xFF, 0x7F}),
      EnumCase<TestEndedReasonMarshaller>("TestEndedReason 0x01020304",
                                          static_cast<TestEndedReason>(0x01020304), {4, 3, 2, 1}),

      RecordCase<TestValueMarshaller>("default TestValue", TestValue(), {0, 0, 0, 0, 0, 0}),
      RecordCase<TestValueMarshaller>("int 5", TestValue(INT, std::nullopt, 5),
                                      Cat({{0, 0, 0, 0}, {0}, {1}, Int(5)})),
      RecordCase<TestValueMarshaller>("present empty string",
                                      TestValue(STR, std::string(), std::nullopt),
                                      Cat({{1, 0, 0, 0}, {1}, Str(""), {0}})),
      RecordCase<TestValueMarshaller>("both", TestValue(STR, std::string("ab"), -2),
                                      Cat({{1, 0, 0, 0}, {1}, Str("ab"), {1}, Int(-2)})),
      RecordCase<TestValueMarshaller>(
          "out-of-range type, string with zero bytes",
          TestValue(static_cast<TestValueType>(0x100), std::string("\0x\0", 3), std::nullopt),
          Cat({{0, 1, 0, 0}, {1}, Str(std::string("\0x\0", 3)), {0}})),

      RecordCase<MediaIdMarshaller>(
          "default MediaId", MediaId(),
          Cat({Str(""), Str(""), Bool(false), Bool(false), Int(0), Int(0), Int(0), Str(""), Int(0),
               Int(0)})),
      RecordCase<MediaIdMarshaller>(
          "full MediaId", MediaId("plain", "paper", false, true, 210, -297, 80, "white", 3, INT_MIN),
          Cat({Str("plain"), Str("paper"), Bool(false), Bool(true), Int(210), Int(-297), Int(80),
               Str("white"), Int(3), Int(INT_MIN)})),
      RecordCase<MediaIdMarshaller>(
          "MediaId with zero bytes",
          MediaId(std::string("a\0", 2), "", true, false, -1, 0, 1, std::string("\0", 1), -7, 9),
          Cat({Str(std::string("a\0", 2)), Str(""), Bool(true), Bool(false), Int(-1), Int(0),
               Int(1), Str(std::string("\0", 1)), Int(-7), Int(9)})),
  };
}

TEST(ValueMarshallers, ExactBytesBothWays) {
  // Set up before the loop, so that the check after it covers the sizing, encoding and decoding of
  // the whole table.
  testsupport::CapturedReports reports;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The size also sets the capacity of the output stream below, so a SizeOf that is too small
    // shows up twice: here, and as an Encode that does not fit.
    const int size = c.sizeOf();
    EXPECT_EQ(size, static_cast<int>(c.bytes.size()));
    // Encode appends: a lead byte in front stays, and the value fills the rest exactly.
    auto out = std::make_shared<ByteStream>(size + 1);
    const unsigned char lead = 0xEE;
    out->Write(&lead, 1);
    c.encode(out);
    EXPECT_EQ(Bytes(out->Data(), out->Data() + out->Size()), Cat({{lead}, c.bytes}));

    // Decode consumes exactly the value's bytes from the read position.
    auto in = Reading(Cat({{lead}, c.bytes, {0x5A}}));
    // Steps over the lead byte, so the value is decoded from offset 1 and not from the start of
    // the stream.
    in->Read(1);
    EXPECT_TRUE(c.decodesBack(in));
    // The one byte left is the 0x5A placed after the value; a larger count means that Decode
    // stopped short.
    EXPECT_EQ(in->Remaining(), 1);
  }
  // Sizing and encoding ask for presence first, so no record is ever reported.
  EXPECT_TRUE(reports.All().empty());
}

// Presence bytes 2 and 0xFF are accepted on reading, but writing the value again gives 1 for both.
// Decoding and encoding therefore keeps the value, not necessarily the input bytes.
TEST(ValueMarshallers, AnyNonZeroPresenceByteMeansPresent) {
  auto in = Reading(Cat({{1, 0, 0, 0}, {2}, Str("s"), {0xFF}, Int(4)}));
  TestValue v = TestValueMarshaller::Decode(in, kNoHandler, kNoBrokers);
  EXPECT_EQ(v, TestValue(STR, std::string("s"), 4));
  EXPECT_EQ(in->Remaining(), 0);

  auto out = std::make_shared<ByteStream>(TestValueMarshaller::SizeOf(v));
  TestValueMarshaller::Encode(out, v, kNoHandler, kNoBrokers);
  EXPECT_EQ(Bytes(out->Data(), out->Data() + out->Size()),
            Cat({{1, 0, 0, 0}, {1}, Str("s"), {1}, Int(4)}));
}

// Presence follows the flag and not the length. If an empty string were taken as missing, the
// getter would return the fallback "absent".
TEST(ValueMarshallers, DecodedEmptyStringIsPresent) {
  auto in = Reading(Cat({{1, 0, 0, 0}, {1}, Str(""), {0}}));
  TestValue v = TestValueMarshaller::Decode(in, kNoHandler, kNoBrokers);
  EXPECT_TRUE(v.hasStringValue());
  EXPECT_EQ(v.getOrDefaultStringValue("absent"), "");
  EXPECT_FALSE(v.hasIntValue());
}

// A stream that ends inside a value: the runtime's StreamError reaches the caller unchanged.
TEST(ValueMarshallers, TruncatedInputThrowsStreamError) {
  // 17 bytes in all. Cut 4 ends before the string's presence byte, cut 7 inside its length, cut 10
  // after the "a" of "abc", and cut 13 just before the int. The full length is left out of the
  // loop because it would decode.
  const Bytes testValue = Cat({{1, 0, 0, 0}, {1}, Str("abc"), {1}, Int(4)});
  for (std::size_t cut = 0; cut < testValue.size(); ++cut) {
    auto in = Reading(Bytes(testValue.begin(), testValue.begin() + static_cast<long>(cut)));
    EXPECT_THROW(TestValueMarshaller::Decode(in, kNoHandler, kNoBrokers), StreamError) << cut;
  }
  // Here the 37 bytes are all required fields, so a cut at whatever point leaves at least one of
  // them incomplete.
  const Bytes mediaId = Cat({Str("n"), Str("t"), Bool(true), Bool(false), Int(1), Int(2), Int(3),
                             Str("c"), Int(4), Int(5)});
  for (std::size_t cut = 0; cut < mediaId.size(); ++cut) {
    auto in = Reading(Bytes(mediaId.begin(), mediaId.begin() + static_cast<long>(cut)));
    EXPECT_THROW(MediaIdMarshaller::Decode(in, kNoHandler, kNoBrokers), StreamError) << cut;
  }
  // Three bytes where an enum needs four: the failed read must consume nothing, so all three are
  // still there afterwards.
  auto in = Reading({1, 2, 3});
  EXPECT_THROW(StartTestResultMarshaller::Decode(in, kNoHandler), StreamError);
  EXPECT_EQ(in->Remaining(), 3);
}

// An enum needs four bytes and the stream holds three. The write must fail as a whole, leaving the
// size at 0 and no partial number behind.
TEST(ValueMarshallers, EncodingIntoTooSmallAStreamThrows) {
  auto out = std::make_shared<ByteStream>(3);
  EXPECT_THROW(TestEndedReasonMarshaller::Encode(out, TESTENDEDREASON_DONE, kNoHandler),
               StreamError);
  EXPECT_EQ(out->Size(), 0);
  MediaId m("name", "", false, false, 0, 0, 0, "", 0, 0);
  // One byte short of the full record, so the earlier fields fit and the last number does not.
  // Only the exception is checked, not what the stream holds by then.
  auto small = std::make_shared<ByteStream>(MediaIdMarshaller::SizeOf(m) - 1);
  EXPECT_THROW(MediaIdMarshaller::Encode(small, m, kNoHandler, kNoBrokers), StreamError);
}

}  // namespace
