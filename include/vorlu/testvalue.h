// TestValue: a type tag with an optional string and an optional integer.
#ifndef VORLU_TESTVALUE_H
#define VORLU_TESTVALUE_H

#include <vorlu/enums.h>
#include <vorlu/export.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace zelk {
namespace iface {
namespace Vorlu {

class TestValueImpl;

// A value record: copies never share their data. A moved-from record is empty and supports only
// destruction, assignment to it and copying. Not synchronised.
class VORLU_API TestValue {
 public:
  TestValue();
  TestValue(TestValueType type, std::optional<std::string> stringValue,
            std::optional<int> intValue);
  TestValue(const TestValue& source);
  TestValue(TestValue&& source) noexcept;
  TestValue& operator=(const TestValue& source);
  TestValue& operator=(TestValue&& source) noexcept;
  ~TestValue();

  TestValueType getType() const;
  void setType(TestValueType type);

  bool hasStringValue() const;
  // The string; a fatal report and an empty string when it is absent.
  std::string getStringValue() const;
  std::string getOrDefaultStringValue(const std::string& defaultValue) const;
  void setStringValue(std::string value);
  void clearStringValue();

  bool hasIntValue() const;
  // The integer; a fatal report and 0 when it is absent.
  int getIntValue() const;
  int getOrDefaultIntValue(int defaultValue) const;
  void setIntValue(int value);
  void clearIntValue();

  bool equals(const TestValue& other) const;
  // Lexicographic over type, string, integer; an absent value comes first.
  bool lessThan(const TestValue& other) const;
  // "TestValue; type=...; string_value=...; int_value=..."
  std::string toString() const;

 private:
  using CloneFunction = std::shared_ptr<TestValueImpl> (*)(const TestValueImpl&);
  CloneFunction clone;
  std::shared_ptr<TestValueImpl> impl;
};

VORLU_API bool operator==(const TestValue& a, const TestValue& b);
VORLU_API bool operator!=(const TestValue& a, const TestValue& b);
VORLU_API bool operator<(const TestValue& a, const TestValue& b);
VORLU_API bool operator>(const TestValue& a, const TestValue& b);
VORLU_API bool operator<=(const TestValue& a, const TestValue& b);
VORLU_API bool operator>=(const TestValue& a, const TestValue& b);
VORLU_API std::ostream& operator<<(std::ostream& stream, const TestValue& value);

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
