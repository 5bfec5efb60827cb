// Values and helpers the binding tests share.
#ifndef VORLU_TESTS_BINDING_COMMON_H
#define VORLU_TESTS_BINDING_COMMON_H

#include "fakeconnection.h"
#include "recorders.h"
#include "reports.h"

#include <vorlu/vorlu.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace testsupport {

// Built on first use and then returned by reference, so a call and the bytes expected from it use
// the same value.
inline const Vorlu::TestValue& SampleValue() {
  static const Vorlu::TestValue value(Vorlu::TESTVALUETYPE_STRING_TYPE, std::string("level"), 42);
  return value;
}

inline const Vorlu::MediaId& SampleMedia() {
  static const Vorlu::MediaId media("A4 plain", "paper", true, false, 210, 297, 80, "white", 2, 3);
  return media;
}

// Encodes with the library's own marshaller into a stream of exactly SizeOf bytes. A test that
// uses the result therefore checks where the value sits in a message, not how its fields are laid
// out.
inline Bytes Encoded(const Vorlu::TestValue& value) {
  auto stream = std::make_shared<zelk::proglibs::narvo::ByteStream>(
      Vorlu::TestValueMarshaller::SizeOf(value));
  Vorlu::TestValueMarshaller::Encode(stream, value, nullptr, nullptr);
  return PayloadOf(*stream);
}

inline Bytes Encoded(const Vorlu::MediaId& media) {
  auto stream = std::make_shared<zelk::proglibs::narvo::ByteStream>(
      Vorlu::MediaIdMarshaller::SizeOf(media));
  Vorlu::MediaIdMarshaller::Encode(stream, media, nullptr, nullptr);
  return PayloadOf(*stream);
}

// Checks one fatal report of the library against its place and text.
inline void ExpectReport(const kep::Record& record, const std::string& unit, int line,
                         const std::string& function, const std::string& message) {
  EXPECT_TRUE(record.fatal);
  EXPECT_EQ(record.errorNumber, 11504);
  EXPECT_EQ(record.component, "VORLU");
  // Only the unit is matched, because the path in `__FILE__` depends on how the library was built.
  EXPECT_TRUE(NamesUnit(record.file, unit)) << record.file;
  EXPECT_EQ(record.line, line);
  EXPECT_EQ(record.function, function);
  EXPECT_EQ(record.message, message);
}

// Names a parameterised case after its `name` field.
struct ByName {
  // GoogleTest needs names that are unique within a suite and made of letters, digits or
  // underscores, so each `name` must be too.
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& param) const {
    return param.param.name;
  }
};

// Casts across from IProxy to an interface and shares ownership; the result is empty when the
// object does not implement `I`.
template <typename I>
std::shared_ptr<I> As(const std::shared_ptr<zelk::proglibs::narvo::IProxy>& proxy) {
  return std::dynamic_pointer_cast<I>(proxy);
}

}  // namespace testsupport

#endif
