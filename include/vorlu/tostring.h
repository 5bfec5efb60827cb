// Text forms of every parameter and result type, for log lines.
#ifndef VORLU_TOSTRING_H
#define VORLU_TOSTRING_H

#include <vorlu/enums.h>
#include <vorlu/export.h>
#include <vorlu/mediaid.h>
#include <vorlu/testvalue.h>

#include <memory>
#include <string>

namespace zelk {
namespace iface {
namespace Vorlu {

// Turns a value into text through one function template with a declared specialization for each
// supported type. The template has no body here, so a call with an unlisted type compiles but
// fails to link. Deduction is exact: a short or a string literal does not reach the int or
// std::string form and must be converted first.
struct IDiagnosticsManagement;
struct IDiagnostics;
struct IDiagnosticsObserver;
struct InterfaceBrokers;

// The value as a default-formatted output stream writes it; shared pointers as their address.
template <typename T>
std::string ToString(const T& value);

// Streams write this type as a character, so 65 gives "A" and not "65".
template <> VORLU_API std::string ToString<unsigned char>(const unsigned char& value);
template <> VORLU_API std::string ToString<int>(const int& value);
template <> VORLU_API std::string ToString<long long>(const long long& value);
// Default precision is six significant digits: 3.14159265 becomes "3.14159", so the text cannot
// restore the value.
template <> VORLU_API std::string ToString<double>(const double& value);
// Gives "1" or "0", since boolalpha is off by default.
template <> VORLU_API std::string ToString<bool>(const bool& value);
template <> VORLU_API std::string ToString<std::string>(const std::string& value);
// The address tells which object it is and nothing about its state.
template <> VORLU_API std::string ToString<std::shared_ptr<IDiagnosticsManagement>>(
    const std::shared_ptr<IDiagnosticsManagement>& value);
template <> VORLU_API std::string ToString<std::shared_ptr<IDiagnostics>>(
    const std::shared_ptr<IDiagnostics>& value);
template <> VORLU_API std::string ToString<std::shared_ptr<IDiagnosticsObserver>>(
    const std::shared_ptr<IDiagnosticsObserver>& value);
template <> VORLU_API std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>& value);
template <> VORLU_API std::string ToString<TestValue>(const TestValue& value);
template <> VORLU_API std::string ToString<MediaId>(const MediaId& value);
template <> VORLU_API std::string ToString<TestValueType>(const TestValueType& value);
template <> VORLU_API std::string ToString<StartTestResult>(const StartTestResult& value);
template <> VORLU_API std::string ToString<TestEndedReason>(const TestEndedReason& value);

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
