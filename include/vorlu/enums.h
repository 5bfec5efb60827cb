// The interface's enumerations and their text forms.
#ifndef VORLU_ENUMS_H
#define VORLU_ENUMS_H

#include <vorlu/export.h>

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>

namespace zelk {
namespace iface {
namespace Vorlu {

// Which kind of value a TestValue stands for.
enum TestValueType : std::int32_t {
  TESTVALUETYPE_INT_TYPE = 0,
  TESTVALUETYPE_STRING_TYPE = 1,
};

// The outcome of IDiagnostics::startTest, told through IDiagnosticsObserver::testStartResult.
enum StartTestResult : std::int32_t {
  STARTTESTRESULT_OK = 0,
  STARTTESTRESULT_PRECONDITION_FAILED = 1,
  STARTTESTRESULT_TEST_NOT_IMPLEMENTED = 2,
  STARTTESTRESULT_NO_CONNECTION = 3,
};

// Why a test ended, told through IDiagnosticsObserver::testEnded.
enum TestEndedReason : std::int32_t {
  TESTENDEDREASON_DONE = 0,
  TESTENDEDREASON_FAILED = 1,
  TESTENDEDREASON_TIMEOUT = 2,
  TESTENDEDREASON_RESTART_TEST = 3,
};

// Writes the enumerator's name, or "unknown <Enumeration>" for a value outside the enumeration.
VORLU_API std::ostream& operator<<(std::ostream& stream, const TestValueType& value);
VORLU_API std::ostream& operator<<(std::ostream& stream, const StartTestResult& value);
VORLU_API std::ostream& operator<<(std::ostream& stream, const TestEndedReason& value);

// Converts the whole text that the stream's buffer holds (read position and state untouched).
VORLU_API std::istream& operator>>(std::istringstream& stream, TestValueType& value);
VORLU_API std::istream& operator>>(std::istringstream& stream, StartTestResult& value);
VORLU_API std::istream& operator>>(std::istringstream& stream, TestEndedReason& value);

// The enumerator whose name is exactly `text`; otherwise a fatal report and the value-0
// enumerator.
template <typename E>
E FromString(const std::string& text);

template <>
VORLU_API TestValueType FromString<TestValueType>(const std::string& text);
template <>
VORLU_API StartTestResult FromString<StartTestResult>(const std::string& text);
template <>
VORLU_API TestEndedReason FromString<TestEndedReason>(const std::string& text);

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
