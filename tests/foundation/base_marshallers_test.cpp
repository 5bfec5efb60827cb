// The runtime's base marshallers: exact bytes, and refusal of truncated or oversized input.
#include <narvo/bytestream.h>
#include <narvo/errors.h>
#include <narvo/marshallers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Records the largest allocation made while a watch is armed, so a test can show that a decoder
// refused a length before it allocated room for it.
namespace {
// Allocations can come from any thread and even before main. An atomic with a constant initial
// value is ready before any dynamic initialization runs, so the replaced operators below can read
// it at any time.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

// The size is recorded before malloc is tried, so a huge request counts even if it then fails.
void* Allocate(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange loads the current maximum into `seen`, and the test runs again. If another
    // thread stores 200 while this one tries to store 100, `seen` becomes 200 and the loop ends
    // with the larger value kept.
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like a failure here, while operator new must
  // return a usable pointer even for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Never inlined: the compiler would pair its own idea of `new` with the `free` inside.
__attribute__((noinline)) void* operator new(std::size_t size) { return Allocate(size); }
// These operators replace the global ones for the whole program. Since all memory from them comes
// from malloc, each delete form below has to end in free.
__attribute__((noinline)) void* operator new[](std::size_t size) { return Allocate(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
// The compiler may call the sized form instead of the plain one; the size is not needed because
// free finds it by itself.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zelk::proglibs::narvo;
using Bytes = std::vector<unsigned char>;
// A null handler, passed wherever a marshaller asks for a connection: the base types are encoded
// and decoded without one.
const std::shared_ptr<ConnectionHandler> kNoHandler;

// Works on the two globals above, so only one watch may exist at a time; a second one would reset
// the maximum and, when it ends, disarm the first.
class AllocationWatch {
 public:
  AllocationWatch() {
    // Cleared before arming, so that the maximum of an earlier watch does not carry over.
    largest = 0;
    watching = true;
  }
  ~AllocationWatch() { watching = false; }
  std::size_t Largest() const { return largest; }
};

// Everything written so far or given at construction, regardless of the read position.
Bytes Contents(const ByteStream& s) { return Bytes(s.Data(), s.Data() + s.Size()); }
std::shared_ptr<ByteStream> Reading(Bytes bytes) {
  return std::make_shared<ByteStream>(std::move(bytes));
}

TEST(BaseMarshallers, ExactBytes) {
  using Encoder = std::function<void(std::shared_ptr<ByteStream>)>;
  struct Case {
    const char* name;
    int size;  // SizeOf of the value
    Encoder encode;
    Bytes bytes;
  } cases[] = {
      {"int 0", IntMarshaller::SizeOf(0), [](auto s) { IntMarshaller::Encode(s, 0, kNoHandler); },
       {0, 0, 0, 0}},
      {"int 1", IntMarshaller::SizeOf(1), [](auto s) { IntMarshaller::Encode(s, 1, kNoHandler); },
       {1, 0, 0, 0}},
      {"int -1", IntMarshaller::SizeOf(-1),
       [](auto s) { IntMarshaller::Encode(s, -1, kNoHandler); }, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"int 0x12345678", IntMarshaller::SizeOf(0x12345678),
       [](auto s) { IntMarshaller::Encode(s, 0x12345678, kNoHandler); }, {0x78, 0x56, 0x34, 0x12}},
      {"int min", IntMarshaller::SizeOf(INT_MIN),
       [](auto s) { IntMarshaller::Encode(s, INT_MIN, kNoHandler); }, {0, 0, 0, 0x80}},
      {"byte 0", ByteMarshaller::SizeOf(0),
       [](auto s) { ByteMarshaller::Encode(s, 0, kNoHandler); }, {0}},
      {"byte 0xFF", ByteMarshaller::SizeOf(0xFF),
       [](auto s) { ByteMarshaller::Encode(s, 0xFF, kNoHandler); }, {0xFF}},
      {"bool true", BoolMarshaller::SizeOf(true),
       [](auto s) { BoolMarshaller::Encode(s, true, kNoHandler); }, {1}},
      {"bool false", BoolMarshaller::SizeOf(false),
       [](auto s) { BoolMarshaller::Encode(s, false, kNoHandler); }, {0}},
      {"empty string", StringMarshaller::SizeOf(""),
       [](auto s) { StringMarshaller::Encode(s, "", kNoHandler); }, {0, 0, 0, 0}},
      {"abc", StringMarshaller::SizeOf("abc"),
       [](auto s) { StringMarshaller::Encode(s, "abc", kNoHandler); }, {3, 0, 0, 0, 'a', 'b', 'c'}},
      {"zero bytes kept", StringMarshaller::SizeOf(std::string("\0a\0", 3)),
       [](auto s) { StringMarshaller::Encode(s, std::string("\0a\0", 3), kNoHandler); },
       {3, 0, 0, 0, 0, 'a', 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.size, static_cast<int>(c.bytes.size())) << c.name;
    // The stream has exactly the expected size, so an encoder that writes one byte more throws,
    // and one that writes less fails the comparison below.
    auto s = std::make_shared<ByteStream>(static_cast<int>(c.bytes.size()));
    c.encode(s);
    EXPECT_EQ(Contents(*s), c.bytes) << c.name;
  }

  // 304 is 4 bytes of length and 300 characters. 300 is 0x12C, stored with the lowest byte first
  // as 2C 01 00 00, which shows that the length uses more than its first byte.
  auto s = std::make_shared<ByteStream>(304);
  StringMarshaller::Encode(s, std::string(300, 'x'), kNoHandler);
  EXPECT_EQ(Bytes(s->Data(), s->Data() + 4), (Bytes{0x2C, 0x01, 0, 0}));
  EXPECT_EQ(StringMarshaller::SizeOf(std::string(300, 'x')), 304);
}

TEST(BaseMarshallers, DecodeReadsWhatEncodeWrote) {
  // In order: the int 0x12345678, the byte 0xFE, four bools (0, 1, 2, 0xFF), a string of length 2
  // holding 'h' and a zero byte, and the int 0x80000005. These 19 bytes must be used up exactly.
  auto s = Reading({0x78, 0x56, 0x34, 0x12, 0xFE, 0, 1, 2, 0xFF, 2, 0, 0, 0, 'h', 0, 5, 0, 0, 0x80});
  EXPECT_EQ(IntMarshaller::Decode(s, kNoHandler), 0x12345678);
  EXPECT_EQ(ByteMarshaller::Decode(s, kNoHandler), 0xFE);
  // Any non-zero byte reads as true.
  EXPECT_FALSE(BoolMarshaller::Decode(s, kNoHandler));
  EXPECT_TRUE(BoolMarshaller::Decode(s, kNoHandler));
  EXPECT_TRUE(BoolMarshaller::Decode(s, kNoHandler));
  EXPECT_TRUE(BoolMarshaller::Decode(s, kNoHandler));
  EXPECT_EQ(StringMarshaller::Decode(s, kNoHandler), std::string("h\0", 2));
  EXPECT_EQ(IntMarshaller::Decode(s, kNoHandler), static_cast<int>(0x80000005u));
  EXPECT_EQ(s->Remaining(), 0);
}

// Each decoder on input that is too short or names more bytes than the stream holds: StreamError,
// and the read position where it was, so nothing was consumed.
TEST(BaseMarshallers, TruncatedOrOversizedInputIsRefused) {
  using Decoder = std::function<void(std::shared_ptr<ByteStream>)>;
  Decoder readInt = [](auto s) { IntMarshaller::Decode(s, kNoHandler); };
  Decoder readByte = [](auto s) { ByteMarshaller::Decode(s, kNoHandler); };
  Decoder readBool = [](auto s) { BoolMarshaller::Decode(s, kNoHandler); };
  Decoder readString = [](auto s) { StringMarshaller::Decode(s, kNoHandler); };
  struct Case {
    const char* name;
    Decoder decode;
    Bytes bytes;
  } cases[] = {
      {"int from nothing", readInt, {}},
      {"int from 3 bytes", readInt, {1, 2, 3}},
      {"byte from nothing", readByte, {}},
      {"bool from nothing", readBool, {}},
      {"string from nothing", readString, {}},
      {"string length cut short", readString, {3, 0, 0}},
      {"string one byte short", readString, {3, 0, 0, 0, 'a', 'b'}},
      {"string bytes missing", readString, {1, 0, 0, 0}},
      {"string length -1", readString, {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"string length min", readString, {0, 0, 0, 0x80, 'a', 'b'}},
      {"string length 0x7fffffff", readString, {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'}},
      {"string length 0x80000001", readString, {1, 0, 0, 0x80}},
  };
  for (const Case& c : cases) {
    // Two bytes before the value show that the position is kept, not merely clamped to the end.
    Bytes bytes{0xAA, 0xBB};
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    auto s = Reading(bytes);
    // Moves past the two lead bytes, so `before` equals the size of the case's own bytes.
    s->Read(2);
    const int before = s->Remaining();
    {
      // The inner block ends the watch right after the attempt, so the checks after it are not
      // measured.
      AllocationWatch watch;
      try {
        c.decode(s);
        ADD_FAILURE() << c.name << ": decoded";
      } catch (const StreamError& e) {
        EXPECT_STRNE(e.what(), "") << c.name;
      }
      // The limit leaves room for small allocations, such as those for the exception. A decoder
      // that trusted the length 0x7fffffff would ask for about 2 GB and exceed it by far.
      EXPECT_LT(watch.Largest(), 1024u) << c.name << ": allocated before refusing";
    }
    EXPECT_EQ(s->Remaining(), before) << c.name << ": read position moved";
    // The cases without input have no byte to read back, and c.bytes[0] would not exist. If the
    // position moved, the check above has already failed and reading on would add nothing.
    if (before > 0 && s->Remaining() == before) {
      EXPECT_EQ(*s->Read(1), c.bytes[0]) << c.name;
    }
  }
}

// The boundary next to the "one byte short" case: a length equal to the bytes left has to be
// accepted.
TEST(BaseMarshallers, StringFillingTheStreamExactly) {
  auto s = Reading({2, 0, 0, 0, 'o', 'k'});
  EXPECT_EQ(StringMarshaller::Decode(s, kNoHandler), "ok");
  EXPECT_EQ(s->Remaining(), 0);
}

// An encoder that does not fit the room left throws and leaves the stream as it was.
TEST(BaseMarshallers, EncodePastTheSizeWritesNothing) {
  using Encoder = std::function<void(std::shared_ptr<ByteStream>)>;
  struct Case {
    const char* name;
    // Bytes left after the lead byte. With 4, the length of "a" would fit but its character would
    // not, so the encoder must check the whole size of 5 before it writes the length.
    int room;
    Encoder encode;
  } cases[] = {
      {"int into 3", 3, [](auto s) { IntMarshaller::Encode(s, 7, kNoHandler); }},
      {"byte into 0", 0, [](auto s) { ByteMarshaller::Encode(s, 7, kNoHandler); }},
      {"bool into 0", 0, [](auto s) { BoolMarshaller::Encode(s, true, kNoHandler); }},
      {"empty string into 3", 3, [](auto s) { StringMarshaller::Encode(s, "", kNoHandler); }},
      {"string into its length only", 4,
       [](auto s) { StringMarshaller::Encode(s, "a", kNoHandler); }},
      {"string one byte short", 6,
       [](auto s) { StringMarshaller::Encode(s, "abc", kNoHandler); }},
  };
  for (const Case& c : cases) {
    // A byte already in the stream shows that a refused encode neither removes earlier content nor
    // leaves part of its own behind.
    const unsigned char lead = 0x5A;
    auto s = std::make_shared<ByteStream>(c.room + 1);
    s->Write(&lead, 1);
    EXPECT_THROW(c.encode(s), StreamError) << c.name;
    EXPECT_EQ(Contents(*s), Bytes{lead}) << c.name;
  }
}

}  // namespace
