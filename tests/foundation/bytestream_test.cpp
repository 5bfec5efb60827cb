// ByteStream: exact room for writing, bounded reading, and nothing changed by a refused call.
#include <narvo/bytestream.h>
#include <narvo/errors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelk::proglibs::narvo::ByteStream;
using zelk::proglibs::narvo::StreamError;
using Bytes = std::vector<unsigned char>;

Bytes Contents(const ByteStream& s) { return Bytes(s.Data(), s.Data() + s.Size()); }

TEST(ByteStream, WritesAppendUpToTheExactSize) {
  ByteStream s(6);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Capacity(), 6);
  const unsigned char a[] = {1, 2, 3};
  const unsigned char b[] = {4, 5, 6};
  s.Write(a, 3);
  s.Write(b, 0);
  s.Write(b, 3);
  EXPECT_EQ(Contents(s), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s.Remaining(), 6);  // what was written can be read back
  EXPECT_EQ(*s.Read(1), 1);
}

TEST(ByteStream, WritePastTheSizeThrowsAndWritesNothing) {
  struct Case {
    int size;
    unsigned first;   // written first, fits
    unsigned second;  // does not fit
  } cases[] = {{0, 0, 1}, {4, 0, 5}, {4, 2, 3}, {4, 4, 1}, {8, 3, 0xFFFFFFFFu}};
  const Bytes source(16, 0xAB);
  for (const Case& c : cases) {
    ByteStream s(c.size);
    s.Write(source.data(), c.first);
    // A count beyond the source is fine: the call must be refused before any byte is copied.
    EXPECT_THROW(s.Write(source.data(), c.second), StreamError) << c.size << "/" << c.second;
    EXPECT_EQ(s.Size(), static_cast<int>(c.first));
    EXPECT_EQ(Contents(s), Bytes(c.first, 0xAB));
    // The room that is left can still be used.
    unsigned left = static_cast<unsigned>(c.size) - c.first;
    s.Write(source.data(), left);
    EXPECT_EQ(s.Size(), c.size);
  }
}

TEST(ByteStream, NegativeSizeThrows) {
  EXPECT_THROW(ByteStream(-1), StreamError);
  EXPECT_THROW(ByteStream(-2147483647 - 1), StreamError);
}

TEST(ByteStream, ReadsInOrderAndRefusesToReadPastTheEnd) {
  ByteStream s(Bytes{10, 20, 30, 40, 50});
  EXPECT_EQ(s.Size(), 5);
  EXPECT_EQ(s.Remaining(), 5);
  const unsigned char* p = s.Read(2);
  EXPECT_EQ(p[0], 10);
  EXPECT_EQ(p[1], 20);
  EXPECT_EQ(s.Remaining(), 3);

  for (unsigned n : {4u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    try {
      s.Read(n);
      ADD_FAILURE() << "read of " << n << " bytes with 3 left succeeded";
    } catch (const StreamError& e) {
      // The message says what was asked and what was left.
      EXPECT_NE(std::string(e.what()).find(std::to_string(n)), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.Remaining(), 3) << n;
  }
  // The read position did not move: the next bytes are still 30, 40, 50.
  p = s.Read(3);
  EXPECT_EQ(p[0], 30);
  EXPECT_EQ(p[2], 50);
  EXPECT_EQ(s.Remaining(), 0);
  s.Read(0);
  EXPECT_THROW(s.Read(1), StreamError);
}

TEST(ByteStream, EmptyStreams) {
  ByteStream reading{Bytes{}};
  EXPECT_EQ(reading.Remaining(), 0);
  reading.Read(0);
  EXPECT_THROW(reading.Read(1), StreamError);

  ByteStream writing(0);
  writing.Write(nullptr, 0);
  EXPECT_EQ(writing.Size(), 0);
}

TEST(ByteStream, StreamMadeForReadingTakesNoWrites) {
  ByteStream s(Bytes{1, 2});
  const unsigned char extra = 3;
  EXPECT_THROW(s.Write(&extra, 1), StreamError);
  EXPECT_EQ(Contents(s), (Bytes{1, 2}));
}

TEST(ByteStream, HeadroomIsOutsideThePayload) {
  ByteStream s(3, 5);
  EXPECT_EQ(s.Offset(), 5u);
  EXPECT_EQ(s.Capacity(), 3);
  const unsigned char bytes[] = {7, 8, 9, 10};
  EXPECT_THROW(s.Write(bytes, 4), StreamError);  // the headroom is not room for the payload
  s.Write(bytes, 3);
  EXPECT_EQ(Contents(s), (Bytes{7, 8, 9}));
  EXPECT_EQ(s.Buffer().size(), 8u);
  EXPECT_EQ(s.Buffer()[5], 7);

  ByteStream r(Bytes{0xEE, 0xEE, 1, 2}, 2);
  EXPECT_EQ(Contents(r), (Bytes{1, 2}));
  EXPECT_EQ(*r.Read(1), 1);
  EXPECT_EQ(r.Remaining(), 1);
  EXPECT_THROW(r.Read(2), StreamError);
  EXPECT_EQ(r.Remaining(), 1);

  EXPECT_NO_THROW(ByteStream(Bytes{1}, 1));
  EXPECT_THROW(ByteStream(Bytes{1}, 2), StreamError);
}

}  // namespace
