// The three enumerations: text forms, conversion from text, stream input and the reports of a
// text that names no enumerator.
#include <vorlu/enums.h>

#include "fatal_report.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zelk::iface::Vorlu;
using testsupport::CapturedReports;
using testsupport::ExpectOneFatal;

template <typename E>
std::string Print(E value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <typename E>
E Read(const std::string& text) {
  std::istringstream in(text);
  // Starts at 3, so that a conversion to 0, 1 or 2 which left the target untouched would be
  // noticed.
  E value = static_cast<E>(3);
  in >> value;
  return value;
}

// `names` must list the texts in value order, without gaps from 0, because the index serves as the
// enumerator's value. Each text is checked in three ways: printed, converted by FromString and
// read from a stream.
template <typename E>
void ExpectNames(const std::vector<std::string>& names) {
  CapturedReports reports;
  for (std::size_t i = 0; i < names.size(); ++i) {
    E value = static_cast<E>(i);
    EXPECT_EQ(Print(value), names[i]);
    EXPECT_EQ(FromString<E>(names[i]), value) << names[i];
    EXPECT_EQ(Read<E>(names[i]), value) << names[i];
  }
  EXPECT_TRUE(reports.All().empty());
}

TEST(Enums, NamesAndValues) {
  static_assert(sizeof(TestValueType) == 4 && sizeof(StartTestResult) == 4 &&
                    sizeof(TestEndedReason) == 4,
                "the enumerations are 32-bit");
  ExpectNames<TestValueType>({"TESTVALUETYPE_INT_TYPE", "TESTVALUETYPE_STRING_TYPE"});
  ExpectNames<StartTestResult>({"STARTTESTRESULT_OK", "STARTTESTRESULT_PRECONDITION_FAILED",
                                "STARTTESTRESULT_TEST_NOT_IMPLEMENTED",
                                "STARTTESTRESULT_NO_CONNECTION"});
  ExpectNames<TestEndedReason>({"TESTENDEDREASON_DONE", "TESTENDEDREASON_FAILED",
                                "TESTENDEDREASON_TIMEOUT", "TESTENDEDREASON_RESTART_TEST"});
  // ExpectNames only ties numbers to texts and never uses the enumerators themselves. These checks
  // pin the constants, so that two swapped in the header would be noticed.
  EXPECT_EQ(TESTENDEDREASON_TIMEOUT, 2);
  EXPECT_EQ(STARTTESTRESULT_NO_CONNECTION, 3);
  EXPECT_EQ(TESTVALUETYPE_STRING_TYPE, 1);
}

TEST(Enums, ValuesOutsideTheEnumerationPrintTheUnknownText) {
  // TestValueType has two enumerators, so 2 is the first value outside it; the other two have
  // four, so their list starts at 4.
  for (int v : {2, 3, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(Print(static_cast<TestValueType>(v)), "unknown TestValueType") << v;
  }
  for (int v : {4, 9, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(Print(static_cast<StartTestResult>(v)), "unknown StartTestResult") << v;
    EXPECT_EQ(Print(static_cast<TestEndedReason>(v)), "unknown TestEndedReason") << v;
  }
}

TEST(Enums, OutputPadsLikeAnyCharacterStringAndAddsNothing) {
  std::ostringstream out;
  // STARTTESTRESULT_OK has 18 characters, so a width of 25 adds 7 fill characters. The width
  // applies to one output only, so the bar after it is not padded.
  out << std::setw(25) << std::setfill('*') << STARTTESTRESULT_OK << '|';
  // The fill character and the left alignment persist, but the last name has no width set and
  // therefore prints bare.
  out << std::left << std::setw(25) << TESTENDEDREASON_DONE << '|' << TESTVALUETYPE_INT_TYPE;
  EXPECT_EQ(out.str(),
            "*******STARTTESTRESULT_OK|TESTENDEDREASON_DONE*****|TESTVALUETYPE_INT_TYPE");
  // The operator hands back the stream it was given.
  std::ostringstream other;
  EXPECT_EQ(&(other << TESTENDEDREASON_FAILED), &other);
}

// A rejected text makes one report with the enumeration's line and message and gives value 0.
TEST(Enums, RejectedTextsAreReportedAndGiveValueZero) {
  struct Case {
    // Returns an int so that the three enumerations can share one table.
    std::function<int(const std::string&)> parse;
    std::string text;
    int line;
    std::string message;
  };
  auto tvt = [](const std::string& t) { return static_cast<int>(FromString<TestValueType>(t)); };
  auto str = [](const std::string& t) { return static_cast<int>(FromString<StartTestResult>(t)); };
  auto ter = [](const std::string& t) { return static_cast<int>(FromString<TestEndedReason>(t)); };
  // Only an exact match counts: other letter case, spaces at either end, a shortened or lengthened
  // name, a number and another enumeration's name are all rejected. The line number depends on the
  // enumeration alone, not on the text.
  const Case cases[] = {
      {tvt, "testvaluetype_int_type", 164, "Value is not a TestValueType: testvaluetype_int_type"},
      {tvt, "", 164, "Value is not a TestValueType: "},
      {tvt, "TESTVALUETYPE_STRING_TYPE ", 164,
       "Value is not a TestValueType: TESTVALUETYPE_STRING_TYPE "},
      {tvt, " TESTVALUETYPE_STRING_TYPE", 164,
       "Value is not a TestValueType:  TESTVALUETYPE_STRING_TYPE"},
      {tvt, "TESTVALUETYPE_STRING", 164, "Value is not a TestValueType: TESTVALUETYPE_STRING"},
      {tvt, "unknown TestValueType", 164, "Value is not a TestValueType: unknown TestValueType"},
      {tvt, "1", 164, "Value is not a TestValueType: 1"},
      // The rejected text is an argument of the message, never its format.
      {tvt, "%s%n%d", 164, "Value is not a TestValueType: %s%n%d"},
      {str, "unknown StartTestResult", 201, "Value is not a StartTestResult: unknown StartTestResult"},
      {str, "TESTENDEDREASON_DONE", 201, "Value is not a StartTestResult: TESTENDEDREASON_DONE"},
      {str, "STARTTESTRESULT_OKAY", 201, "Value is not a StartTestResult: STARTTESTRESULT_OKAY"},
      {ter, "TESTENDEDREASON_TIMEOUT extra", 238,
       "Value is not a TestEndedReason: TESTENDEDREASON_TIMEOUT extra"},
      {ter, "TESTENDEDREASON_TIMEOUT\n", 238,
       "Value is not a TestEndedReason: TESTENDEDREASON_TIMEOUT\n"},
      {ter, "STARTTESTRESULT_OK", 238, "Value is not a TestEndedReason: STARTTESTRESULT_OK"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so that exactly one report is expected every time.
    CapturedReports reports;
    // 0 is also the value of the first enumerator, so the result alone cannot tell a rejected text
    // from that name; only the report does.
    EXPECT_EQ(c.parse(c.text), 0) << c.text;
    ExpectOneFatal(reports.All(),
                   {"vorlu_tostring", c.line, "zelk::iface::Vorlu::FromString", c.message});
  }
}

TEST(Enums, TextWithAZeroByteAfterANameIsRejected) {
  CapturedReports reports;
  // The name has 22 characters and the given length of 23 includes the zero byte. A comparison
  // that stopped at the zero would take the text for a valid name.
  EXPECT_EQ(FromString<TestEndedReason>(std::string("TESTENDEDREASON_FAILED\0", 23)),
            TESTENDEDREASON_DONE);
  ASSERT_EQ(reports.Fatal().size(), 1u);
  EXPECT_EQ(reports.Fatal()[0].line, 238);
}

TEST(Enums, OutOfRangeValuesDoNotSurviveOutputThenInput) {
  CapturedReports reports;
  // 7 prints as the unknown text, which is no enumerator's name, so reading it back gives 0 and
  // not 7.
  EXPECT_EQ(FromString<StartTestResult>(Print(static_cast<StartTestResult>(7))),
            STARTTESTRESULT_OK);
  ExpectOneFatal(reports.All(), {"vorlu_tostring", 201, "zelk::iface::Vorlu::FromString",
                                 "Value is not a StartTestResult: unknown StartTestResult"});
}

// Input converts the whole buffer, whatever was extracted before, and leaves the stream's read
// position and state alone.
TEST(Enums, InputUsesTheWholeBufferAndLeavesTheStreamAsItWas) {
  CapturedReports reports;
  std::istringstream in("TESTENDEDREASON_TIMEOUT");
  char first[6] = {};
  // Takes "TESTE" and stops at position 5, before the 'N' that is read further down.
  in.read(first, 5);
  const auto position = in.tellg();
  TestEndedReason value = TESTENDEDREASON_DONE;
  std::istream& result = in >> value;
  EXPECT_EQ(&result, &in);
  EXPECT_EQ(value, TESTENDEDREASON_TIMEOUT);
  EXPECT_EQ(in.tellg(), position);
  EXPECT_TRUE(in.good());
  char next = 0;
  in.get(next);
  EXPECT_EQ(next, 'N');  // extraction goes on where it stopped

  // Read to the end: eof and fail are set and stay set; the conversion still works.
  std::istringstream done("STARTTESTRESULT_NO_CONNECTION");
  std::string word;
  // The first extraction takes the whole text and sets eof; the second finds nothing and sets
  // fail. An ordinary extraction would do nothing from here on.
  done >> word >> word;
  const auto state = done.rdstate();
  ASSERT_TRUE(done.eof());
  StartTestResult result2 = STARTTESTRESULT_OK;
  done >> result2;
  EXPECT_EQ(result2, STARTTESTRESULT_NO_CONNECTION);
  EXPECT_EQ(done.rdstate(), state);
  EXPECT_TRUE(reports.All().empty());

  // A failed conversion stores 0 over what the target held.
  std::istringstream bad("TESTENDEDREASON_TIMEOUT \n");
  // Starts at a non-zero value, so that the 0 stored by the failed conversion can be seen.
  TestEndedReason target = TESTENDEDREASON_RESTART_TEST;
  bad >> target;
  EXPECT_EQ(target, TESTENDEDREASON_DONE);
  // The stream does not signal the failure: its state stays good, so a caller that tests the
  // stream learns nothing of the rejected text.
  EXPECT_TRUE(bad.good());
  ASSERT_EQ(reports.Fatal().size(), 1u);
  EXPECT_EQ(reports.Fatal()[0].line, 238);
}

}  // namespace
