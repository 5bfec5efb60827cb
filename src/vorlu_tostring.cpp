// Text forms: the enumerations' names, their conversion from text, and ToString.
#include <vorlu/enums.h>
#include <vorlu/tostring.h>

#include "report.h"

#include <cstddef>
#include <ostream>
#include <sstream>

namespace zelk {
namespace iface {
namespace Vorlu {

namespace {

// Names in value order from 0, the text for any other value, and the report of a text that
// names no enumerator.
template <typename E>
struct EnumText;

// The position of a name is its enumerator's value, since NameOf indexes this array and ParseEnum
// casts the index back. A name inserted in the middle shifts the values of those after it, in both
// directions.
template <>
struct EnumText<TestValueType> {
  static constexpr const char* names[] = {"TESTVALUETYPE_INT_TYPE", "TESTVALUETYPE_STRING_TYPE"};
  static constexpr const char* unknown = "unknown TestValueType";
  // Used as the format of the fatal report with the text as sole argument, so it needs exactly one
  // %s.
  static constexpr const char* format = "Value is not a TestValueType: %s";
  // Goes into the report as its line number, in place of the line where ParseEnum makes the call.
  static constexpr int line = 164;
};

template <>
struct EnumText<StartTestResult> {
  static constexpr const char* names[] = {
      "STARTTESTRESULT_OK", "STARTTESTRESULT_PRECONDITION_FAILED",
      "STARTTESTRESULT_TEST_NOT_IMPLEMENTED", "STARTTESTRESULT_NO_CONNECTION"};
  static constexpr const char* unknown = "unknown StartTestResult";
  static constexpr const char* format = "Value is not a StartTestResult: %s";
  static constexpr int line = 201;
};

template <>
struct EnumText<TestEndedReason> {
  static constexpr const char* names[] = {"TESTENDEDREASON_DONE", "TESTENDEDREASON_FAILED",
                                          "TESTENDEDREASON_TIMEOUT",
                                          "TESTENDEDREASON_RESTART_TEST"};
  static constexpr const char* unknown = "unknown TestEndedReason";
  static constexpr const char* format = "Value is not a TestEndedReason: %s";
  static constexpr int line = 238;
};

// Taken from the array's size, so the bounds in NameOf and ParseEnum follow when a name is added.
template <typename E>
constexpr std::size_t Count() {
  return sizeof(EnumText<E>::names) / sizeof(EnumText<E>::names[0]);
}

template <typename E>
const char* NameOf(E value) {
  // Widened to a signed type so that a negative value is caught by the first test instead of
  // turning into a huge index. With the four names of StartTestResult, 3 gives the last name,
  // while 4 and -1 give the unknown text.
  auto index = static_cast<long long>(value);
  if (index < 0 || index >= static_cast<long long>(Count<E>())) return EnumText<E>::unknown;
  return EnumText<E>::names[index];
}

template <typename E>
E ParseEnum(const std::string& text) {
  // Matches whole names, case included: "TESTENDEDREASON_TIMEOUT" is found at i = 2 and becomes
  // the enumerator of value 2. The unknown text from NameOf is in no table, so it doesn't convert
  // back.
  for (std::size_t i = 0; i < Count<E>(); ++i) {
    if (text == EnumText<E>::names[i]) return static_cast<E>(i);
  }
  // Names FromString as the function even when the text came in through an operator>>, as both end
  // here.
  kep_sds_log(__FILE__, EnumText<E>::line, "zelk::iface::Vorlu::FromString", detail::kComponent,
              kep_sds_fatal(1, detail::kErrorNumber, EnumText<E>::format, text.c_str()));
  // Reached only if the report returns; the caller then holds value 0, the same as for the first
  // name.
  return static_cast<E>(0);
}

template <typename E>
std::istream& ReadEnum(std::istringstream& stream, E& value) {
  // str() yields the stream's whole text wherever its read position stands, and consumes nothing.
  // A blank or a second word beside the name therefore makes the match fail, and a failed match
  // sets no error flag on the stream.
  value = ParseEnum<E>(stream.str());
  return stream;
}

template <typename T>
std::string Render(const T& value) {
  // A fresh stream has default formatting, so no flags or precision set elsewhere leak in.
  std::ostringstream out;
  out << value;
  return out.str();
}

template <typename T>
std::string RenderPointer(const std::shared_ptr<T>& value) {
  // The cast selects the overload that prints an address, so the text tells which object it is and
  // nothing of its content. The reference count is untouched.
  return Render(static_cast<const void*>(value.get()));
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const TestValueType& value) {
  return stream << NameOf(value);
}
std::ostream& operator<<(std::ostream& stream, const StartTestResult& value) {
  return stream << NameOf(value);
}
std::ostream& operator<<(std::ostream& stream, const TestEndedReason& value) {
  return stream << NameOf(value);
}

// Takes a string stream, not any std::istream, because ReadEnum needs str().
std::istream& operator>>(std::istringstream& stream, TestValueType& value) {
  return ReadEnum(stream, value);
}
std::istream& operator>>(std::istringstream& stream, StartTestResult& value) {
  return ReadEnum(stream, value);
}
std::istream& operator>>(std::istringstream& stream, TestEndedReason& value) {
  return ReadEnum(stream, value);
}

template <>
TestValueType FromString<TestValueType>(const std::string& text) {
  return ParseEnum<TestValueType>(text);
}
template <>
StartTestResult FromString<StartTestResult>(const std::string& text) {
  return ParseEnum<StartTestResult>(text);
}
template <>
TestEndedReason FromString<TestEndedReason>(const std::string& text) {
  return ParseEnum<TestEndedReason>(text);
}

// Written as a character, not a number: 65 gives "A".
template <> std::string ToString<unsigned char>(const unsigned char& value) { return Render(value); }
template <> std::string ToString<int>(const int& value) { return Render(value); }
template <> std::string ToString<long long>(const long long& value) { return Render(value); }
// Six significant digits, the stream's default, so 0.12345678 gives "0.123457" and doesn't convert
// back exactly.
template <> std::string ToString<double>(const double& value) { return Render(value); }
// Gives "1" or "0", as boolalpha isn't set.
template <> std::string ToString<bool>(const bool& value) { return Render(value); }
template <> std::string ToString<std::string>(const std::string& value) { return Render(value); }
template <> std::string ToString<TestValue>(const TestValue& value) { return Render(value); }
template <> std::string ToString<MediaId>(const MediaId& value) { return Render(value); }
template <> std::string ToString<TestValueType>(const TestValueType& value) {
  return Render(value);
}
template <> std::string ToString<StartTestResult>(const StartTestResult& value) {
  return Render(value);
}
template <> std::string ToString<TestEndedReason>(const TestEndedReason& value) {
  return Render(value);
}
template <> std::string ToString<std::shared_ptr<IDiagnosticsManagement>>(
    const std::shared_ptr<IDiagnosticsManagement>& value) {
  return RenderPointer(value);
}
template <> std::string ToString<std::shared_ptr<IDiagnostics>>(
    const std::shared_ptr<IDiagnostics>& value) {
  return RenderPointer(value);
}
template <> std::string ToString<std::shared_ptr<IDiagnosticsObserver>>(
    const std::shared_ptr<IDiagnosticsObserver>& value) {
  return RenderPointer(value);
}
template <> std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>& value) {
  return RenderPointer(value);
}

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk
