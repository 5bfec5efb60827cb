// TestValue and MediaId: value handles over an implementation object that each copy duplicates.
#include <vorlu/mediaid.h>
#include <vorlu/testvalue.h>

#include "report.h"

#include <ostream>
#include <sstream>
#include <tuple>
#include <utility>

namespace zelk {
namespace iface {
namespace Vorlu {

// Holds the state behind a TestValue. The handle keeps a pointer to Clone beside its shared
// pointer to this object and calls it on every copy, so two handles do not share state. A
// moved-from handle has no implementation object: it may be copied, assigned or destroyed, but its
// accessors would dereference null.
class TestValueImpl {
 public:
  virtual ~TestValueImpl() = default;
  // Copies the type and both optionals into a new object, with present and absent states kept.
  static std::shared_ptr<TestValueImpl> Clone(const TestValueImpl& source) {
    return std::make_shared<TestValueImpl>(source);
  }

  // The type and the two optionals are independent. A new value has the integer type but no
  // integer, and setting a string does not change the type.
  TestValueType type = TESTVALUETYPE_INT_TYPE;
  std::optional<std::string> string_value;
  std::optional<int> int_value;
};

// Holds the state behind a MediaId, with the same cloning scheme as TestValueImpl.
class MediaIdImpl {
 public:
  virtual ~MediaIdImpl() = default;
  static std::shared_ptr<MediaIdImpl> Clone(const MediaIdImpl& source) {
    return std::make_shared<MediaIdImpl>(source);
  }
  // The fields in their order of comparison, text and wire.
  auto Fields() const {
    // Builds a tuple of references, so comparing copies no strings. The tuple must not outlive
    // this object, and a new field has to be listed here to count in equals and lessThan.
    return std::tie(name, type, is_tab, is_insert, width, length, weight, color_name, punch_count,
                    cycle_length);
  }

