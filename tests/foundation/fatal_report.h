// Checks on the library's fatal reports as the trace sink receives them.
#ifndef VORLU_TESTS_FOUNDATION_FATAL_REPORT_H
#define VORLU_TESTS_FOUNDATION_FATAL_REPORT_H

#include <reports.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

struct ExpectedReport {
  std::string unit;  // source file without directory and extension
  int line;
  std::string function;
  std::string message;
};

// Exactly one record was captured, and it is the library's fatal report `want`.
inline void ExpectOneFatal(const std::vector<kep::Record>& records, const ExpectedReport& want) {
  ASSERT_EQ(records.size(), 1u) << "reports for " << want.function << ":" << want.line;
  const kep::Record& r = records[0];
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.errorNumber, 11504);
  EXPECT_EQ(r.component, "VORLU");
  EXPECT_TRUE(NamesUnit(r.file, want.unit)) << r.file << " is not " << want.unit;
  EXPECT_EQ(r.line, want.line);
  EXPECT_EQ(r.function, want.function);
  EXPECT_EQ(r.message, want.message);
}

}  // namespace testsupport

#endif