  std::string name;
  std::string type;
  bool is_tab = false;
  bool is_insert = false;
  int width = 0;
  int length = 0;
  int weight = 0;
  std::string color_name;
  int punch_count = 0;
  int cycle_length = 0;
};

namespace {

// An absent value orders before a present one; strings compare as unsigned bytes, which is
// what std::string's char_traits compare does.
template <typename T>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b) {
  // Exactly one side is present. An absent integer against a present 0 gives -1, so absence is not
  // the same as zero or an empty string.
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  // The values are dereferenced only when both are present, because the check above has excluded
  // the mixed case and the first test here catches two absent ones.
  if (!a.has_value() || *a == *b) return 0;
  return *a < *b ? -1 : 1;
}

// An empty source gives an empty copy, so copying a moved-from handle works without dereferencing
// null.
template <typename Impl, typename Clone>
std::shared_ptr<Impl> CopyOf(Clone clone, const std::shared_ptr<Impl>& source) {
  return source ? clone(*source) : nullptr;
}

}  // namespace

// --- TestValue ---

TestValue::TestValue() : clone(&TestValueImpl::Clone), impl(std::make_shared<TestValueImpl>()) {}

TestValue::TestValue(TestValueType type, std::optional<std::string> stringValue,
                     std::optional<int> intValue)
    : TestValue() {
  // The delegated default constructor has already created the implementation object, so the fields
  // can be filled in directly.
  impl->type = type;
  impl->string_value = std::move(stringValue);
  impl->int_value = intValue;
}

// Uses the source's clone function for the source's object, and reads it from the source so that
// the order of the members does not matter.
TestValue::TestValue(const TestValue& source)
    : clone(source.clone), impl(CopyOf(source.clone, source.impl)) {}

// Only the implementation object moves, leaving the source with a null one. Nothing is allocated,
// which fits the noexcept.
TestValue::TestValue(TestValue&& source) noexcept
    : clone(source.clone), impl(std::move(source.impl)) {}

TestValue& TestValue::operator=(const TestValue& source) {
  // Assigning a value to itself skips a pointless duplicate. Otherwise the duplicate is finished
  // before the old object is released.
  if (this != &source) {
    clone = source.clone;
    impl = CopyOf(source.clone, source.impl);
  }
  return *this;
}

TestValue& TestValue::operator=(TestValue&& source) noexcept {
  clone = source.clone;
  // No self-check is needed: the move assignment of shared_ptr keeps the pointer when source and
  // target are the same.
  impl = std::move(source.impl);
  return *this;
}

TestValue::~TestValue() = default;

TestValueType TestValue::getType() const { return impl->type; }
void TestValue::setType(TestValueType type) { impl->type = type; }

bool TestValue::hasStringValue() const { return impl->string_value.has_value(); }

std::string TestValue::getStringValue() const {
  // An absent string is reported as fatal, and an empty one is returned if the report comes back.
  // Check hasStringValue first, or use getOrDefaultStringValue, which does not report.
  if (!impl->string_value) {
    detail::ReportFatal(__FILE__, 54, "zelk::iface::Vorlu::TestValue::getStringValue",
                        "Optional not assigned");
    return std::string();
  }
  return *impl->string_value;
}

std::string TestValue::getOrDefaultStringValue(const std::string& defaultValue) const {
  return impl->string_value ? *impl->string_value : defaultValue;
}

void TestValue::setStringValue(std::string value) { impl->string_value = std::move(value); }
void TestValue::clearStringValue() { impl->string_value.reset(); }

bool TestValue::hasIntValue() const { return impl->int_value.has_value(); }

int TestValue::getIntValue() const {
  // Follows the same rule as getStringValue, with 0 as the fallback.
  if (!impl->int_value) {
    detail::ReportFatal(__FILE__, 80, "zelk::iface::Vorlu::TestValue::getIntValue",
                        "Optional not assigned");
    return 0;
  }
  return *impl->int_value;
}

int TestValue::getOrDefaultIntValue(int defaultValue) const {
  return impl->int_value.value_or(defaultValue);
}

void TestValue::setIntValue(int value) { impl->int_value = value; }
void TestValue::clearIntValue() { impl->int_value.reset(); }

bool TestValue::equals(const TestValue& other) const {
  // Comparing optionals treats two absent values as equal and an absent one as different from any
  // present one.
  return impl->type == other.impl->type && impl->string_value == other.impl->string_value &&
         impl->int_value == other.impl->int_value;
}

// Orders by type, then string, then integer, and the first difference decides. With equal types,
// no strings and integers 3 and 7, the string step gives 0, the integer step gives -1, and the
// result is true.
bool TestValue::lessThan(const TestValue& other) const {
  if (impl->type != other.impl->type) return impl->type < other.impl->type;
  if (int c = CompareOptional(impl->string_value, other.impl->string_value)) return c < 0;
  return CompareOptional(impl->int_value, other.impl->int_value) < 0;
}

// Absent values print as 'none' in quotes, while present ones print without quotes. A string whose
// text is none can thus be told from a missing one.
std::string TestValue::toString() const {
  std::ostringstream out;
  out << "TestValue";
  out << "; type=" << impl->type;
  if (impl->string_value) {
    out << "; string_value=" << *impl->string_value;
  } else {
    out << "; string_value='none'";
  }
  if (impl->int_value) {
    out << "; int_value=" << *impl->int_value;
  } else {
    out << "; int_value='none'";
  }
  return out.str();
}

// All six comparisons rest on equals and lessThan, which look at the same three fields. A new
// field must go into both, or == and < would disagree.
bool operator==(const TestValue& a, const TestValue& b) { return a.equals(b); }
bool operator!=(const TestValue& a, const TestValue& b) { return !(a == b); }
bool operator<(const TestValue& a, const TestValue& b) { return a.lessThan(b); }
bool operator>(const TestValue& a, const TestValue& b) { return b < a; }
bool operator<=(const TestValue& a, const TestValue& b) { return !(b < a); }
bool operator>=(const TestValue& a, const TestValue& b) { return !(a < b); }
std::ostream& operator<<(std::ostream& stream, const TestValue& value) {
  return stream << value.toString();
}

// --- MediaId ---

MediaId::MediaId() : clone(&MediaIdImpl::Clone), impl(std::make_shared<MediaIdImpl>()) {}

// Delegates first so that the implementation object exists, then moves the strings into it and
// copies the rest.
MediaId::MediaId(std::string name, std::string type, bool isTab, bool isInsert, int width,
                 int length, int weight, std::string colorName, int punchCount, int cycleLength)
    : MediaId() {
  impl->name = std::move(name);
  impl->type = std::move(type);
  impl->is_tab = isTab;
  impl->is_insert = isInsert;
  impl->width = width;
  impl->length = length;
  impl->weight = weight;
  impl->color_name = std::move(colorName);
  impl->punch_count = punchCount;
  impl->cycle_length = cycleLength;
}

// Duplicates the implementation object, so a later setter on one handle does not affect the other.
MediaId::MediaId(const MediaId& source)
    : clone(source.clone), impl(CopyOf(source.clone, source.impl)) {}

// Leaves the source without an implementation object, as with TestValue: assign to it before
// calling its accessors again.
MediaId::MediaId(MediaId&& source) noexcept : clone(source.clone), impl(std::move(source.impl)) {}

MediaId& MediaId::operator=(const MediaId& source) {
  // Works as in TestValue: self-assignment does nothing, and otherwise a fresh duplicate replaces
  // the old object.
  if (this != &source) {
    clone = source.clone;
    impl = CopyOf(source.clone, source.impl);
  }
  return *this;
}

MediaId& MediaId::operator=(MediaId&& source) noexcept {
  clone = source.clone;
  impl = std::move(source.impl);
  return *this;
}

MediaId::~MediaId() = default;

std::string MediaId::getName() const { return impl->name; }
void MediaId::setName(std::string value) { impl->name = std::move(value); }
std::string MediaId::getType() const { return impl->type; }
void MediaId::setType(std::string value) { impl->type = std::move(value); }
bool MediaId::getIsTab() const { return impl->is_tab; }
void MediaId::setIsTab(bool value) { impl->is_tab = value; }
bool MediaId::getIsInsert() const { return impl->is_insert; }
void MediaId::setIsInsert(bool value) { impl->is_insert = value; }
int MediaId::getWidth() const { return impl->width; }
void MediaId::setWidth(int value) { impl->width = value; }
int MediaId::getLength() const { return impl->length; }
void MediaId::setLength(int value) { impl->length = value; }
int MediaId::getWeight() const { return impl->weight; }
void MediaId::setWeight(int value) { impl->weight = value; }
std::string MediaId::getColorName() const { return impl->color_name; }
void MediaId::setColorName(std::string value) { impl->color_name = std::move(value); }
int MediaId::getPunchCount() const { return impl->punch_count; }
void MediaId::setPunchCount(int value) { impl->punch_count = value; }
int MediaId::getCycleLength() const { return impl->cycle_length; }
void MediaId::setCycleLength(int value) { impl->cycle_length = value; }

// Compares all ten fields through the tuples, stopping at the first that differs.
bool MediaId::equals(const MediaId& other) const { return impl->Fields() == other.impl->Fields(); }

bool MediaId::lessThan(const MediaId& other) const {
  // Compares field by field in the order of Fields. With equal earlier fields, width 5 and length
  // 9 come before width 6 and length 1, because the widths decide before the lengths are looked
  // at.
  return impl->Fields() < other.impl->Fields();
}

std::string MediaId::toString() const {
  const MediaIdImpl& m = *impl;
  std::ostringstream out;
  // The fields are listed by hand rather than taken from Fields, so a new one must be added here
  // too. The flags print as 0 or 1, since the stream is not set to boolalpha.
  out << "MediaId"
      << "; name=" << m.name << "; type=" << m.type << "; is_tab=" << m.is_tab
      << "; is_insert=" << m.is_insert << "; width=" << m.width << "; length=" << m.length
      << "; weight=" << m.weight << "; color_name=" << m.color_name
      << "; punch_count=" << m.punch_count << "; cycle_length=" << m.cycle_length;
  return out.str();
}

bool operator==(const MediaId& a, const MediaId& b) { return a.equals(b); }
bool operator!=(const MediaId& a, const MediaId& b) { return !(a == b); }
bool operator<(const MediaId& a, const MediaId& b) { return a.lessThan(b); }
bool operator>(const MediaId& a, const MediaId& b) { return b < a; }
// Negating the reversed comparison gives "less or equal" because the fields are totally ordered:
// when b is not before a, a is before b or equal to it.
bool operator<=(const MediaId& a, const MediaId& b) { return !(b < a); }
bool operator>=(const MediaId& a, const MediaId& b) { return !(a < b); }
std::ostream& operator<<(std::ostream& stream, const MediaId& value) {
  return stream << value.toString();
}

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk
